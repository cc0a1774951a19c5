#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/thread_name.h"

namespace veltraxon::gateway {

// Destroys objects whose teardown may wait (a ward's executor gives an action under way a moment to
// be answered, and its link is released in the library) on a thread of its own, whichever thread
// lets go of them last: the publishing loop, a client's request or the ward pool never waits for
// it.
//
// adopt() hands out shared ownership whose last release queues the object here. The destructor
// destroys what is still queued and ends the thread. Everything adopted must be released before
// this object is destroyed.
template <typename T>
class TeardownThread {
 public:
  explicit TeardownThread(const char* thread_name = "teardown")
      : thread_([this, thread_name](std::stop_token stop) {
          name_this_thread(thread_name);
          run(stop);
        }) {}

  ~TeardownThread() {
    thread_.request_stop();
    thread_.join();
  }

  TeardownThread(const TeardownThread&) = delete;
  TeardownThread& operator=(const TeardownThread&) = delete;

  std::shared_ptr<T> adopt(std::unique_ptr<T> object) {
    return std::shared_ptr<T>(object.release(), [this](T* released) { retire(released); });
  }

 private:
  void retire(T* released) {
    std::unique_ptr<T> owned(released);
    {
      const std::lock_guard lock(mutex_);
      if (!ended_) {
        retired_.push_back(std::move(owned));
      }
    }
    signal_.notify_all();
    // Still owned only when the thread has ended (released during the destructor): destroyed here.
  }

  void run(const std::stop_token& stop) {
    for (;;) {
      std::vector<std::unique_ptr<T>> batch;
      {
        std::unique_lock lock(mutex_);
        signal_.wait(lock, stop, [this] { return !retired_.empty(); });
        batch.swap(retired_);
        if (batch.empty() && stop.stop_requested()) {
          ended_ = true;
          return;
        }
      }
      batch.clear();  // the teardown, without the lock
    }
  }

  std::mutex mutex_;
  std::condition_variable_any signal_;
  std::vector<std::unique_ptr<T>> retired_;
  bool ended_ = false;
  std::jthread thread_;  // last: it uses everything above
};

}  // namespace veltraxon::gateway
