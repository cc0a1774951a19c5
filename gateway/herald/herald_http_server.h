#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bind_policy.h"
#include "herald_field_mapper.h"
#include "herald_http_connection.h"
#include "herald_ward_manager.h"

namespace veltraxon::gateway {

// The HTTP listener for position sources: POST /herald takes one herald.v0.Herald (binary protobuf,
// or protobuf JSON with the media type application/json); POST /herald/mapped/{source} takes any
// JSON document that the source's mapping file turns into a report. The status code is the answer
// (a refused position and a refused Origin add a short text). There is no authentication, so the
// bind rule keeps it on loopback by default, and requests from web pages of other sites are refused.
// Every body is cut off at kMaxBodyBytes, and each connection has a whole-request deadline and a
// keep-alive idle limit (HttpConnectionLimits), so slow peers cannot hold the workers.
class HeraldHttpServer {
 public:
  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr std::uint16_t kDefaultPort = 8766;
  // The same limit as a client frame; a larger body is answered with 413.
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  // Workers grow to this many while all are busy, each serving one connection.
  static constexpr std::size_t kMaxWorkers = 256;
  // Accepted connections waiting for a worker; beyond it the accept loop waits.
  static constexpr std::size_t kMaxQueuedConnections = 256;

  using MappingTable = std::map<std::string, HeraldFieldMapping>;

  // Reads the herald section of the configuration file and the mapping directory; every problem is
  // logged and replaced by the safe default. Never empty.
  static std::unique_ptr<HeraldHttpServer> from_config(const std::string& config_path,
                                                       HeraldWardManager& herald,
                                                       const ContainerProbe& container_probe);

  HeraldHttpServer(HeraldWardManager& herald, std::string host, unsigned short port,
                   MappingTable mappings, HttpConnectionLimits connection_limits = {});
  ~HeraldHttpServer();

  HeraldHttpServer(const HeraldHttpServer&) = delete;
  HeraldHttpServer& operator=(const HeraldHttpServer&) = delete;

  // Binds the listening socket; a failure is logged and leaves the listener inert. Senders that
  // connect from then on wait until start serves them.
  void bind();
  // Serves on its own thread (binding first, when bind was not called) and returns at once; a
  // second call does nothing until stop.
  void start();
  void stop();

  const std::string& host() const { return host_; }
  // The configured port; once listening, the bound one (which differs only for port 0).
  std::uint16_t port() const { return bound_port_.load(); }
  bool is_listening() const { return listening_.load(); }
  const MappingTable& mappings() const { return mappings_; }

  void handle_herald_request(const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& content_reader);
  void handle_mapped_request(const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& content_reader);

 private:
  bool bind_locked();
  void listen_until_stopped();
  static void answer(IngestResult result, const herald::v0::Herald& report,
                     httplib::Response& response);

  HeraldWardManager& herald_;
  const std::string host_;
  const std::uint16_t port_;
  const MappingTable mappings_;
  std::unique_ptr<DeadlineHttpServer> server_;
  std::atomic<std::uint16_t> bound_port_;
  // Guarded by lifecycle_mutex_. A failed bind is not tried again until stop.
  bool bind_tried_ = false;
  bool bound_ = false;
  std::atomic<bool> listening_{false};
  std::atomic<bool> thread_done_{false};
  std::atomic<bool> stopping_{false};
  std::mutex lifecycle_mutex_;  // start and stop
  std::jthread listener_;
};

}  // namespace veltraxon::gateway
