#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace veltraxon_desktop_lib::activation::gateway_pins {

// The gateway's own pinned-keys file, where its relay library keeps the peers' keys: ~/.strelix/
// peers.json under the HOME that the gateway inherits from this program, or, without a HOME, that
// path below the gateway's working folder `gateway_root`, as the gateway then reads it.
std::filesystem::path path_for(const std::filesystem::path& gateway_root);

// Pins `static_key` (standard base64) for `peer_id` in the pinned-keys file at `path`, in the
// relay library's format: the peer's entry is replaced, every other entry kept as it was. The file
// is replaced in one step (0600, its folder 0700). A file that is not a pinned-keys file is moved
// aside first (with a line on standard error). The system's error on failure.
std::error_code pin(const std::filesystem::path& path, const std::string& peer_id, const std::string& static_key);

}  // namespace veltraxon_desktop_lib::activation::gateway_pins
