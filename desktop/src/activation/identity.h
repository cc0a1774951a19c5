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

// The identity stored in `dir`, or nothing. A missing identity.json is no identity; one that is
// there but cannot be read or is malformed is reported on standard error and moved aside
// (identity.json.unreadable-<ms>), so that it is never taken for absent in silence.
std::optional<Identity> load(const std::filesystem::path& dir);

// Writes identity.json into `dir` (created 0700 when missing, its parents as usual), mode 0600,
// replacing an earlier one in one step: a reader never sees a partly written file.
std::error_code save(const std::filesystem::path& dir, const Identity& identity);

// Removes identity.json, relay_device.key and peers.json from `dir`, in that order, stopping at the
// first failure other than a missing file.
std::error_code clear(const std::filesystem::path& dir);

// Removes `file`; a file that does not exist counts as removed.
std::error_code remove_if_present(const std::filesystem::path& file);

}  // namespace veltraxon_desktop_lib::activation::identity
