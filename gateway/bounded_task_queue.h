#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace veltraxon::gateway {

// A worker pool for the HTTP server whose queue of accepted connections is bounded: when it is full,
// enqueue waits for room, so the accept loop stops taking connections (they wait in the kernel's
// backlog) instead of piling up sockets and memory without limit.
class BoundedTaskQueue final : public httplib::TaskQueue {
 public:
  BoundedTaskQueue(std::size_t workers, std::size_t max_queued, std::string name);
  ~BoundedTaskQueue() override;

  BoundedTaskQueue(const BoundedTaskQueue&) = delete;
  BoundedTaskQueue& operator=(const BoundedTaskQueue&) = delete;

  void enqueue(std::function<void()> task) override;
  // Runs what is queued, then ends and joins the workers. Called once by the HTTP server.
  void shutdown() override;

 private:
  void work();

  const std::size_t max_queued_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable has_task_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool shutting_down_ = false;               // guarded by mutex_
  std::vector<std::jthread> workers_;
};

}  // namespace veltraxon::gateway
