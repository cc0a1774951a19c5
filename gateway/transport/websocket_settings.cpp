#include "websocket_settings.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "config_yaml.h"
#include "log_text.h"

namespace veltraxon::gateway {
namespace {

constexpr BindRuleTexts kWebsocketBindTexts{
    "SECURITY: gateway is binding to {}:{}, reachable from other machines on this network with "
    "NO AUTHENTICATION. Anyone who can reach this address can command every connected ward. Only "
    "do this on a trusted, isolated network; prefer the relay transport for cross-machine access.",
    "gateway is binding to {}:{} because websocket.container_bind is set and this process "
    "detected it is running inside a container. This is reachable only through whatever ports "
    "the container runtime publishes to the host, not directly from the LAN; see "
    "gateway/docs/websocket-transport.md.",
    "gateway config '{}' sets websocket.container_bind: true, but this process is not running "
    "inside a container; ignoring and forcing 127.0.0.1 instead. container_bind is only meant for "
    "containerized deployments, not bare-metal runs.",
    "gateway config '{}' requests websocket.host='{}', but websocket.allow_lan_bind is off; "
    "forcing 127.0.0.1 instead. Cross-machine access is meant to go through the relay transport, "
    "not a LAN-exposed plain websocket (see gateway/docs/relay-transport.md); set "
    "websocket.allow_lan_bind: true if you really need a bare LAN bind."};

}  // namespace

WebsocketSettings read_websocket_settings(const std::string& config_path,
                                          const ContainerProbe& probe) {
  const WebsocketSettings defaults;
  BindRequest request{defaults.host, defaults.port, false, false};
  try {
    const auto root = load_config_file(config_path);
    if (!root) {
      spdlog::info("gateway config '{}' not found; binding to the safe default {}:{}",
                   log_text(config_path), defaults.host, defaults.port);
      return defaults;
    }
    const YAML::Node section = config_section(*root, "websocket");
    read_text(section, "host", request.host);
    read_port(section, "port", request.port);
    read_flag(section, "allow_lan_bind", request.allow_lan_bind);
    read_flag(section, "container_bind", request.container_bind);
  } catch (const std::exception& error) {
    spdlog::error("failed to parse gateway config '{}': {}; binding to the safe default {}:{}",
                  log_text(config_path), log_text(error.what()), defaults.host, defaults.port);
    return defaults;
  }
  std::string host = apply_bind_rule(request, config_path, probe, kWebsocketBindTexts);
  const bool lan = request.allow_lan_bind && !is_loopback_host_name(host);
  return WebsocketSettings{std::move(host), request.port, lan};
}

}  // namespace veltraxon::gateway
