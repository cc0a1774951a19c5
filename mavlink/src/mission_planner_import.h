#pragma once

#include <string>
#include <utility>

#include "veltraxon/mav/mission_raw.h"

namespace veltraxon::mav::detail {

// Reads a Mission Planner waypoint list: the line "QGC WPL 110", then one item a line in 12
// fields separated by tabs (index, current, frame, command, param1 to param4, latitude,
// longitude, altitude, autocontinue). The first item is the home position every ground station
// writes there; it is checked but not returned. Blank lines and CRLF line ends are fine.
std::pair<MissionRaw::Result, MissionRaw::MissionImportData> import_mission_planner(const std::string& text);

}  // namespace veltraxon::mav::detail
