#include "herald_http_server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <exception>
#include <filesystem>
#include <regex>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <google/protobuf/util/json_util.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bounded_task_queue.h"
#include "config_yaml.h"
#include "gateway_paths.h"
#include "herald_config.h"
#include "herald_http_connection.h"
#include "log_text.h"
#include "origin_policy.h"

namespace veltraxon::gateway {
namespace {

constexpr const char* kMappedRoute = "/herald/mapped/([a-zA-Z0-9_-]+)";

constexpr BindRuleTexts kBindTexts{
    "SECURITY: Herald HTTP listener is binding to {}:{}, reachable from other machines on this "
    "network with NO AUTHENTICATION. Anyone who can reach this address can inject ward telemetry.",
    "Herald HTTP listener is binding to {}:{} because herald.container_bind is set and this process "
    "detected it is running inside a container. This is reachable only through whatever ports the "
    "container runtime publishes to the host, not directly from the LAN; see "
    "gateway/docs/websocket-transport.md for the same reasoning applied to the websocket transport.",
    "gateway config '{}' sets herald.container_bind: true, but this process is not running inside a "
    "container; ignoring and forcing 127.0.0.1 instead.",
    "gateway config '{}' requests herald.host='{}', but herald.allow_lan_bind is off; forcing "
    "127.0.0.1 instead. Set herald.allow_lan_bind: true if a Herald source really needs to reach "
    "this gateway over the LAN."};

struct Settings {
  BindRequest bind{HeraldHttpServer::kDefaultHost, HeraldHttpServer::kDefaultPort, false, false};
  std::string mapping_dir = kDefaultHeraldMappingDir;
};

Settings read_settings(const std::string& config_path) {
  Settings settings;
  const bool read = read_herald_section(
      config_path, "Herald HTTP listener", HeraldHttpServer::kDefaultHost,
      HeraldHttpServer::kDefaultPort, [&settings](const YAML::Node& section) {
        read_text(section, "host", settings.bind.host);
        read_port(section, "http_port", settings.bind.port);
        read_flag(section, "allow_lan_bind", settings.bind.allow_lan_bind);
        read_flag(section, "container_bind", settings.bind.container_bind);
        read_text(section, "mapping_config_dir", settings.mapping_dir);
      });
  return read ? settings : Settings{};
}

bool routable_source_name(const std::string& name) {
  static const std::regex kSourceName("[a-zA-Z0-9_-]+");
  return std::regex_match(name, kSourceName);
}

HeraldHttpServer::MappingTable load_mappings(const std::string& directory) {
  HeraldHttpServer::MappingTable table;
  std::error_code error;
  const auto status = std::filesystem::status(directory, error);
  if (error || !std::filesystem::exists(status)) {
    spdlog::info("Herald mapping config directory '{}' not found; no mapped sources loaded",
                 log_text(directory));
    return table;
  }
  if (!std::filesystem::is_directory(status)) {
    return table;
  }
  // Sorted by name, so that of two files naming the same source the same one wins on every start.
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const auto& path = it->path();
    if (path.extension() == ".yaml") {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });

  for (const auto& file : files) {
    auto mapping = HeraldFieldMapper::load_mapping(file.string());
    if (!mapping) {
      continue;
    }
    const std::string name = mapping->source_name;
    if (!routable_source_name(name)) {
      spdlog::warn(
          "Herald mapping '{}' from '{}' can never be used: a source name on the mapped route holds "
          "only letters, digits, '_' and '-'",
          log_text(name, 128), log_text(file.string()));
    }
    table.emplace(name, std::move(*mapping));
    spdlog::info("loaded Herald mapping '{}' from '{}'", log_text(name, 128), log_text(file.string()));
  }
  return table;
}

int status_of(IngestResult result) {
  switch (result) {
    case IngestResult::Accepted: return 200;
    case IngestResult::RejectedMavlinkCollision: return 409;
    case IngestResult::RejectedInvalidEntityId: return 400;
    case IngestResult::RejectedTableFull: return 503;
    case IngestResult::RejectedInvalidPosition: return 400;
  }
  return 400;
}

// Answers with a status (and a short text, when there is one) and closes the connection: what is
// left of the request is never read.
void refuse_and_close(const httplib::Request& request, httplib::Response& response, int status,
                      const std::string& text = {}) {
  response.status = status;
  if (!text.empty()) {
    response.set_content(text + "\n", "text/plain");
  }
  // To a request that asked for the close the library adds the header itself.
  if (request.get_header_value("Connection") != "close") {
    response.set_header("Connection", "close");
  }
  DeadlineHttpServer::close_after_response();
}

// The media type alone: parameters such as a charset, blanks and letter case do not change it.
bool is_json_media_type(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
    content_type.remove_suffix(1);
  }
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
    content_type.remove_prefix(1);
  }
  constexpr std::string_view kJson = "application/json";
  return std::equal(content_type.begin(), content_type.end(), kJson.begin(), kJson.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The whole body, whatever its framing (length, chunks, or until the peer closes), read through the
// library's content reader and cut off at kMaxBodyBytes before more is buffered. Without a body the
// response has been set and the connection is closed after it.
std::optional<std::string> read_body(const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& content_reader) {
  std::string body;
  bool too_large = false;
  const bool complete = content_reader([&](const char* data, std::size_t size) {
    if (size > HeraldHttpServer::kMaxBodyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (too_large) {
    refuse_and_close(request, response, 413);
    return std::nullopt;
  }
  if (!complete) {
    refuse_and_close(request, response, DeadlineHttpServer::request_expired() ? 408 : 400);
    return std::nullopt;
  }
  return body;
}

// A route handler that lets nothing escape: whatever goes wrong is the sender's bad request.
template <typename Handler>
auto guarded(HeraldHttpServer& server, Handler handler) {
  return [&server, handler](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& content_reader) {
    try {
      (server.*handler)(request, response, content_reader);
    } catch (const std::exception& error) {
      spdlog::warn("Herald HTTP request {} failed: {}", log_text(request.path, 128),
                   log_text(error.what()));
      refuse_and_close(request, response, 400);
    } catch (...) {
      spdlog::warn("Herald HTTP request {} failed", log_text(request.path, 128));
      refuse_and_close(request, response, 400);
    }
  };
}

// What is refused from the headers alone, before any of the body is read. A browser sends a form
// or text/plain POST to any address without asking first, so a page from anywhere could make wards
// here: only pages of this machine and senders without an Origin (devices, scripts) are served.
bool refused_by_headers(const httplib::Request& request, httplib::Response& response) {
  const auto [first, last] = request.headers.equal_range("Origin");
  for (auto it = first; it != last; ++it) {
    if (!is_local_origin(it->second)) {
      spdlog::warn("refusing a Herald HTTP request from {}: Origin '{}' is not a page on this machine",
                   log_text(request.remote_addr), log_text(it->second, 256));
      refuse_and_close(request, response, 403, "requests from other sites are refused");
      return true;
    }
  }
  const std::string declared = request.get_header_value("Content-Length");
  std::uint64_t declared_bytes = 0;
  const auto [end, error] =
      std::from_chars(declared.data(), declared.data() + declared.size(), declared_bytes);
  if (error == std::errc() && end == declared.data() + declared.size() &&
      declared_bytes > HeraldHttpServer::kMaxBodyBytes) {
    refuse_and_close(request, response, 413);
    return true;
  }
  return false;
}

TaskQueueLimits worker_limits() {
  const unsigned hardware = std::thread::hardware_concurrency();
  TaskQueueLimits limits;
  limits.min_workers = std::max<std::size_t>(8, hardware > 0 ? hardware - 1 : 0);
  limits.max_workers = HeraldHttpServer::kMaxWorkers;
  limits.max_queued = HeraldHttpServer::kMaxQueuedConnections;
  return limits;
}

}  // namespace

std::unique_ptr<HeraldHttpServer> HeraldHttpServer::from_config(const std::string& config_path,
                                                                HeraldWardManager& herald,
                                                                const ContainerProbe& container_probe) {
  const Settings settings = read_settings(config_path);
  std::string host = apply_bind_rule(settings.bind, config_path, container_probe, kBindTexts);
  return std::make_unique<HeraldHttpServer>(herald, std::move(host), settings.bind.port,
                                            load_mappings(settings.mapping_dir));
}

HeraldHttpServer::HeraldHttpServer(HeraldWardManager& herald, std::string host, unsigned short port,
                                   MappingTable mappings, HttpConnectionLimits connection_limits)
    : herald_(herald),
      host_(std::move(host)),
      port_(port),
      mappings_(std::move(mappings)),
      server_(std::make_unique<DeadlineHttpServer>(connection_limits)),
      bound_port_(port) {
  server_->new_task_queue = [] { return new BoundedTaskQueue(worker_limits(), "Herald HTTP"); };
  // A backstop: the routes read their bodies themselves and stop at the same limit.
  server_->set_payload_max_length(kMaxBodyBytes);
  // The library's default is SO_REUSEPORT, which lets a second process bind the same port and
  // quietly take a share of the reports; a port in use must be a bind error.
  server_->set_socket_options([](int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
        refuse_and_close(request, response, 400);
      });
  server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    return refused_by_headers(request, response) ? httplib::Server::HandlerResponse::Handled
                                                 : httplib::Server::HandlerResponse::Unhandled;
  });
  // A sender that waits for "100 Continue" gets the refusal instead and never sends the body.
  server_->set_expect_100_continue_handler(
      [](const httplib::Request& request, httplib::Response& response) {
        return refused_by_headers(request, response) ? response.status : 100;
      });
  server_->Post("/herald", guarded(*this, &HeraldHttpServer::handle_herald_request));
  server_->Post(kMappedRoute, guarded(*this, &HeraldHttpServer::handle_mapped_request));
}

HeraldHttpServer::~HeraldHttpServer() { stop(); }

void HeraldHttpServer::bind() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (!listener_.joinable()) {
    bind_locked();
  }
}

bool HeraldHttpServer::bind_locked() {
  if (bind_tried_) {
    return bound_;
  }
  bind_tried_ = true;
  try {
    if (port_ == 0) {
      const int port = server_->bind_to_any_port(host_);
      bound_ = port > 0;
      if (bound_) {
        bound_port_ = static_cast<std::uint16_t>(port);
      }
    } else {
      bound_ = server_->bind_to_port(host_, port_);
    }
  } catch (const std::exception& error) {
    spdlog::error("Herald HTTP listener failed: {}", error.what());
    return false;
  }
  if (!bound_) {
    spdlog::error("Herald HTTP listener failed to bind {}:{}", log_text(host_), port_);
    return false;
  }
  server_->raise_listen_backlog();
  return true;
}

void HeraldHttpServer::start() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (listener_.joinable() || !bind_locked()) {
    return;
  }
  stopping_ = false;
  thread_done_ = false;
  listener_ = std::jthread([this] { listen_until_stopped(); });
}

void HeraldHttpServer::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (!listener_.joinable()) {
    server_->close_unserved_listener();
    bind_tried_ = false;
    bound_ = false;
    return;
  }
  stopping_ = true;
  // The server's stop only takes effect once its accept loop runs; the thread skips the loop when
  // it sees stopping_ first. Either way the wait below ends.
  while (!thread_done_) {
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  listener_.join();
  server_->close_unserved_listener();  // when the thread saw stopping_ before it listened
  listening_ = false;
  bind_tried_ = false;
  bound_ = false;
}

void HeraldHttpServer::listen_until_stopped() {
  try {
    if (!stopping_) {
      spdlog::info("Herald HTTP listener listening on {}:{}", log_text(host_), bound_port_.load());
      listening_ = true;
      const bool ok = server_->listen_after_bind();
      listening_ = false;
      if (!ok && !stopping_) {
        spdlog::error("Herald HTTP listener stopped listening on {}:{}", log_text(host_),
                      bound_port_.load());
      }
    }
  } catch (const std::exception& error) {
    spdlog::error("Herald HTTP listener failed: {}", error.what());
  }
  thread_done_ = true;
}

void HeraldHttpServer::handle_herald_request(const httplib::Request& request,
                                             httplib::Response& response,
                                             const httplib::ContentReader& content_reader) {
  const auto body = read_body(request, response, content_reader);
  if (!body) {
    return;
  }
  herald::v0::Herald report;
  bool decoded = false;
  if (is_json_media_type(request.get_header_value("Content-Type"))) {
    decoded = google::protobuf::util::JsonStringToMessage(*body, &report).ok();
  } else {
    decoded = report.ParseFromString(*body);
  }
  if (!decoded) {
    spdlog::warn("undecodable {} byte Herald HTTP body", body->size());
    response.status = 400;
    return;
  }
  answer(herald_.ingest(report), report, response);
}

void HeraldHttpServer::handle_mapped_request(const httplib::Request& request,
                                             httplib::Response& response,
                                             const httplib::ContentReader& content_reader) {
  const std::string source = request.matches.size() > 1 ? request.matches[1].str() : std::string();
  const auto mapping = mappings_.find(source);
  if (mapping == mappings_.end()) {
    spdlog::warn("Herald mapped request for unknown source '{}'", log_text(source, 128));
    refuse_and_close(request, response, 404);
    return;
  }
  const auto body = read_body(request, response, content_reader);
  if (!body) {
    return;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& error) {
    // Parse errors and numbers beyond a double (out_of_range) alike.
    spdlog::warn("Herald mapped source '{}': undecodable {} byte JSON body ({})", log_text(source, 128),
                 body->size(), log_text(error.what()));
    response.status = 400;
    return;
  }
  const auto report = HeraldFieldMapper::apply(mapping->second, document);
  if (!report) {
    response.status = 400;
    return;
  }
  answer(herald_.ingest(*report), *report, response);
}

void HeraldHttpServer::answer(IngestResult result, const herald::v0::Herald& report,
                              httplib::Response& response) {
  response.status = status_of(result);
  if (result == IngestResult::RejectedInvalidPosition) {
    response.set_content(HeraldWardManager::position_problem(report).value_or("invalid position") + "\n",
                         "text/plain");
  }
}

}  // namespace veltraxon::gateway
