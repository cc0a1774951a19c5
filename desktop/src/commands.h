#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "activation/pairing.h"
#include "mavlink/mavlink_source.h"
#include "result.h"

namespace veltraxon_desktop_lib {
class AppHandle;
}

namespace veltraxon_desktop_lib::commands {

// The enrolment that `activate` runs: activation::pairing::activate in the program. It ends soon
// after `stop` is triggered.
using Activation = std::function<Result<activation::pairing::ActivationResult>(
    const std::filesystem::path& app_data_dir, const std::string& code, const std::string& relay_url,
    const mavlink::MavlinkSource& source, std::stop_token stop)>;

// How long a disconnect waits for a running activation to give up, and for the gateway it
// stopped to have ended.
inline constexpr std::chrono::milliseconds kActivationStopWait{2000};
inline constexpr std::chrono::milliseconds kGatewayEndWait{5000};

// The per-user app data directory, or "unknown path".
Result<std::filesystem::path> app_data_dir(AppHandle& app);

// Enrols the machine, starts the gateway and turns start-at-login on; the result is the peer id.
// Blocks until activation has finished: the page-command handler runs it as a background task,
// holding the enrolment slot. A triggered `stop` (a disconnect, the program's end) ends it with
// "activation cancelled", and no gateway is started then.
Result<std::string> activate(AppHandle& app, const Activation& activation, const std::string& code,
                             const std::string& relay_url, const mavlink::MavlinkSource& source,
                             std::stop_token stop = {});

// Calls off a running activation (waiting up to 2 s for it), stops the gateway and waits up to
// 5 s for it to have ended, then forgets the enrolment (identity files and gatewaywork) and turns
// start-at-login off. Failure: the system's error text.
std::optional<std::string> disconnect(AppHandle& app);

// Whether an enrolment is stored.
Result<bool> is_activated(AppHandle& app);

// The supervisor's status as its JSON string.
std::string sidecar_status(AppHandle& app);

}  // namespace veltraxon_desktop_lib::commands
