#pragma once

#include <cstdint>

#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/mav/system.h"

namespace veltraxon::mav::detail {

inline constexpr std::uint8_t kAutopilotComponent = 1;

// What one heartbeat says its sender is. Only component 1 counts as a vehicle's autopilot, and
// only with a vehicle type and an autopilot named: a ground station, companion computer, camera,
// gimbal, ADS-B receiver, antenna tracker and the like send heartbeats too (routers forward
// them to every endpoint), and must never become a ward's vehicle.
SystemRole heartbeat_role(std::uint8_t component_id, const msg::Heartbeat& heartbeat);

}  // namespace veltraxon::mav::detail
