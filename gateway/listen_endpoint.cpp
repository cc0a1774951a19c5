/*
 * Turns a configured host and port into the one endpoint to bind. A literal address is parsed
 * directly; other hosts go through a blocking lookup on a private I/O context.
 */
#include "listen_endpoint.h"

#include <optional>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

boost::asio::ip::tcp::endpoint resolve_listen_endpoint(const std::string& host, std::uint16_t port,
                                                       boost::system::error_code& error) {
  namespace ip = boost::asio::ip;
  error.clear();
  std::string literal = host;
  // "[::1]" becomes "::1", while "[]" is too short to strip and goes on to the resolver as it
  // stands.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code parse_error;
  const ip::address address = ip::make_address(literal, parse_error);
  if (!parse_error) {
    return {address, port};
  }

  boost::asio::io_context context;
  ip::tcp::resolver resolver(context);
  const auto results = resolver.resolve(host, std::to_string(port),
                                        ip::resolver_base::passive | ip::resolver_base::numeric_service,
                                        error);
  if (error) {
    return {};
  }
  std::optional<ip::tcp::endpoint> chosen;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    if (endpoint.address().is_v4()) {
      return endpoint;
    }
    // Remembers the first address that is not IPv4 as the fallback, while the loop goes on looking
    // for an IPv4 one.
    if (!chosen) {
      chosen = endpoint;
    }
  }
  if (!chosen) {
    error = boost::asio::error::host_not_found;
    return {};
  }
  return *chosen;
}

}  // namespace veltraxon::gateway
