#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "activation/identity.h"
#include "mavlink/mavlink_source.h"
#include "result.h"

namespace veltraxon_desktop_lib::activation::pairing {

// The cloud service's answer to a device registration.
struct RegisterDeviceResponse {
  std::string device_id;
  std::string device_token;
};

// A successful activation: the paired cloud peer's id, then the identity that was stored.
struct ActivationResult {
  std::string peer_id;
  identity::Identity identity;
};

// Enrols the machine: registers a new device, pairs it with the cloud peer through the relay,
// stores identity.json in `app_data_dir` (made 0700) and writes the gateway's configuration files
// under its folder gatewaywork, and the cloud peer's key into the gateway's pinned keys. Blocks the
// calling thread until it has finished; the page command runs it as a task of the async runtime.
// Every network step has a time limit (registration 15 s, opening the relay connection 15 s, the
// welcome 10 s, pairing 10 s after the code is sent); `stop` ends it within a second or so with
// "activation cancelled". The relay connection is closed when it returns, whatever the outcome.
// Failures are one text, shown to the user as it stands.
Result<ActivationResult> activate(const std::filesystem::path& app_data_dir, const std::string& code,
                                  const std::string& relay_url, const mavlink::MavlinkSource& source,
                                  std::stop_token stop = {});

// POST /api/v1/devices on the HTTP base of `relay_url`, within 15 s. Blocks like activate. A
// server's error text is cut to about 300 characters.
Result<RegisterDeviceResponse> register_device(const std::string& relay_url, std::stop_token stop = {});

// The HTTP(S) base that belongs to a ws://, wss://, http:// or https:// relay URL. A URL holding
// white space or a control character is refused.
Result<std::string> relay_http_base(const std::string& relay_url);

}  // namespace veltraxon_desktop_lib::activation::pairing
