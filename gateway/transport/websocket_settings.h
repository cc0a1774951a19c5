#pragma once

#include <cstdint>
#include <string>

#include "bind_policy.h"

namespace veltraxon::gateway {

// Where the websocket transport listens, after the loopback bind rule.
struct WebsocketSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
};

// Reads the section `websocket` of gateway.yaml (`host`, `port`, `allow_lan_bind`,
// `container_bind`) and applies the bind rule. A missing file logs an info line, a broken one an
// error line; both give 127.0.0.1:8765. Never throws for a configuration problem.
WebsocketSettings read_websocket_settings(const std::string& config_path,
                                          const ContainerProbe& probe);

}  // namespace veltraxon::gateway
