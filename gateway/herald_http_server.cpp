/*
 * Takes Herald reports over HTTP POST and answers with a status code for the ingest result.
 * from_config reads the settings, lets the bind rule settle the host and loads the field mappings;
 * the constructor registers the routes, and start runs the bind and the accept loop on a thread of
 * its own. Bodies reach the ward manager by two routes: decoded directly as a Herald message, or
 * as JSON translated by the mapping its path names. Handlers run on the queue's workers, while
 * start and stop, serialised by a mutex, steer the listener thread through stopping_ and
 * thread_done_.
 */
#include "herald_http_server.h"

#include <algorithm>
#include <chrono>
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
#include "log_text.h"

namespace veltraxon::gateway {
namespace {

// The captured group is the source name that handle_mapped_request looks up; routable_source_name
// repeats the same character set, so the two must change together.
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

// All or nothing: a YAML error can strike after the callback has stored some keys, so on failure
// the half-filled settings are dropped for fresh defaults. A host that was read is thus not
// combined with flags that were not.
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
  // The error_code form keeps a failing listing from throwing: the loop ends and the files found
  // so far are still loaded.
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
    // emplace keeps an entry that is already there: if a.yaml and b.yaml both name tracker-1, the
    // mapping from a.yaml stays.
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
  }
  // Reached only by a value outside the enumerators; with no default label above, compilers can
  // warn when a new result has no status.
  return 400;
}

// A route handler that lets nothing escape: whatever goes wrong is the sender's bad request.
template <typename Handler>
auto guarded(HeraldHttpServer& server, Handler handler) {
  // The lambda refers to the server without owning it, which holds because the destructor stops
  // the listener before the object's members go.
  return [&server, handler](const httplib::Request& request, httplib::Response& response) {
    try {
      (server.*handler)(request, response);
    } catch (const std::exception& error) {
      spdlog::warn("Herald HTTP request {} failed: {}", log_text(request.path, 128),
                   log_text(error.what()));
      response.status = 400;
    } catch (...) {
      spdlog::warn("Herald HTTP request {} failed", log_text(request.path, 128));
      response.status = 400;
    }
  };
}

// One less than the hardware threads, with a floor of 8: 16 threads give 15 workers, 4 give 8, and
// an unknown count, reported as 0, gives 8 as well.
std::size_t worker_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::max<std::size_t>(8, hardware > 0 ? hardware - 1 : 0);
}

}  // namespace

std::unique_ptr<HeraldHttpServer> HeraldHttpServer::from_config(const std::string& config_path,
                                                                HeraldWardManager& herald,
                                                                const ContainerProbe& container_probe) {
  const Settings settings = read_settings(config_path);
  // The address from the config is only a request; what the rule returns is what gets bound. The
  // port passes unchanged.
  std::string host = apply_bind_rule(settings.bind, config_path, container_probe, kBindTexts);
  return std::make_unique<HeraldHttpServer>(herald, std::move(host), settings.bind.port,
                                            load_mappings(settings.mapping_dir));
}

HeraldHttpServer::HeraldHttpServer(HeraldWardManager& herald, std::string host, unsigned short port,
                                   MappingTable mappings)
    : herald_(herald),
      host_(std::move(host)),
      port_(port),
      mappings_(std::move(mappings)),
      server_(std::make_unique<httplib::Server>()),
      bound_port_(port) {
  // The library calls this as its accept loop starts and deletes the queue when the loop ends,
  // hence the bare new.
  server_->new_task_queue = [] {
    return new BoundedTaskQueue(worker_count(), kMaxQueuedConnections, "Herald HTTP");
  };
  server_->set_payload_max_length(kMaxBodyBytes);
  // The library's default is SO_REUSEPORT, which lets a second process bind the same port and
  // quietly take a share of the reports; a port in use must be a bind error.
  server_->set_socket_options([](int socket) {
    // SO_REUSEADDR lets a restarted gateway bind while connections of the previous run are still
    // in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 400;
      });
  server_->Post("/herald", guarded(*this, &HeraldHttpServer::handle_herald_request));
  server_->Post(kMappedRoute, guarded(*this, &HeraldHttpServer::handle_mapped_request));
}

HeraldHttpServer::~HeraldHttpServer() { stop(); }

// Returns without waiting for the bind, so a failed bind shows up in the log and not here. The
// thread stays joinable after such a failure; a further start does nothing until stop has joined
// it.
void HeraldHttpServer::start() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (listener_.joinable()) {
    return;
  }
  // Reset before the thread exists: a bind that fails at once sets thread_done_, and clearing it
  // afterwards would leave stop waiting forever.
  stopping_ = false;
  thread_done_ = false;
  listener_ = std::jthread([this] { listen_until_stopped(); });
}

void HeraldHttpServer::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (!listener_.joinable()) {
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
  // Needed when the accept loop ended by an exception, which skips the reset in the listener
  // thread.
  listening_ = false;
}

void HeraldHttpServer::listen_until_stopped() {
  try {
    bool ok = false;
    // Port 0 asks the system for a free port. The result goes to bound_port_ while port_ stays 0,
    // so a later start asks afresh.
    if (port_ == 0) {
      const int port = server_->bind_to_any_port(host_);
      ok = port > 0;
      if (ok) {
        bound_port_ = static_cast<std::uint16_t>(port);
      }
    } else {
      ok = server_->bind_to_port(host_, port_);
    }
    // A stop that came during the bind is honoured here; otherwise listen_after_bind holds this
    // thread until the accept loop ends.
    if (ok && !stopping_) {
      spdlog::info("Herald HTTP listener listening on {}:{}", log_text(host_), bound_port_.load());
      listening_ = true;
      ok = server_->listen_after_bind();
      listening_ = false;
    }
    if (!ok && !stopping_) {
      spdlog::error("Herald HTTP listener failed to bind {}:{}", log_text(host_), port_);
    }
  } catch (const std::exception& error) {
    spdlog::error("Herald HTTP listener failed: {}", error.what());
  }
  // Set last, on both the normal and the exception path: stop waits for it when the accept loop
  // never ran.
  thread_done_ = true;
}

void HeraldHttpServer::handle_herald_request(const httplib::Request& request,
                                             httplib::Response& response) {
  herald::v0::Herald report;
  bool decoded = false;
  // Only this exact value selects JSON; another value or a missing header means binary protobuf.
  if (request.get_header_value("Content-Type") == "application/json") {
    decoded = google::protobuf::util::JsonStringToMessage(request.body, &report).ok();
  } else {
    decoded = report.ParseFromString(request.body);
  }
  if (!decoded) {
    spdlog::warn("undecodable {} byte Herald HTTP body", request.body.size());
    response.status = 400;
    return;
  }
  response.status = status_of(herald_.ingest(report));
}

void HeraldHttpServer::handle_mapped_request(const httplib::Request& request,
                                             httplib::Response& response) {
  const std::string source = request.matches.size() > 1 ? request.matches[1].str() : std::string();
  const auto mapping = mappings_.find(source);
  if (mapping == mappings_.end()) {
    spdlog::warn("Herald mapped request for unknown source '{}'", log_text(source, 128));
    response.status = 404;
    return;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& error) {
    // Parse errors and numbers beyond a double (out_of_range) alike.
    spdlog::warn("Herald mapped source '{}': undecodable {} byte JSON body ({})", log_text(source, 128),
                 request.body.size(), log_text(error.what()));
    response.status = 400;
    return;
  }
  const auto report = HeraldFieldMapper::apply(mapping->second, document);
  if (!report) {
    response.status = 400;
    return;
  }
  response.status = status_of(herald_.ingest(*report));
}

}  // namespace veltraxon::gateway
