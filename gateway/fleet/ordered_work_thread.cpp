/*
 * Queues tasks under a mutex for one thread that takes them from the front and runs them unlocked,
 * until a stop is requested and the queue is empty.
 */
#include "ordered_work_thread.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "log_text.h"

namespace veltraxon::gateway {

OrderedWorkThread::OrderedWorkThread(std::string thread_name)
    : thread_name_(std::move(thread_name)), thread_([this](std::stop_token stop) {
        name_this_thread(thread_name_);
        run(stop);
      }) {}

OrderedWorkThread::~OrderedWorkThread() {
  // The stop request also wakes a thread waiting on the signal; the join then lasts until the
  // queue is drained.
  thread_.request_stop();
  thread_.join();
}

void OrderedWorkThread::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    if (!ended_) {
      tasks_.push_back(std::move(task));
      // A moved-from function has an unspecified state; null marks it as queued for the test
      // below.
      task = nullptr;
    }
  }
  if (task) {
    run_guarded(task);  // the thread has ended
    return;
  }
  signal_.notify_one();
}

void OrderedWorkThread::run(const std::stop_token& stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // After a stop request this no longer blocks, so queued tasks still come out one by one.
      signal_.wait(lock, stop, [this] { return !tasks_.empty(); });
      if (tasks_.empty()) {
        // Set under the lock that saw the queue empty, so no post can slip a task in between.
        ended_ = true;  // asked to stop, and everything queued has run
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    run_guarded(task);
  }
}

void OrderedWorkThread::run_guarded(const std::function<void()>& task) const {
  try {
    task();
  } catch (const std::exception& error) {
    spdlog::error("{}: a task failed: {}", thread_name_, log_text(error.what()));
  } catch (...) {
    spdlog::error("{}: a task failed", thread_name_);
  }
}

}  // namespace veltraxon::gateway
