#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/child_command.h"

namespace veltraxon_desktop_lib::platform {

// Starts child processes on a thread of its own that lives as long as this object. A child is
// killed by the kernel when the thread that started it ends; started here, it ends with the
// launcher's owner (the program) and not with whichever short-lived task asked for it.
class ChildLauncher {
 public:
  ChildLauncher();
  // Ends the thread: every child it started and that still runs is killed.
  ~ChildLauncher();
  ChildLauncher(const ChildLauncher&) = delete;
  ChildLauncher& operator=(const ChildLauncher&) = delete;

  // Starts `command` on the launcher's thread and waits for the outcome, as ChildCommand::spawn.
  // Once the launcher is being destroyed: "the program is shutting down".
  Result<SpawnedChild> spawn(const ChildCommand& command);

 private:
  struct Job {
    const ChildCommand* command;
    std::promise<Result<SpawnedChild>> outcome;
  };

  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<Job*> jobs_;
  bool closed_ = false;
  // Last: it uses everything above.
  std::jthread thread_;
};

}  // namespace veltraxon_desktop_lib::platform
