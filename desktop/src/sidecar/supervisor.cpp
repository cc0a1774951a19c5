/*
 * Starts, stops and restarts the gateway child and publishes its status. A start launches the
 * process, hands its handle to AppState, which numbers it, and gives its event queue to an
 * OutputPump on the runtime; when the child ends, that pump calls back into spawn_once with a
 * longer delay. Stopping works through the flags in AppState, which have to be set before the
 * child is killed so that a start or restart under way gives up. Status changes go through
 * set_status, which stores the value and tells the page.
 */
#include "sidecar/supervisor.h"

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "common/backoff.h"
#include "platform/async_runtime.h"
#include "platform/child_command.h"
#include "platform/child_launcher.h"
#include "platform/leftover_processes.h"
#include "platform/log_text.h"
#include "platform/utf8.h"
#include "sidecar/output_pump.h"
#include "state.h"

namespace veltraxon_desktop_lib::sidecar::supervisor {

namespace {
// How long a start waits for a gateway left running to have ended after the kill.
constexpr std::chrono::milliseconds kLeftoverEndWait{2000};
}  // namespace

// From 1000 ms the delays run 2000, 4000, 8000, 16000 and then 30000, since 32000 would pass the
// ceiling; from there they stay at 30000.
std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds delay) {
  return veltraxon::Backoff<std::chrono::milliseconds>::doubled(delay, kMaxRestartDelay);
}

// The flag has to be cleared first, because store_child kills a new child while it is set. After
// stop_for_good the clearing has no effect on the outcome: spawn_once still refuses.
std::optional<std::string> spawn(AppHandle& app, const std::filesystem::path& work_dir) {
  app.state().clear_stopping();
  return spawn_once(app, work_dir, kFirstRestartDelay);
}

std::optional<std::string> spawn_once(AppHandle& app, const std::filesystem::path& work_dir,
                                      std::chrono::milliseconds restart_delay) {
  if (app.state().stopping_for_good()) return std::string("the program is shutting down");
  // A failed return below leaves this status in place; the pump's retry loop sets Exited itself
  // after such a failure.
  set_status(app, status::ConnectionStatus::Starting);

  const auto exe_dir = app.executable_dir();
  if (!exe_dir.ok()) return exe_dir.error();

  platform::ChildCommand command(exe_dir.value() / kGatewayExecutable);
  command.current_dir(work_dir);
  if (const auto resources = app.resource_dir()) {
    command.env("LD_LIBRARY_PATH", platform::utf8_lossy((*resources / "gateway-libs" / "lib").native()));
  } else {
    std::fprintf(stderr,
                 "veltraxon-desktop: could not resolve resource dir for the gateway's runtime libraries; "
                 "spawning anyway\n");
  }

  // The launcher does the start, not the calling thread: a child ends with the thread that started
  // it, and a restart is called from a pump's task.
  auto spawned = app.launcher().spawn(command);
  if (!spawned.ok()) return spawned.error();
  auto child = std::move(spawned).value();

  // From here a stop can find the child and kill it. The number ties the pump to this start, so
  // that it can tell later whether a newer one has taken over.
  const std::uint64_t start = app.state().store_child(std::move(child.handle));
  if (start == 0) return std::string("the gateway was stopped while it was starting");
  // Set before the pump exists; the other way round, this Running could overwrite a Connected that
  // the pump had already read from the output.
  set_status(app, status::ConnectionStatus::Running);

  // gateway.log lies beside the working folder, in the app data directory.
  app.state().gateway_log().open(work_dir.parent_path() / "gateway.log");

  // The log is opened before this, so the child's first lines reach it. The task holds the pump by
  // shared pointer, which keeps it alive until run returns.
  auto pump = std::make_shared<OutputPump>(app, std::move(child.events), work_dir, restart_delay, start);
  app.runtime().spawn([pump](std::stop_token stop) { pump->run(stop); });
  return std::nullopt;
}

// Flag first, then kill. With the order reversed, a start could store its child between the two
// steps and survive, or the pump could see the end without the flag and restart the gateway.
void stop(AppHandle& app) {
  app.state().set_stopping();
  app.state().kill_child();
}

void stop_for_good(AppHandle& app) {
  app.state().set_stopping_for_good();
  app.state().kill_child();
}

void end_leftover_gateways(AppHandle& app, const std::filesystem::path& work_dir) {
  const auto exe_dir = app.executable_dir();
  if (!exe_dir.ok()) return;
  const auto found = platform::end_processes_running(exe_dir.value() / kGatewayExecutable, work_dir, kLeftoverEndWait);
  const std::string dir = platform::log_text(work_dir.native());
  for (const pid_t pid : found.ended) {
    std::fprintf(stderr, "veltraxon-desktop: ended a gateway left running in %s (process %d)\n", dir.c_str(),
                 static_cast<int>(pid));
  }
  for (const pid_t pid : found.not_ended) {
    std::fprintf(stderr,
                 "veltraxon-desktop: a gateway left running in %s (process %d) had not ended %lld ms after being "
                 "killed\n",
                 dir.c_str(), static_cast<int>(pid), static_cast<long long>(kLeftoverEndWait.count()));
  }
}

// The handle is taken out of AppState, so the wait of up to `limit` runs without the child lock.
// With no child held there is nothing to wait for and the result is true.
bool stop_and_wait(AppHandle& app, std::chrono::milliseconds limit) {
  app.state().set_stopping();
  const auto child = app.state().take_killed_child();
  return !child || child->wait_exited(limit);
}

// Stored before it is sent, so a listener that asks for the status on receiving the event finds
// this value or a later one.
void set_status(AppHandle& app, status::ConnectionStatus value) {
  app.state().store_status(value);
  app.emit("sidecar-status", nlohmann::json(std::string(status::to_string(value))));
}

}  // namespace veltraxon_desktop_lib::sidecar::supervisor
