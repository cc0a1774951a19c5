#pragma once

#include <cstdint>
#include <string>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// Opens, binds and listens the acceptor on the endpoint, with a backlog for a reconnect storm of
// every peer after a restart. SO_REUSEADDR, so that a restarted gateway need not wait for its
// predecessor's connections to time out; never SO_REUSEPORT: a second process must not quietly
// take a share of the port. On failure the acceptor is closed again and the error returned.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& endpoint);

// The same on host (an address, or a name looked up once) and port.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                    std::uint16_t port);

}  // namespace veltraxon::gateway
