#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>

#include "bind_policy.h"
#include "herald_field_mapper.h"
#include "http/http_connection.h"
#include "herald_ward_manager.h"

namespace veltraxon::gateway {

class HttpListener;

// The HTTP listener for position sources: POST /herald takes one herald.v0.Herald (binary protobuf,
// or protobuf JSON with the media type application/json); POST /herald/mapped/{source} takes any
// JSON document that the source's mapping file turns into a report. The status code is the answer
// (a refused position and a refused Origin add a short text). There is no authentication, so the
// bind rule keeps it on loopback by default, and requests from web pages of other sites are refused.
// Connections are served by a few threads whatever their number (HttpListener); every body is cut
// off at kMaxBodyBytes, and each connection has a whole-request deadline and a keep-alive idle limit
// (HttpConnectionLimits), so slow or idle peers hold nothing another sender needs.
class HeraldHttpServer {
 public:
  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr std::uint16_t kDefaultPort = 8766;
  // The same limit as a client frame; a larger body is answered with 413.
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  // Connections open at once; past it the one waiting longest for a request makes room.
  static constexpr std::size_t kMaxConnections = 4096;

  using MappingTable = std::map<std::string, HeraldFieldMapping>;

  // Reads the herald section of the configuration file and the mapping directory; every problem is
  // logged and replaced by the safe default. Never empty.
  static std::unique_ptr<HeraldHttpServer> from_config(const std::string& config_path,
                                                       HeraldWardManager& herald,
                                                       const ContainerProbe& container_probe);

  HeraldHttpServer(HeraldWardManager& herald, std::string host, unsigned short port,
                   MappingTable mappings, HttpConnectionLimits connection_limits = {},
                   std::size_t max_connections = kMaxConnections);
  ~HeraldHttpServer();

  HeraldHttpServer(const HeraldHttpServer&) = delete;
  HeraldHttpServer& operator=(const HeraldHttpServer&) = delete;

  // Binds the port; a failure is logged and leaves the listener inert. Senders that connect from
  // then on wait until start serves them.
  void bind();
  // Serves (binding first, when bind was not called) and returns at once; a second call does
  // nothing until stop.
  void start();
  void stop();

  const std::string& host() const { return host_; }
  // The configured port; once bound, the bound one (which differs only for port 0).
  std::uint16_t port() const;
  bool is_listening() const { return listening_.load(); }
  const MappingTable& mappings() const { return mappings_; }

 private:
  bool bind_locked();
  std::optional<HttpAnswer> check_head(const HttpHead& head, const std::string& peer) const;
  HttpAnswer handle(const HttpRequest& request) const;
  HttpAnswer handle_herald_request(const HttpRequest& request) const;
  HttpAnswer handle_mapped_request(const HttpRequest& request, const std::string& source) const;
  static HttpAnswer answer(IngestResult result, const herald::v0::Herald& report);

  HeraldWardManager& herald_;
  const std::string host_;
  const std::uint16_t port_;
  const MappingTable mappings_;
  std::atomic<bool> listening_{false};
  std::mutex lifecycle_mutex_;  // bind, start and stop
  bool bind_tried_ = false;     // guarded by lifecycle_mutex_: one bind (and error line) per start
  bool started_ = false;        // guarded by lifecycle_mutex_
  std::unique_ptr<HttpListener> listener_;  // last: stopped before the rest goes
};

}  // namespace veltraxon::gateway
