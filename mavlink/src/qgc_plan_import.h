#pragma once

#include <string>
#include <utility>

#include "veltraxon/mav/mission_raw.h"

namespace veltraxon::mav::detail {

// Reads a QGroundControl plan file (JSON, "fileType" "Plan", version 1, with its mission,
// geoFence and rallyPoints sections in version 2). Mission items are the plan's SimpleItems and
// the items a survey or corridor scan stored; geofence polygons and circles and rally points
// become the items their upload would carry. Sequences count from 0 in each list.
std::pair<MissionRaw::Result, MissionRaw::MissionImportData> import_qgc_plan(const std::string& text);

}  // namespace veltraxon::mav::detail
