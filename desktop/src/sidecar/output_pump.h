#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "platform/child_events.h"
#include "sidecar/status.h"

namespace veltraxon_desktop_lib {
class AppHandle;
}

namespace veltraxon_desktop_lib::sidecar {

// Follows one gateway child: appends each output line to gateway.log, derives the status from it,
// and when the child ends sets "exited" and, unless a stop was requested or a newer gateway has
// been started meanwhile, starts the gateway again after the restart delay. A restart that cannot
// start says so on standard error, sets "exited" and is tried again after the next delay.
class OutputPump {
 public:
  OutputPump(AppHandle& app, platform::ChildEvents events, std::filesystem::path work_dir,
             std::chrono::milliseconds restart_delay, std::uint64_t start);

  void run(std::stop_token stop);

 private:
  void handle_line(const std::string& bytes);
  void handle_end(std::stop_token stop);

  AppHandle& app_;
  platform::ChildEvents events_;
  status::OutputStatus status_;
  std::filesystem::path work_dir_;
  std::chrono::milliseconds restart_delay_;
  std::uint64_t start_;
};

}  // namespace veltraxon_desktop_lib::sidecar
