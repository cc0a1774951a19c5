#include "platform/async_runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>

namespace veltraxon_desktop_lib::platform {

AsyncRuntime::~AsyncRuntime() { shutdown(); }

bool AsyncRuntime::spawn(Task task) {
  std::vector<Running> finished;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Reap the tasks that have ended so the list does not grow with every restart.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([task = std::move(task), done](std::stop_token stop) {
      try {
        task(stop);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "veltraxon-desktop: background task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "veltraxon-desktop: background task failed\n");
      }
      done->store(true);
    });
    tasks_.push_back(Running{std::move(thread), std::move(done)});
  }
  // `finished` joins here, outside the lock; those threads have already left their task.
  return true;
}

void AsyncRuntime::shutdown() {
  std::vector<Running> tasks;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.request_stop();
  // Destroying the vector joins every thread.
}

bool AsyncRuntime::sleep_for(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

}  // namespace veltraxon_desktop_lib::platform
