#pragma once

#include <filesystem>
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
// stores identity.json in `app_data_dir` and writes the gateway's configuration files under its
// folder gatewaywork. Blocks the calling thread until it has finished; the page command runs it as
// a task of the async runtime. Failures are one text, shown to the user as it stands.
Result<ActivationResult> activate(const std::filesystem::path& app_data_dir, const std::string& code,
                                  const std::string& relay_url, const mavlink::MavlinkSource& source);

// POST /api/v1/devices on the HTTP base of `relay_url`. Blocks like activate.
Result<RegisterDeviceResponse> register_device(const std::string& relay_url);

// The HTTP(S) base that belongs to a ws://, wss://, http:// or https:// relay URL.
Result<std::string> relay_http_base(const std::string& relay_url);

}  // namespace veltraxon_desktop_lib::activation::pairing
