#include "sidecar/output_pump.h"

#include <cstdio>

#include "app_handle.h"
#include "platform/async_runtime.h"
#include "platform/utf8.h"
#include "sidecar/status.h"
#include "sidecar/supervisor.h"
#include "state.h"

namespace veltraxon_desktop_lib::sidecar {

OutputPump::OutputPump(AppHandle& app, platform::ChildEvents events, std::filesystem::path work_dir,
                       std::chrono::milliseconds restart_delay, std::uint64_t start)
    : app_(app),
      events_(std::move(events)),
      work_dir_(std::move(work_dir)),
      restart_delay_(restart_delay),
      start_(start) {}

void OutputPump::run(std::stop_token stop) {
  while (auto event = events_.next(stop)) {
    using Kind = platform::ChildEvent::Kind;
    if (event->kind == Kind::Stdout || event->kind == Kind::Stderr) {
      handle_line(event->text);
      continue;
    }
    handle_end(stop);
    return;
  }
  // The queue closed without an end (or the program is shutting down): nothing to report.
}

void OutputPump::handle_line(const std::string& bytes) {
  const std::string text = platform::utf8_lossy(bytes);
  app_.state().gateway_log().append_line(text);
  if (const auto status = status_.on_line(text)) supervisor::set_status(app_, *status);
}

void OutputPump::handle_end(std::stop_token stop) {
  auto& state = app_.state();
  // A child replaced by a newer start reports nothing: the status belongs to the newer one.
  if (!state.release_child(start_)) return;
  supervisor::set_status(app_, status::ConnectionStatus::Exited);
  // The chain of delays goes on through failed starts: no gateway left running for good.
  for (auto delay = restart_delay_;; delay = supervisor::next_restart_delay(delay)) {
    if (state.stopping()) return;
    if (!platform::AsyncRuntime::sleep_for(delay, stop)) return;
    if (state.stopping() || !state.is_latest_start(start_)) return;
    const auto error = supervisor::spawn_once(app_, work_dir_, supervisor::next_restart_delay(delay));
    if (!error) return;  // the new child has a pump of its own
    if (state.stopping()) return;
    std::fprintf(stderr, "veltraxon-desktop: sidecar restart failed: %s\n", error->c_str());
    // No gateway runs until the next attempt, which sets "starting" again.
    supervisor::set_status(app_, status::ConnectionStatus::Exited);
  }
}

}  // namespace veltraxon_desktop_lib::sidecar
