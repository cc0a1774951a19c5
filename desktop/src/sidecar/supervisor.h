#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "sidecar/status.h"

namespace veltraxon_desktop_lib {
class AppHandle;
}

namespace veltraxon_desktop_lib::sidecar::supervisor {

// The executable's file name, looked up next to the desktop program's own executable.
inline constexpr const char* kGatewayExecutable = "veltraxon_gateway";

// The first delay before a restart, and its ceiling; the delay doubles with every restart.
inline constexpr std::chrono::milliseconds kFirstRestartDelay{1000};
inline constexpr std::chrono::milliseconds kMaxRestartDelay{30000};

// The delay that the next start carries: twice `delay`, at most 30 s.
std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds delay);

// Clears the stop flag and starts the gateway in `work_dir` with a first restart delay of 1 s.
// Failure: the message text of the failed start.
std::optional<std::string> spawn(AppHandle& app, const std::filesystem::path& work_dir);

// One start attempt in `work_dir`; on success an output pump follows the child and, when it ends
// without a stop, starts it again after `restart_delay` (a restart that cannot start is tried
// again after the next delay, and so on). Does not touch the stop flag; a start that a stop
// overtakes is ended at once and fails, and after stop_for_good nothing is started at all.
std::optional<std::string> spawn_once(AppHandle& app, const std::filesystem::path& work_dir,
                                      std::chrono::milliseconds restart_delay);

// Sets the stop flag and kills the gateway child, if one is held.
void stop(AppHandle& app);

// The same, then waits up to `limit` for that child to have ended, so that nothing of it is left
// when the caller goes on (to remove its files, say). False when it had not ended by then.
bool stop_and_wait(AppHandle& app, std::chrono::milliseconds limit);

// The program is ending: stop(), and the stop flag stays set for good, so that nothing that is
// still under way (a restart, an activation finishing) starts a gateway after this.
void stop_for_good(AppHandle& app);

// Ends every gateway left running in `work_dir` by an earlier run of the program that could not
// take it along, before a new start needs the ports and the relay device it holds. A process counts
// as such a gateway only when it runs this program's gateway executable in `work_dir`. Each one
// ended is named on standard error.
void end_leftover_gateways(AppHandle& app, const std::filesystem::path& work_dir);

// Stores `status` and sends it to the page as the event sidecar-status.
void set_status(AppHandle& app, status::ConnectionStatus status);

}  // namespace veltraxon_desktop_lib::sidecar::supervisor
