#pragma once

#include <stdexcept>
#include <string>

namespace veltraxon::gateway {

// The identity under which the relay transport connects: the same device the desktop program
// registered and paired.
struct RelayCredentials {
  std::string device_id;
  std::string private_key_path;  // empty: the default key file
  std::string device_token;
};

// A credentials file that exists but cannot be read or parsed: no retry can mend it.
class RelayCredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads relay_credentials.yaml. A missing file gives a warning and empty credentials (which the
// relay transport then refuses to start with); a file that exists but cannot be read or parsed
// throws RelayCredentialsError. The token never appears in a log line or an error text.
RelayCredentials read_relay_credentials(const std::string& path);

}  // namespace veltraxon::gateway
