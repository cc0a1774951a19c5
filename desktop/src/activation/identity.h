#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace veltraxon_desktop_lib::activation::identity {

// The stored enrolment: what makes the desktop program count as activated. Kept as identity.json
// in the app data directory.
struct Identity {
  std::string device_id;
  std::string device_token;
  std::string relay_url;
  std::string peer_id;
};

// The identity stored in `dir`, or nothing when identity.json is missing, unreadable or malformed.
std::optional<Identity> load(const std::filesystem::path& dir);

// Writes identity.json into `dir` (created with its parents when missing), mode 0600.
std::error_code save(const std::filesystem::path& dir, const Identity& identity);

// Removes identity.json, relay_device.key and peers.json from `dir`, in that order, stopping at the
// first failure other than a missing file.
std::error_code clear(const std::filesystem::path& dir);

// Removes `file`; a file that does not exist counts as removed.
std::error_code remove_if_present(const std::filesystem::path& file);

}  // namespace veltraxon_desktop_lib::activation::identity
