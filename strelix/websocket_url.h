#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace strelix {

// A ws:// or wss:// URL taken apart for connecting.
struct WebsocketUrl {
  bool secure = false;      // wss://
  std::string host;         // name or address, without the brackets of an IPv6 literal
  std::string port;         // digits; 80 or 443 when the URL names none
  std::string host_header;  // the authority as written, for the Host header
  std::string target;       // path and query, at least "/"
};

// Nothing when the URL is not ws:// or wss:// with a host and a valid port
// (user information is not supported).
std::optional<WebsocketUrl> ParseWebsocketUrl(std::string_view url);

}  // namespace strelix
