#include "heartbeat_role.h"

#include <algorithm>
#include <array>

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kMavTypeGcs = 6;
constexpr std::uint8_t kMavAutopilotInvalid = 8;

// MAV_TYPE values of equipment that is not a vehicle one flies or drives. A type not listed (also
// one newer than this list) counts as a vehicle when its sender names an autopilot.
constexpr std::array<std::uint8_t, 19> kNotAVehicle = {
    5,   // ANTENNA_TRACKER
    18,  // ONBOARD_CONTROLLER
    26,  // GIMBAL
    27,  // ADSB
    30,  // CAMERA
    31,  // CHARGING_STATION
    32,  // FLARM
    33,  // SERVO
    34,  // ODID
    36,  // BATTERY
    37,  // PARACHUTE
    38,  // LOG
    39,  // OSD
    40,  // IMU
    41,  // GPS
    42,  // WINCH
    44,  // ILLUMINATOR
    48,  // GRIPPER
    49,  // RADIO
};

}  // namespace

SystemRole heartbeat_role(std::uint8_t component_id, const msg::Heartbeat& heartbeat)
{
    if (heartbeat.type == kMavTypeGcs) {
        return SystemRole::GroundStation;
    }
    const bool vehicle_type = std::find(kNotAVehicle.begin(), kNotAVehicle.end(), heartbeat.type) == kNotAVehicle.end();
    if (component_id == kAutopilotComponent && vehicle_type && heartbeat.autopilot != kMavAutopilotInvalid) {
        return SystemRole::Autopilot;
    }
    return SystemRole::Other;
}

}  // namespace veltraxon::mav::detail
