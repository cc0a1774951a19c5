/*
 * Opens the gateway's YAML config and hands its herald section to a callback that picks the keys,
 * so that listeners share one way of handling a missing or broken file; false tells the caller to
 * fall back to its defaults.
 */
#include "herald_config.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "log_text.h"

namespace veltraxon::gateway {

bool read_herald_section(const std::string& config_path, std::string_view listener,
                         std::string_view default_host, std::uint16_t default_port,
                         const std::function<void(const YAML::Node&)>& read_keys) {
  std::error_code error;
  if (!std::filesystem::exists(config_path, error) || error) {
    spdlog::info("gateway config '{}' not found; {} binding to the safe default {}:{}",
                 log_text(config_path), listener, default_host, default_port);
    return false;
  }
  try {
    YAML::Node root = YAML::LoadFile(config_path);
    // Subscripting a scalar document throws, which makes it a parse error like any other.
    const YAML::Node section = root["herald"];
    // An absent or empty section still counts as read: the callback is skipped and the caller
    // keeps what it had.
    if (section.IsDefined() && !section.IsNull()) {
      read_keys(section);
    }
    return true;
  } catch (const YAML::Exception& parse_error) {
    spdlog::error("failed to parse gateway config '{}': {}; {} binding to the safe default {}:{}",
                  log_text(config_path), log_text(parse_error.what()), listener, default_host,
                  default_port);
    return false;
  }
}

}  // namespace veltraxon::gateway
