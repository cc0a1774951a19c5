#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "command_executor.h"
#include "managed_ward.h"

namespace veltraxon::gateway {

// The steps that stopping and removing a ward have in common. The caller holds the ward's busy
// flag throughout and has taken its executor out of the ward, suspended.

inline constexpr std::chrono::seconds kDisarmTimeout{5};

// Nothing when the vehicle is on the ground with its link up and disarmed (disarmed now, waiting
// at most kDisarmTimeout, when it was armed); otherwise why the transition cannot go on: "link
// dropped during transition", "failed to disarm" or "ward took off during transition".
std::optional<std::string> verify_grounded_and_disarm(const std::string& ward_id,
                                                      ManagedWard& ward);

// A transition that failed: the ward gets its suspended commands back (none when stopped).
void give_back(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor);

// A transition that succeeded: the ward's commands and mission transfers end with `reason`.
void end_ward_work(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor,
                   const std::string& reason);

}  // namespace veltraxon::gateway
