/*
 * Loads the relay credentials from a config file, turning any standard exception on the way into a
 * RelayCredentialsError that names the path.
 */
#include "relay_credentials.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "config_yaml.h"
#include "log_text.h"

namespace veltraxon::gateway {

RelayCredentials read_relay_credentials(const std::string& path) {
  try {
    const auto root = load_config_file(path);
    RelayCredentials credentials;
    if (!root) {
      spdlog::warn(
          "relay credentials file '{}' not found; starting with empty credentials (see "
          "gateway/docs/relay-transport.md)",
          log_text(path));
      return credentials;
    }
    read_text(*root, "device_id", credentials.device_id);
    read_text(*root, "private_key_path", credentials.private_key_path);
    read_text(*root, "device_token", credentials.device_token);
    return credentials;
  } catch (const std::exception& error) {
    // RelayTransport::from_config catches this and keeps its text, which RelayTransport::start
    // later throws, so the message must make sense by itself.
    throw RelayCredentialsError("failed to parse relay credentials '" + path + "': " + error.what());
  }
}

}  // namespace veltraxon::gateway
