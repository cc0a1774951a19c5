#pragma once

#include <ostream>

namespace veltraxon::mav {

// Outcome of adding a connection. The numbers are part of the interface (callers log them).
enum class ConnectionResult {
    Success = 0,
    Timeout = 1,
    SocketError = 2,
    BindError = 3,
    SocketConnectionError = 4,
    ConnectionError = 5,
    NotImplemented = 6,
    SystemNotConnected = 7,
    SystemBusy = 8,
    CommandDenied = 9,
    DestinationIpUnknown = 10,
    ConnectionsExhausted = 11,
    ConnectionUrlInvalid = 12,
    BaudrateUnknown = 13,
};

std::ostream& operator<<(std::ostream& str, ConnectionResult result);

}  // namespace veltraxon::mav
