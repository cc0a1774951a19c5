/*
 * Writes a readable text for a ConnectionResult to a stream and returns the stream for chaining,
 * so that a refused connection URL, for example, prints as "Connection Url Invalid".
 */
#include "veltraxon/mav/connection_result.h"

namespace veltraxon::mav {

std::ostream& operator<<(std::ostream& str, ConnectionResult result)
{
    switch (result) {
    case ConnectionResult::Success: return str << "Success";
    case ConnectionResult::Timeout: return str << "Timeout";
    case ConnectionResult::SocketError: return str << "Socket Error";
    case ConnectionResult::BindError: return str << "Bind Error";
    case ConnectionResult::SocketConnectionError: return str << "Socket Connection Error";
    case ConnectionResult::ConnectionError: return str << "Connection Error";
    case ConnectionResult::NotImplemented: return str << "Not Implemented";
    case ConnectionResult::SystemNotConnected: return str << "System Not Connected";
    case ConnectionResult::SystemBusy: return str << "System Busy";
    case ConnectionResult::CommandDenied: return str << "Command Denied";
    case ConnectionResult::DestinationIpUnknown: return str << "Destination Ip Unknown";
    case ConnectionResult::ConnectionsExhausted: return str << "Connections Exhausted";
    case ConnectionResult::ConnectionUrlInvalid: return str << "Connection Url Invalid";
    case ConnectionResult::BaudrateUnknown: return str << "Baudrate Unknown";
    }
    // No case above prints this text, so seeing it means the value was not one of those listed. It
    // stands after the switch and not under a default label, which lets the compiler warn when a
    // new enumerator has no case.
    return str << "Unknown";
}

}  // namespace veltraxon::mav
