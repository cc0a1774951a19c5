#pragma once

#include <cstdint>
#include <string>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// The endpoint a listener binds for a configured host and port. Numeric addresses are used as they
// are ("127.0.0.1", "::1", "0.0.0.0", also "[::1]"); a name such as "localhost" is resolved, and of
// its addresses an IPv4 one is preferred, since IPv6 may be disabled where the gateway runs.
// On failure returns a default endpoint and sets error.
boost::asio::ip::tcp::endpoint resolve_listen_endpoint(const std::string& host, std::uint16_t port,
                                                       boost::system::error_code& error);

}  // namespace veltraxon::gateway
