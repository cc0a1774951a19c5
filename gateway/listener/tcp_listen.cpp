/*
 * Puts an acceptor into the listening state through steps that share one error code, so the first
 * failure skips the rest and reaches the caller. The host form leaves the acceptor untouched when
 * the lookup fails.
 */
#include "tcp_listen.h"

#include "listen_endpoint.h"

namespace veltraxon::gateway {

boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // Must come before bind, which is where the option takes effect.
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    // A separate code, so that closing cannot overwrite the failure being returned.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                    std::uint16_t port) {
  boost::system::error_code error;
  const auto endpoint = resolve_listen_endpoint(host, port, error);
  return error ? error : listen_on(acceptor, endpoint);
}

}  // namespace veltraxon::gateway
