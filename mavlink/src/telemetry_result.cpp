/*
 * Turns a telemetry result into a short readable label on the stream. The switch has no default
 * branch, so a value outside the named enumerators falls through to the last line and prints as
 * Unknown too.
 */
#include "veltraxon/mav/telemetry.h"

namespace veltraxon::mav {

std::ostream& operator<<(std::ostream& str, Telemetry::Result result)
{
    switch (result) {
    case Telemetry::Result::Unknown: return str << "Unknown";
    case Telemetry::Result::Success: return str << "Success";
    case Telemetry::Result::NoSystem: return str << "No System";
    case Telemetry::Result::ConnectionError: return str << "Connection Error";
    case Telemetry::Result::Busy: return str << "Busy";
    case Telemetry::Result::CommandDenied: return str << "Command Denied";
    case Telemetry::Result::Timeout: return str << "Timeout";
    case Telemetry::Result::Unsupported: return str << "Unsupported";
    }
    return str << "Unknown";
}

}  // namespace veltraxon::mav
