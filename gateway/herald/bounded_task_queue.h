#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace veltraxon::gateway {

// Sizes of a BoundedTaskQueue.
struct TaskQueueLimits {
  std::size_t min_workers = 8;
  // Workers are added while every one is busy, up to this many: a slow peer holds one worker, and
  // the others keep serving.
  std::size_t max_workers = 8;
  // Accepted connections waiting for a worker; when full, enqueue waits for room, so the accept
  // loop stops taking connections (they wait in the kernel's backlog) instead of piling up sockets
  // and memory without limit.
  std::size_t max_queued = 256;
  // A worker beyond min_workers that has had nothing to do for this long ends.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(30)};
};

// A worker pool for the HTTP server with a bounded queue and a bounded, growing set of workers.
class BoundedTaskQueue final : public httplib::TaskQueue {
 public:
  BoundedTaskQueue(TaskQueueLimits limits, std::string name);
  ~BoundedTaskQueue() override;

  BoundedTaskQueue(const BoundedTaskQueue&) = delete;
  BoundedTaskQueue& operator=(const BoundedTaskQueue&) = delete;

  void enqueue(std::function<void()> task) override;
  // Runs what is queued, then ends and joins the workers. Called once by the HTTP server.
  void shutdown() override;

  std::size_t worker_count() const;

 private:
  void add_worker();  // with mutex_ held
  void work(std::uint64_t id);
  void join_retired();

  const TaskQueueLimits limits_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable has_task_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool shutting_down_ = false;               // guarded by mutex_
  std::size_t idle_workers_ = 0;             // guarded by mutex_
  std::uint64_t next_worker_id_ = 0;         // guarded by mutex_
  std::map<std::uint64_t, std::jthread> workers_;  // guarded by mutex_
  std::vector<std::jthread> retired_;        // ended workers not yet joined; guarded by mutex_
};

}  // namespace veltraxon::gateway
