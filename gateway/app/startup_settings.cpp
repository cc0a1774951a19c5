#include "startup_settings.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "config_yaml.h"
#include "log_text.h"

namespace veltraxon::gateway {

StartupSettings read_startup_settings(const std::string& config_path) {
  try {
    const auto root = load_config_file(config_path);
    StartupSettings settings;
    if (!root) {
      return settings;
    }
    read_text(*root, "transport", settings.transport);
    const YAML::Node relay = config_section(*root, "relay");
    read_text(relay, "url", settings.relay_url);
    read_text(relay, "credentials_path", settings.credentials_path);
    return settings;
  } catch (const std::exception& error) {
    spdlog::error("failed to parse gateway config '{}': {}; defaulting to websocket transport",
                  log_text(config_path), log_text(error.what()));
    return StartupSettings{};
  }
}

}  // namespace veltraxon::gateway
