#pragma once

#include <string>

namespace veltraxon::gateway {

// The identity under which the relay transport connects: the same device the desktop program
// registered and paired.
struct RelayCredentials {
  std::string device_id;
  std::string private_key_path;  // empty: the default key file
  std::string device_token;
};

// Reads relay_credentials.yaml. A missing file gives a warning, a broken one an error line; both
// give empty credentials (which the relay transport then refuses to start with). The token is
// never logged.
RelayCredentials read_relay_credentials(const std::string& path);

}  // namespace veltraxon::gateway
