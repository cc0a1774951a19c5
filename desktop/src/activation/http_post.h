#pragma once

#include <optional>
#include <string>
#include <variant>

namespace veltraxon_desktop_lib::activation {

struct HttpReply {
  unsigned status = 0;
  std::string body;
  // Why the body could not be read to its end (the status had arrived).
  std::optional<std::string> body_error;
};

// One POST of a JSON body over HTTP or HTTPS (certificate checked against the system's roots,
// host name checked, SNI), with the headers Host, Content-Type: application/json, Accept: */* and
// Content-Length. No time limit, no redirects followed, a new connection for the one exchange.
// A failure before the status arrives is "builder error" for a URL that does not parse and
// "error sending request for url ({url})" otherwise.
std::variant<HttpReply, std::string> http_post_json(const std::string& url, const std::string& body);

}  // namespace veltraxon_desktop_lib::activation
