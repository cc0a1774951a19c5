#pragma once

#include <cstdint>
#include <string>

// Asio trips GCC's -Wnull-dereference inside its own inline code (seen with Boost 1.81).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#pragma GCC diagnostic pop

namespace veltraxon::gateway {

// The endpoint a listener binds for a configured host and port. Numeric addresses are used as they
// are ("127.0.0.1", "::1", "0.0.0.0", also "[::1]"); a name such as "localhost" is resolved, and of
// its addresses an IPv4 one is preferred, since IPv6 may be disabled where the gateway runs.
// On failure returns a default endpoint and sets error.
boost::asio::ip::tcp::endpoint resolve_listen_endpoint(const std::string& host, std::uint16_t port,
                                                       boost::system::error_code& error);

}  // namespace veltraxon::gateway
