#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "mavlink/mavlink_source.h"

namespace veltraxon_desktop_lib::mavlink::config {

// `text` as a YAML double-quoted scalar on one line: backslashes and quotation marks escaped, line
// feed, carriage return and tab as \n, \r and \t, every other control character (C0, DEL, C1) as
// \xNN. Whatever a device id holds, it cannot end the line or the scalar.
std::string yaml_quote(const std::string& text);

// The writers of the gateway's configuration files, all under `root`/gateway/config, where root is
// the gateway's working directory. Each creates gateway/config (and its parents) first and returns
// the system error of the first step that failed.

// gateway.yaml: relay transport on `relay_url`, loopback defaults for the other listeners. The URL
// is written as it stands; a text that would not read back as one plain scalar (a line break in
// it, say) is written quoted instead, so it can never add keys of its own.
std::error_code write_gateway_yaml(const std::filesystem::path& root, const std::string& relay_url);

// relay_credentials.yaml, mode 0600, replaced in one step: the device the gateway connects to the
// relay as.
std::error_code write_relay_credentials_yaml(const std::filesystem::path& root, const std::string& device_id,
                                             const std::string& device_token,
                                             const std::filesystem::path& private_key_path);

// fleet_state.yaml with one ward on `source`, only when nothing exists at that path yet: from the
// first start on the gateway owns the file.
std::error_code seed_fleet_state_yaml(const std::filesystem::path& root, const MavlinkSource& source,
                                      const std::string& ward_id);

}  // namespace veltraxon_desktop_lib::mavlink::config
