/*
 * Passes spawn requests from calling threads to one long-lived thread and returns each outcome
 * through a promise. A Job lives on its caller's stack and the queue holds only its address, so
 * spawn() must stay blocked until run() has answered. mutex_ guards both the queue and closed_;
 * setting closed_ and emptying the queue under one lock leaves no job without an answer.
 */
#include "platform/child_launcher.h"

#include "common/thread_name.h"

namespace veltraxon_desktop_lib::platform {

namespace {
Result<SpawnedChild> shutting_down() { return Result<SpawnedChild>::failure("the program is shutting down"); }
}  // namespace

ChildLauncher::ChildLauncher() : thread_([this](std::stop_token stop) { run(stop); }) {}

ChildLauncher::~ChildLauncher() {
  thread_.request_stop();
  thread_.join();
}

Result<SpawnedChild> ChildLauncher::spawn(const ChildCommand& command) {
  Job job{&command, {}};
  auto outcome = job.outcome.get_future();
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return shutting_down();
    jobs_.push_back(&job);
  }
  queued_.notify_one();
  return outcome.get();
}

void ChildLauncher::run(std::stop_token stop) {
  veltraxon::name_this_thread("vx-launcher");
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, stop, [this] { return !jobs_.empty(); });
    if (stop.stop_requested()) break;
    Job* job = jobs_.front();
    jobs_.pop_front();
    // Released while the child starts, so that other callers can queue meanwhile.
    lock.unlock();
    try {
      job->outcome.set_value(job->command->spawn());
    } catch (const std::exception& error) {
      job->outcome.set_value(Result<SpawnedChild>::failure(error.what()));
    }
    lock.lock();
  }
  // A child started now would be killed as this thread ends.
  closed_ = true;
  for (Job* job : jobs_) job->outcome.set_value(shutting_down());
  jobs_.clear();
}

}  // namespace veltraxon_desktop_lib::platform
