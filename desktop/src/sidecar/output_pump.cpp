#include "sidecar/output_pump.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app_handle.h"
#include "platform/async_runtime.h"
#include "platform/utf8.h"
#include "sidecar/status.h"
#include "sidecar/supervisor.h"
#include "state.h"

namespace veltraxon_desktop_lib::sidecar {

OutputPump::OutputPump(AppHandle& app, platform::ChildEvents events, platform::UniqueFd log,
                       std::filesystem::path work_dir, std::chrono::milliseconds restart_delay, std::uint64_t start)
    : app_(app),
      events_(std::move(events)),
      log_(std::move(log)),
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
  std::string text = platform::utf8_lossy(bytes);
  if (log_.valid()) {
    // One write per line, so lines of concurrent writers never interleave; a failed write is ignored.
    std::string record = text + "\n";
    std::string_view rest = record;
    while (!rest.empty()) {
      const ssize_t n = ::write(log_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (const auto status = status::from_log_line(text)) supervisor::set_status(app_, *status);
}

void OutputPump::handle_end(std::stop_token stop) {
  auto& state = app_.state();
  // A child replaced by a newer start reports nothing: the status belongs to the newer one.
  if (!state.release_child(start_)) return;
  supervisor::set_status(app_, status::ConnectionStatus::Exited);
  if (state.stopping()) return;
  if (!platform::AsyncRuntime::sleep_for(restart_delay_, stop)) return;
  if (state.stopping() || !state.is_latest_start(start_)) return;
  if (const auto error =
          supervisor::spawn_once(app_, work_dir_, supervisor::next_restart_delay(restart_delay_))) {
    std::fprintf(stderr, "veltraxon-desktop: sidecar restart failed: %s\n", error->c_str());
  }
}

}  // namespace veltraxon_desktop_lib::sidecar
