#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "activation/pairing.h"
#include "mavlink/mavlink_source.h"
#include "result.h"

namespace veltraxon_desktop_lib {
class AppHandle;
}

namespace veltraxon_desktop_lib::commands {

// The enrolment that `activate` runs: activation::pairing::activate in the program.
using Activation = std::function<Result<activation::pairing::ActivationResult>(
    const std::filesystem::path& app_data_dir, const std::string& code, const std::string& relay_url,
    const mavlink::MavlinkSource& source)>;

// The per-user app data directory, or "unknown path".
Result<std::filesystem::path> app_data_dir(AppHandle& app);

// Enrols the machine, starts the gateway and turns start-at-login on; the result is the peer id.
// Blocks until activation has finished: the page-command handler runs it as a background task.
Result<std::string> activate(AppHandle& app, const Activation& activation, const std::string& code,
                             const std::string& relay_url, const mavlink::MavlinkSource& source);

// Stops the gateway, forgets the enrolment (identity files and gatewaywork) and turns
// start-at-login off. Failure: the system's error text.
std::optional<std::string> disconnect(AppHandle& app);

// Whether an enrolment is stored.
Result<bool> is_activated(AppHandle& app);

// The supervisor's status as its JSON string.
std::string sidecar_status(AppHandle& app);

}  // namespace veltraxon_desktop_lib::commands
