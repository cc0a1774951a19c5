#pragma once

#include <string>

#include "gateway_paths.h"

namespace veltraxon::gateway {

// What start-up takes from gateway.yaml to choose its transport.
struct StartupSettings {
  std::string transport = "websocket";
  std::string relay_url;
  std::string credentials_path = kDefaultCredentialsPath;
};

// Reads `transport` and the section `relay` (`url`, `credentials_path`). A missing file gives the
// defaults silently; a file that does not parse gives the defaults and one error line.
StartupSettings read_startup_settings(const std::string& config_path);

}  // namespace veltraxon::gateway
