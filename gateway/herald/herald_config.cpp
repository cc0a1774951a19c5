/*
 * Loads the configuration file and passes its herald section to the caller's reader, turning
 * failures into a log line and false. The reader runs inside the try block, so a standard
 * exception it throws is handled like a parse error.
 */
#include "herald_config.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "config_yaml.h"
#include "log_text.h"

namespace veltraxon::gateway {

bool read_herald_section(const std::string& config_path, std::string_view listener,
                         std::string_view default_host, std::uint16_t default_port,
                         const std::function<void(const YAML::Node&)>& read_keys) {
  try {
    const auto root = load_config_file(config_path);
    // A missing file is an ordinary case and is logged as information, unlike one that fails to
    // load.
    if (!root) {
      spdlog::info("gateway config '{}' not found; {} binding to the safe default {}:{}",
                   log_text(config_path), listener, default_host, default_port);
      return false;
    }
    read_keys(config_section(*root, "herald"));
    return true;
  } catch (const std::exception& error) {
    // YAML errors, unreadable files and values of the wrong kind alike.
    spdlog::error("failed to parse gateway config '{}': {}; {} binding to the safe default {}:{}",
                  log_text(config_path), log_text(error.what()), listener, default_host,
                  default_port);
    return false;
  }
}

}  // namespace veltraxon::gateway
