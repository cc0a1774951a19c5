#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "relay/asio.h"

namespace veltraxon_desktop_lib::strelix {

// The event loop of one relay client: an io_context and the one thread that runs it. Every
// coroutine of the client runs on this thread, so the client's shared state needs no locks.
//
// The thread runs while someone holds a Lease or while the client's tasks have work; then it ends
// on its own. A connection that outlives the client's handle (the relay keeps it open after the
// handle is dropped) keeps the thread, and the thread keeps this object, until the connection ends.
class IoThread {
 public:
  using Lease = asio::executor_work_guard<asio::io_context::executor_type>;

  // Starts the thread; the lease keeps it running until released.
  static std::pair<std::shared_ptr<IoThread>, Lease> start();

  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  // Waits for the thread, or lets it go when the thread itself drops the last owner.
  ~IoThread();

  asio::io_context& context() noexcept { return io_; }
  bool on_this_thread() const noexcept { return std::this_thread::get_id() == thread_id_.load(); }

  // Waits until the thread has run out of work (every lease released, every task ended), at most
  // until `deadline`; true when it has.
  bool wait_finished(std::chrono::steady_clock::time_point deadline);

 private:
  IoThread() = default;

  asio::io_context io_{1};
  std::atomic<std::thread::id> thread_id_{};
  std::mutex finished_mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
  std::jthread thread_;
};

}  // namespace veltraxon_desktop_lib::strelix
