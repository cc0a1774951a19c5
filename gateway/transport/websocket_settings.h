#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bind_policy.h"

namespace veltraxon::gateway {

// Where the websocket transport listens, after the loopback bind rule.
struct WebsocketSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  // The host was kept beyond loopback by allow_lan_bind: other machines may connect, and each
  // remote address gets a share of the connections only. (With container_bind the container
  // runtime forwards the connections, often all from one address of its own, so none is set.)
  bool limit_per_address = false;
  // A quiet client is pinged every half of it, and closed when it has not answered within the
  // other half. Not read from the file.
  std::chrono::seconds idle_timeout{20};
};

// Reads the section `websocket` of gateway.yaml (`host`, `port`, `allow_lan_bind`,
// `container_bind`) and applies the bind rule. A missing file logs an info line, a broken one an
// error line; both give 127.0.0.1:8765. Never throws for a configuration problem.
WebsocketSettings read_websocket_settings(const std::string& config_path,
                                          const ContainerProbe& probe);

}  // namespace veltraxon::gateway
