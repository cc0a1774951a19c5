#include "bounded_task_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

BoundedTaskQueue::BoundedTaskQueue(TaskQueueLimits limits, std::string name)
    : limits_{std::max<std::size_t>(limits.min_workers, 1),
              std::max(limits.max_workers, std::max<std::size_t>(limits.min_workers, 1)),
              std::max<std::size_t>(limits.max_queued, 1), limits.idle_limit},
      name_(std::move(name)) {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < limits_.min_workers; ++i) {
    add_worker();
  }
}

BoundedTaskQueue::~BoundedTaskQueue() { shutdown(); }

void BoundedTaskQueue::add_worker() {
  const std::uint64_t id = next_worker_id_++;
  workers_.emplace(id, std::jthread([this, id] { work(id); }));
}

void BoundedTaskQueue::enqueue(std::function<void()> task) {
  join_retired();
  std::unique_lock lock(mutex_);
  // Every task owns an accepted socket that only the task closes, so nothing is ever dropped.
  has_room_.wait(lock, [this] { return tasks_.size() < limits_.max_queued || shutting_down_; });
  tasks_.push_back(std::move(task));
  if (idle_workers_ < tasks_.size() && workers_.size() < limits_.max_workers && !shutting_down_) {
    try {
      add_worker();
    } catch (const std::exception& error) {
      // The workers there are will get to it.
      spdlog::error("{} worker pool could not grow: {}", name_, error.what());
    }
  }
  lock.unlock();
  has_task_.notify_one();
}

std::size_t BoundedTaskQueue::worker_count() const {
  const std::lock_guard lock(mutex_);
  return workers_.size();
}

void BoundedTaskQueue::join_retired() {
  std::vector<std::jthread> retired;
  {
    const std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  // Each of these has left its loop; joined here, outside the lock.
}

void BoundedTaskQueue::shutdown() {
  std::map<std::uint64_t, std::jthread> workers;
  {
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
  }
  has_task_.notify_all();
  has_room_.notify_all();
  // Workers leave the map as they end; wait until the last one has.
  for (;;) {
    std::map<std::uint64_t, std::jthread> running;
    {
      const std::lock_guard lock(mutex_);
      running.swap(workers_);
    }
    if (running.empty()) {
      break;
    }
    running.clear();  // joins them
  }
  join_retired();
}

void BoundedTaskQueue::work(std::uint64_t id) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_workers_;
      const bool woken = has_task_.wait_for(lock, limits_.idle_limit, [this] {
        return !tasks_.empty() || shutting_down_;
      });
      --idle_workers_;
      if (tasks_.empty()) {
        if (shutting_down_) {
          return;  // nothing left
        }
        if (!woken && workers_.size() > limits_.min_workers) {
          // Idle beyond the base size: this thread ends, and is joined by the next enqueue.
          const auto self = workers_.find(id);
          if (self != workers_.end()) {
            retired_.push_back(std::move(self->second));
            workers_.erase(self);
            return;
          }
        }
        continue;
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
