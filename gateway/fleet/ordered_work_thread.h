#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace veltraxon::gateway {

// Runs the tasks handed to it one at a time, in the order they were handed, on a named thread of
// its own: whoever hands one (a ward's strand, which also runs every other ward's timers) never
// waits for what the task waits for (the disk). A task that throws is logged and the next one runs.
//
// The destructor runs what is still queued, then ends the thread; a task handed after that runs on
// the caller's thread, so none is lost.
class OrderedWorkThread {
 public:
  explicit OrderedWorkThread(std::string thread_name);
  ~OrderedWorkThread();

  OrderedWorkThread(const OrderedWorkThread&) = delete;
  OrderedWorkThread& operator=(const OrderedWorkThread&) = delete;

  void post(std::function<void()> task);

 private:
  void run(const std::stop_token& stop);
  void run_guarded(const std::function<void()>& task) const;

  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable_any signal_;
  std::deque<std::function<void()>> tasks_;
  bool ended_ = false;
  std::jthread thread_;  // last: it uses everything above
};

}  // namespace veltraxon::gateway
