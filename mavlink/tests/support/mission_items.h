#pragma once

#include "veltraxon/mav/mission.h"

namespace veltraxon::mav::test {

// A mission item at a position, everything else as its defaults leave it.
inline Mission::MissionItem at(double lat, double lon, float relative_altitude_m)
{
    Mission::MissionItem item;
    item.latitude_deg = lat;
    item.longitude_deg = lon;
    item.relative_altitude_m = relative_altitude_m;
    return item;
}

}  // namespace veltraxon::mav::test
