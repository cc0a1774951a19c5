/*
 * Converts PX4 flight modes in both directions: a main and sub mode into a mode-change command,
 * and the packed custom mode into a Telemetry flight mode. Both functions are stateless.
 */
#include "px4_mode.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint16_t kCmdDoSetMode = 176;
constexpr float kCustomModeEnabled = 1.0F;
constexpr float kSafetyArmed = 128.0F;

}  // namespace

CommandRequest set_mode_command(Px4Mode mode, bool armed)
{
    CommandRequest request;
    request.command = kCmdDoSetMode;
    // The first parameter is a sum of flags: 129 when armed, 1 otherwise.
    request.params = {kCustomModeEnabled + (armed ? kSafetyArmed : 0.0F), static_cast<float>(mode.main),
                      static_cast<float>(mode.sub), 0, 0, 0, 0};
    return request;
}

Telemetry::FlightMode flight_mode_from_px4(std::uint32_t custom_mode)
{
    using Mode = Telemetry::FlightMode;
    // The main mode sits in bits 16 to 23, the sub mode in bits 24 to 31: 0x05040000 gives main 4
    // and sub 5, ReturnToLaunch. The sub mode matters only for main mode 4.
    const auto main = static_cast<std::uint8_t>((custom_mode >> 16) & 0xFF);
    const auto sub = static_cast<std::uint8_t>((custom_mode >> 24) & 0xFF);
    switch (main) {
    case 1: return Mode::Manual;
    case 2: return Mode::Altctl;
    case 3: return Mode::Posctl;
    case 4:
        switch (sub) {
        case 1: return Mode::Ready;
        case 2: return Mode::Takeoff;
        case 3: return Mode::Hold;
        case 4: return Mode::Mission;
        case 5: return Mode::ReturnToLaunch;
        case 6: return Mode::Land;
        case 8: return Mode::FollowMe;
        case 9: return Mode::Land;      // precision landing
        case 10: return Mode::Takeoff;  // VTOL takeoff
        default: return Mode::Unknown;
        }
    case 5: return Mode::Acro;
    case 6: return Mode::Offboard;
    case 7: return Mode::Stabilized;
    case 8: return Mode::Rattitude;
    default: return Mode::Unknown;
    }
}

}  // namespace veltraxon::mav::detail
