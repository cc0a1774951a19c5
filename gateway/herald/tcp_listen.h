#pragma once

#include <cstdint>
#include <string>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// Opens, binds and listens the acceptor on host and port, with a backlog for a reconnect storm of
// every peer after a restart. Never SO_REUSEPORT: a second process must not quietly take a share of
// the port. On failure the acceptor is closed again and the error returned.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                    std::uint16_t port);

}  // namespace veltraxon::gateway
