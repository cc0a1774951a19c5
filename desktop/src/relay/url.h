#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltraxon_desktop_lib::strelix {

// A URL parsed the way web browsers parse it (the WHATWG URL standard), for the schemes the relay
// client and the device registration use: ws, wss, http and https with a host. Other schemes are
// recognised (so that they can be named in an error) but not taken apart.
class Url {
 public:
  // The URL, or the parser's message, e.g. "relative URL without a base", "empty host",
  // "invalid port number".
  static std::variant<Url, std::string> parse(std::string_view text);

  const std::string& scheme() const noexcept { return scheme_; }
  // Whether the scheme is one of ws, wss, http, https (the only ones with the parts below).
  bool has_authority() const noexcept { return authority_; }
  const std::string& host() const noexcept { return host_; }  // IPv6 in brackets
  std::optional<std::uint16_t> port() const noexcept { return port_; }  // absent when default
  std::uint16_t port_or_default() const noexcept;
  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }

  void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }
  // Appends name=value in the application/x-www-form-urlencoded form, "&" joining it to a
  // non-empty query.
  void append_query_pair(std::string_view name, std::string_view value);

  // host[:port] as the Host header carries it.
  std::string host_and_port() const;
  // Path and query: what a request line asks for.
  std::string request_target() const;
  std::string serialize() const;

 private:
  // What follows the scheme's slashes up to the path: user, password, host and port; the
  // parser's message when it is not a valid one.
  std::optional<std::string> take_authority(std::string_view authority);
  void take_path_query_fragment(std::string_view rest);

  std::string scheme_;
  bool authority_ = false;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string opaque_;  // everything after "scheme:" for the schemes not taken apart
};

}  // namespace veltraxon_desktop_lib::strelix
