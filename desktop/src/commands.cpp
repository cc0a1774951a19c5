/*
 * Carries out what the page asks for: enrolling and starting the gateway, undoing both, and
 * reporting state. Activation and disconnect mirror each other around the app data directory, the
 * supervised gateway and login autostart. Activation expects its caller to hold the enrolment
 * slot, whereas disconnect takes the slot over itself. Trouble with autostart is only logged in
 * either direction.
 */
#include "commands.h"

#include <cstdio>

#include "activation/identity.h"
#include "app_handle.h"
#include "platform/autostart.h"
#include "platform/os_error.h"
#include "sidecar/supervisor.h"
#include "state.h"

namespace veltraxon_desktop_lib::commands {

namespace {
// Shared by activate, which hands this folder to the supervisor, and disconnect, which deletes it.
constexpr const char* kWorkDir = "gatewaywork";
}

Result<std::filesystem::path> app_data_dir(AppHandle& app) {
  if (auto dir = app.app_data_dir()) return Result<std::filesystem::path>::success(std::move(*dir));
  return Result<std::filesystem::path>::failure("unknown path");
}

Result<std::string> activate(AppHandle& app, const Activation& activation, const std::string& code,
                             const std::string& relay_url, const mavlink::MavlinkSource& source,
                             std::stop_token stop) {
  const auto dir = app_data_dir(app);
  if (!dir.ok()) return Result<std::string>::failure(dir.error());

  auto activated = activation(dir.value(), code, relay_url, source, stop);
  if (!activated.ok()) return Result<std::string>::failure(activated.error());
  // Called off after all: whoever called it off (a disconnect) decides about the gateway.
  if (stop.stop_requested()) return Result<std::string>::failure("activation cancelled");

  app.state().clear_stopping();
  // A gateway that cannot be started makes the whole call fail, and autostart is then left as it
  // was.
  if (auto error = sidecar::supervisor::spawn_once(app, dir.value() / kWorkDir, sidecar::supervisor::kFirstRestartDelay)) {
    return Result<std::string>::failure(*error);
  }
  // The gateway has been started by now, so a failure here does not change the result.
  if (auto error = app.autostart().enable()) {
    std::fprintf(stderr, "veltraxon-desktop: failed to enable autostart: %s\n", error->c_str());
  }
  return Result<std::string>::success(std::move(activated).value().peer_id);
}

std::optional<std::string> disconnect(AppHandle& app) {
  // A running activation would write the files back, or start a gateway, behind this disconnect.
  auto slot = app.state().enrolment().take_over("a disconnect", kActivationStopWait);
  // Past this point the slot variable holds the ticket until the function returns, which keeps new
  // activations out during the clean-up.
  if (auto* busy = std::get_if<std::string>(&slot)) return *busy;

  // The files go only once the gateway that used them is gone.
  if (!sidecar::supervisor::stop_and_wait(app, kGatewayEndWait)) {
    // Killed but not reaped yet (stuck in the kernel, say): it can no longer write anything.
    std::fprintf(stderr, "veltraxon-desktop: the gateway had not ended %lld ms after being killed; removing its files anyway\n",
                 static_cast<long long>(kGatewayEndWait.count()));
  }

  const auto dir = app_data_dir(app);
  if (!dir.ok()) return dir.error();
  // The identity goes before the work folder; if clearing it fails, the folder and autostart stay
  // untouched.
  if (auto error = activation::identity::clear(dir.value())) return platform::os_error_text(error);

  const auto work_dir = dir.value() / kWorkDir;
  std::error_code probe;
  if (std::filesystem::exists(work_dir, probe)) {
    std::error_code error;
    // The error_code overload reports a failed deletion as a value, so it reaches the page as text
    // instead of an exception.
    std::filesystem::remove_all(work_dir, error);
    if (error) return platform::os_error_text(error);
  }

  if (auto error = app.autostart().disable()) {
    std::fprintf(stderr, "veltraxon-desktop: failed to disable autostart: %s\n", error->c_str());
  }
  return std::nullopt;
}

Result<bool> is_activated(AppHandle& app) {
  const auto dir = app_data_dir(app);
  if (!dir.ok()) return Result<bool>::failure(dir.error());
  // No identity loaded means false, not a failure; only an unknown data directory fails.
  return Result<bool>::success(activation::identity::load(dir.value()).has_value());
}

std::string sidecar_status(AppHandle& app) {
  return std::string(sidecar::status::to_string(app.state().status()));
}

}  // namespace veltraxon_desktop_lib::commands
