/*
 * Writes a mission result to a stream as readable words and returns the stream for chaining. The
 * texts are separate from those for raw missions, so a result both enums share needs changing in
 * both places.
 */
#include "veltraxon/mav/mission.h"

namespace veltraxon::mav {

std::ostream& operator<<(std::ostream& str, Mission::Result result)
{
    // Leaving out a default lets compiler warnings reveal an enumerator without a text.
    switch (result) {
    case Mission::Result::Unknown: return str << "Unknown";
    case Mission::Result::Success: return str << "Success";
    case Mission::Result::Error: return str << "Error";
    case Mission::Result::TooManyMissionItems: return str << "Too Many Mission Items";
    case Mission::Result::Busy: return str << "Busy";
    case Mission::Result::Timeout: return str << "Timeout";
    case Mission::Result::InvalidArgument: return str << "Invalid Argument";
    case Mission::Result::Unsupported: return str << "Unsupported";
    case Mission::Result::NoMissionAvailable: return str << "No Mission Available";
    case Mission::Result::UnsupportedMissionCmd: return str << "Unsupported Mission Cmd";
    case Mission::Result::TransferCancelled: return str << "Transfer Cancelled";
    case Mission::Result::NoSystem: return str << "No System";
    case Mission::Result::Next: return str << "Next";
    case Mission::Result::Denied: return str << "Denied";
    case Mission::Result::ProtocolError: return str << "Protocol Error";
    case Mission::Result::IntMessagesNotSupported: return str << "Int Messages Not Supported";
    }
    // Catches values that match no enumerator, so the function still prints something and returns
    // the stream.
    return str << "Unknown";
}

}  // namespace veltraxon::mav
