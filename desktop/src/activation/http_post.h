#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace veltraxon_desktop_lib::activation {

struct HttpReply {
  unsigned status = 0;
  std::string body;
  // Why the body could not be read to its end (the status had arrived).
  std::optional<std::string> body_error;
};

// Why an exchange gave no reply.
struct HttpFailure {
  enum class Kind {
    kBuilder,   // the URL is not an http or https URL: "builder error"
    kSending,   // no status arrived: "error sending request for url ({url})"
    kTimedOut,  // the deadline came before the whole answer
    kStopped,   // the stop token was triggered first
  };
  Kind kind = Kind::kSending;
  std::string text;
};

// One POST of a JSON body over HTTP or HTTPS (certificate checked against the system's roots,
// host name checked, SNI), with the headers Host, Content-Type: application/json, Accept: */* and
// Content-Length. No redirects followed, a new connection for the one exchange. Everything (the
// name lookup, the connection, TLS, the request and the whole answer) must be done by `deadline`;
// `stop` ends the exchange early.
std::variant<HttpReply, HttpFailure> http_post_json(const std::string& url, const std::string& body,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::stop_token stop = {});

}  // namespace veltraxon_desktop_lib::activation
