#include "herald_http_server.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config_yaml.h"
#include "gateway_paths.h"
#include "herald_config.h"
#include "http/http_listener.h"
#include "log_text.h"
#include "origin_policy.h"

namespace veltraxon::gateway {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kHeraldRoute = "/herald";
constexpr std::string_view kMappedRoute = "/herald/mapped/";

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

// A source name on the mapped route: letters, digits, '_' and '-', at least one.
bool routable_source_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

// Which route a request takes: the source name for the mapped route, empty for /herald, nothing
// for any other path or method. The query, if any, plays no part.
std::optional<std::string_view> route_of(const HttpHead& head) {
  if (head.method() != http::verb::post) {
    return std::nullopt;
  }
  std::string_view path = head.target();
  path = path.substr(0, path.find('?'));
  if (path == kHeraldRoute) {
    return std::string_view();
  }
  if (path.starts_with(kMappedRoute) && routable_source_name(path.substr(kMappedRoute.size()))) {
    return path.substr(kMappedRoute.size());
  }
  return std::nullopt;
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

// Whether a body is meant as JSON, whatever its Content-Type says.
bool looks_like_json(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

// Why a body sent as binary protobuf did not decode. A JSON report sent without its media type
// (curl -d sends form data) is the usual cause, so the answer says which header to add.
std::string binary_report_problem(std::string_view content_type, std::string_view body) {
  const std::string sent =
      content_type.empty() ? "no Content-Type" : fmt::format("Content-Type '{}'", content_type);
  if (looks_like_json(body)) {
    return fmt::format(
        "the body looks like JSON, but the request has {}: send a JSON report with the header "
        "Content-Type: application/json",
        sent);
  }
  return fmt::format(
      "the body is not a binary herald.v0.Herald (the request has {}; a JSON report needs the header "
      "Content-Type: application/json)",
      sent);
}

// What a protobuf type name asks of a JSON value, in a sender's words; empty when not known.
std::string expected_json_value(std::string_view type) {
  constexpr std::string_view kEnumPrefix = "type.googleapis.com/";
  if (type.starts_with(kEnumPrefix)) {
    return fmt::format("a {} name", type.substr(kEnumPrefix.size()));
  }
  if (type == "TYPE_DOUBLE" || type == "TYPE_FLOAT") return "a number";
  if (type == "TYPE_UINT32" || type == "TYPE_UINT64") return "a whole number, 0 or more";
  if (type == "TYPE_INT32" || type == "TYPE_INT64" || type == "TYPE_SINT32" || type == "TYPE_SINT64") {
    return "a whole number";
  }
  if (type == "TYPE_STRING") return "a string";
  if (type == "TYPE_BOOL") return "true or false";
  return {};
}

// The protobuf JSON parser's complaint turned into the key or field it is about:
//   "(position) lat: Cannot find field."                 -> unknown key 'position.lat'
//   "(position.latitude_deg): invalid value "x" for type TYPE_DOUBLE"
//                                                         -> field 'position.latitude_deg' takes a number, ...
// Anything else (JSON syntax) is passed on, first line only.
std::string json_report_problem(std::string_view text) {
  std::string_view scope;
  std::string_view rest = text;
  if (rest.starts_with('(')) {
    const auto close = rest.find(')');
    if (close != std::string_view::npos) {
      scope = rest.substr(1, close - 1);
      rest = rest.substr(close + 1);
    }
  }
  constexpr std::string_view kUnknown = ": Cannot find field.";
  if (rest.ends_with(kUnknown)) {
    rest.remove_suffix(kUnknown.size());
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::string key = scope.empty() ? std::string(rest) : fmt::format("{}.{}", scope, rest);
    return fmt::format(
        "unknown key '{}' (the keys are the fields of herald.v0.Herald, as in the schema or in "
        "lowerCamelCase)",
        key);
  }
  constexpr std::string_view kInvalid = ": invalid value ";
  constexpr std::string_view kForType = " for type ";
  if (!scope.empty() && rest.starts_with(kInvalid)) {
    rest.remove_prefix(kInvalid.size());
    const auto at = rest.rfind(kForType);
    if (at != std::string_view::npos) {
      const std::string expected = expected_json_value(rest.substr(at + kForType.size()));
      if (!expected.empty()) {
        return fmt::format("field '{}' takes {}, not {}", scope, expected, rest.substr(0, at));
      }
    }
    return fmt::format("field '{}': invalid value {}", scope, rest);
  }
  return fmt::format("the body is not a herald.v0.Herald in protobuf JSON: {}",
                     text.substr(0, text.find('\n')));
}

unsigned serving_threads() {
  // Requests are handled in memory in well under a millisecond (a 1 MiB body in a few); a second
  // thread keeps one large body from holding up the rest.
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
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
                                   MappingTable mappings, HttpConnectionLimits connection_limits,
                                   std::size_t max_connections)
    : herald_(herald), host_(std::move(host)), port_(port), mappings_(std::move(mappings)) {
  connection_limits.max_body_bytes = kMaxBodyBytes;
  HttpRoutes routes{
      [this](const HttpHead& head, const std::string& peer) { return check_head(head, peer); },
      [this](const HttpRequest& request, const std::string&) { return handle(request); }};
  listener_ = std::make_unique<HttpListener>(
      HttpListenerNames{"Herald HTTP listener", "herald-http", "Herald sender", "Herald senders"}, std::move(routes),
      HttpListenerLimits{connection_limits, max_connections, serving_threads()});
}

HeraldHttpServer::~HeraldHttpServer() { stop(); }

std::uint16_t HeraldHttpServer::port() const {
  const std::uint16_t bound = listener_->bound_port();
  return bound != 0 ? bound : port_;
}

void HeraldHttpServer::bind() {
  const std::lock_guard lock(lifecycle_mutex_);
  bind_locked();
}

bool HeraldHttpServer::bind_locked() {
  if (!bind_tried_) {
    bind_tried_ = true;
    listener_->bind(host_, port_);
  }
  return listener_->is_bound();
}

void HeraldHttpServer::start() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (started_) {
    return;
  }
  started_ = true;
  if (!bind_locked() || !listener_->start()) {
    return;
  }
  listening_ = true;
  spdlog::info("Herald HTTP listener listening on {}:{}", log_text(host_), listener_->bound_port());
}

void HeraldHttpServer::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  listener_->stop();
  listening_ = false;
  started_ = false;
  bind_tried_ = false;
}

// What is refused from the head alone, before any of the body is read. A browser sends a form or
// text/plain POST to any address without asking first, so a page from anywhere could make wards
// here: only pages of this machine and senders without an Origin (devices, scripts) are served.
std::optional<HttpAnswer> HeraldHttpServer::check_head(const HttpHead& head,
                                                       const std::string& peer) const {
  const auto [first, last] = head.equal_range(http::field::origin);
  for (auto it = first; it != last; ++it) {
    const std::string origin(it->value());
    if (!is_local_origin(origin)) {
      spdlog::warn("refusing a Herald HTTP request from {}: Origin '{}' is not a page on this machine",
                   log_text(peer), log_text(origin, 256));
      return HttpAnswer{403, "requests from other sites are refused\n", true};
    }
  }
  const auto route = route_of(head);
  if (!route) {
    return HttpAnswer{404, {}, true};
  }
  if (!route->empty() && !mappings_.contains(std::string(*route))) {
    spdlog::warn("Herald mapped request for unknown source '{}'", log_text(*route, 128));
    return HttpAnswer{404, {}, true};
  }
  return std::nullopt;
}

HttpAnswer HeraldHttpServer::handle(const HttpRequest& request) const {
  const auto route = route_of(request.base());
  if (!route) {
    return HttpAnswer{404, {}, true};
  }
  if (route->empty()) {
    return handle_herald_request(request);
  }
  return handle_mapped_request(request, std::string(*route));
}

HttpAnswer HeraldHttpServer::handle_herald_request(const HttpRequest& request) const {
  const std::string& body = request.body();
  const std::string_view content_type = request[http::field::content_type];
  herald::v0::Herald report;
  std::optional<std::string> problem;
  if (is_json_media_type(content_type)) {
    const auto status = google::protobuf::util::JsonStringToMessage(body, &report);
    if (!status.ok()) {
      problem = json_report_problem(status.message().ToString());
    }
  } else if (!report.ParseFromString(body)) {
    problem = binary_report_problem(content_type, body);
  }
  if (problem) {
    // What the sender wrote is in the text: escaped, and cut to fit one line.
    const std::string why = log_text(*problem, 320);
    spdlog::warn("undecodable {} byte Herald HTTP body: {}", body.size(), why);
    return HttpAnswer{400, why + "\n"};
  }
  return answer(herald_.ingest(report), report);
}

HttpAnswer HeraldHttpServer::handle_mapped_request(const HttpRequest& request,
                                                   const std::string& source) const {
  const auto mapping = mappings_.find(source);
  if (mapping == mappings_.end()) {
    return HttpAnswer{404, {}, true};  // looked at with the head already
  }
  const std::string& body = request.body();
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    // Parse errors and numbers beyond a double (out_of_range) alike.
    const std::string why = log_text(error.what());
    spdlog::warn("Herald mapped source '{}': undecodable {} byte JSON body ({})", log_text(source, 128),
                 body.size(), why);
    return HttpAnswer{400, "the body is not JSON: " + why + "\n"};
  }
  std::string problem;
  const auto report = HeraldFieldMapper::apply(mapping->second, document, &problem);
  if (!report) {
    return HttpAnswer{400, problem + "\n"};
  }
  return answer(herald_.ingest(*report), *report);
}

HttpAnswer HeraldHttpServer::answer(IngestResult result, const herald::v0::Herald& report) {
  HttpAnswer answer{static_cast<unsigned>(status_of(result))};
  if (result == IngestResult::RejectedInvalidEntityId) {
    answer.text = HeraldWardManager::entity_id_problem(report).value_or("invalid entity_id") + "\n";
  } else if (result == IngestResult::RejectedInvalidPosition) {
    answer.text = HeraldWardManager::position_problem(report).value_or("invalid position") + "\n";
  }
  return answer;
}

}  // namespace veltraxon::gateway
