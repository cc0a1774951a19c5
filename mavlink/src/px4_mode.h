#pragma once

#include <cstdint>

#include "command_sender.h"
#include "veltraxon/mav/telemetry.h"

namespace veltraxon::mav::detail {

// PX4's flight modes: HEARTBEAT custom_mode carries main << 16 | sub << 24; DO_SET_MODE takes
// main and sub as parameters 2 and 3.
struct Px4Mode {
    std::uint8_t main;
    std::uint8_t sub;
};

inline constexpr Px4Mode kPx4Hold{4, 3};
inline constexpr Px4Mode kPx4Mission{4, 4};
inline constexpr Px4Mode kPx4ReturnToLaunch{4, 5};

Telemetry::FlightMode flight_mode_from_px4(std::uint32_t custom_mode);

// DO_SET_MODE to a PX4 mode; the armed flag keeps the vehicle's arming state in the base mode.
CommandRequest set_mode_command(Px4Mode mode, bool armed);

}  // namespace veltraxon::mav::detail
