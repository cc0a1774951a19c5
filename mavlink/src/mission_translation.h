#pragma once

#include <vector>

#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/mav/mission.h"

namespace veltraxon::mav::detail {

// A mission in MAVLink items, and for each MAVLink item the index of the mission item it belongs
// to (progress counts mission items).
struct MavlinkMission {
    std::vector<msg::MissionItemInt> items;
    std::vector<int> item_index;
};

// Mission items to MAVLink: a takeoff is NAV_TAKEOFF, any other item with a position NAV_WAYPOINT;
// a speed adds DO_CHANGE_SPEED, a loiter time NAV_DELAY, a Land action NAV_LAND at the item's
// position, a transition DO_VTOL_TRANSITION. With return_to_launch a NAV_RETURN_TO_LAUNCH ends the
// mission. Fails with InvalidArgument for an item that is out of range or says nothing, with
// Unsupported for camera and gimbal actions, with TooManyMissionItems past the 16-bit sequence.
std::pair<Mission::Result, MavlinkMission> to_mavlink(const Mission::MissionPlan& plan, bool return_to_launch);

struct TranslatedPlan {
    Mission::MissionPlan plan;
    std::vector<int> item_index;
    bool return_to_launch{false};  // the mission ended with NAV_RETURN_TO_LAUNCH
};

// MAVLink items back to mission items; a command or frame we do not make is Unsupported.
std::pair<Mission::Result, TranslatedPlan> from_mavlink(const std::vector<msg::MissionItemInt>& items);

}  // namespace veltraxon::mav::detail
