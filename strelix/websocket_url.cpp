/*
 * Takes a URL apart from left to right: the scheme decides between secure and plain, the authority
 * runs up to the first '/', '?' or '#', and what follows becomes the request target. A step that
 * fails ends the parse with nothing, so a caller never sees half-filled fields. Bracketed and
 * plain hosts take separate branches that share one port check.
 */
#include "strelix/websocket_url.h"

#include <algorithm>
#include <cctype>

namespace strelix {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool ValidPort(std::string_view port) {
  // The length limit must come before std::stoi, which throws on a number too large for int.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<WebsocketUrl> ParseWebsocketUrl(std::string_view url) {
  WebsocketUrl parsed;
  if (StartsWithNoCase(url, "wss://")) {
    parsed.secure = true;
    url.remove_prefix(6);
  } else if (StartsWithNoCase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }

  const std::size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = url.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    parsed.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!ValidPort(port)) return std::nullopt;
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is refused: "fe80::1"
    // leaves ":1" as its port, which is not all digits.
    const std::size_t colon = authority.find(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!ValidPort(port)) return std::nullopt;
    }
    if (parsed.host.empty()) return std::nullopt;
  }
  // Empty only when the authority has no port part, since ValidPort refuses "host:".
  parsed.port = port.empty() ? (parsed.secure ? "443" : "80") : std::string(port);
  parsed.host_header = std::string(authority);

  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  parsed.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return parsed;
}

}  // namespace strelix
