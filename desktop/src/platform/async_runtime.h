#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace veltraxon_desktop_lib::platform {

// Runs the program's background tasks (the page command activate, the gateway's output pumps),
// each on a joinable thread of its own that honours a stop token. Destroying the runtime asks
// every task to stop and waits for all of them.
class AsyncRuntime {
 public:
  using Task = std::function<void(std::stop_token)>;

  AsyncRuntime() = default;
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  // Starts `task`; false once the runtime is shutting down (the task is not run). An exception
  // that escapes the task is reported on standard error and ends only that task.
  bool spawn(Task task);

  // Asks every task to stop and waits for them; later spawns are refused.
  void shutdown();

  // Waits `delay` unless `stop` is requested first; true when the whole delay passed.
  static bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop);

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mutex_;
  std::vector<Running> tasks_;
  bool closed_ = false;
};

}  // namespace veltraxon_desktop_lib::platform
