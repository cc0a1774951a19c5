#include "bounded_task_queue.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

BoundedTaskQueue::BoundedTaskQueue(std::size_t workers, std::size_t max_queued, std::string name)
    : max_queued_(max_queued == 0 ? 1 : max_queued), name_(std::move(name)) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

BoundedTaskQueue::~BoundedTaskQueue() { shutdown(); }

void BoundedTaskQueue::enqueue(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // Every task owns an accepted socket that only the task closes, so nothing is ever dropped.
  has_room_.wait(lock, [this] { return tasks_.size() < max_queued_ || shutting_down_; });
  tasks_.push_back(std::move(task));
  lock.unlock();
  has_task_.notify_one();
}

void BoundedTaskQueue::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    if (shutting_down_ && workers_.empty()) {
      return;
    }
    shutting_down_ = true;
  }
  has_task_.notify_all();
  has_room_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  workers_.clear();
}

void BoundedTaskQueue::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      has_task_.wait(lock, [this] { return !tasks_.empty() || shutting_down_; });
      if (tasks_.empty()) {
        return;  // shutting down with nothing left
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    has_room_.notify_one();
    try {
      task();
    } catch (const std::exception& error) {
      spdlog::error("{} worker: unexpected exception: {}", name_, error.what());
    } catch (...) {
      spdlog::error("{} worker: unexpected exception", name_);
    }
  }
}

}  // namespace veltraxon::gateway
