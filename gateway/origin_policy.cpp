/*
 * Decides from the text of an Origin alone, with no name lookup, whether its host is this machine.
 * The string is narrowed step by step, from scheme to authority to host and port, and each step
 * that does not fit returns false, so acceptance needs a loopback host at the end.
 */
#include "origin_policy.h"

#include <algorithm>
#include <string>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {
namespace {

bool is_port_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "localhost") {
    return true;
  }
  boost::system::error_code error;
  // An empty host fails to parse here and is refused.
  const auto v4 = boost::asio::ip::make_address_v4(lower, error);
  return !error && v4.is_loopback();
}

}  // namespace

bool is_local_origin(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return false;
  }
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port_text(rest.substr(1)))) {
      return false;
    }
    boost::system::error_code error;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)),
                                                     error);
    return !error && v6.is_loopback();
  }
  // An IPv6 address without brackets ends here: "::1" splits at its first colon and ":1" is no
  // port.
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && !is_port_text(authority.substr(colon + 1))) {
    return false;
  }
  return is_loopback_host(authority.substr(0, colon));
}

}  // namespace veltraxon::gateway
