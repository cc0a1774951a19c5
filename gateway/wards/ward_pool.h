#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "boost_quiet/asio.h"

#include "io_threads.h"

namespace veltraxon::gateway {

// The few named threads that run the work of every ward. Each ward's link keeper, command
// executor and mission worker are state machines on the ward's strand of this pool, so the number
// of threads does not grow with the number of wards. Nothing run here waits for a vehicle: every
// wait is a timer or a library completion posted to the strand.
class WardPool {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Strand = boost::asio::strand<Executor>;

  // Two to four threads, as the machine has cores.
  static std::size_t default_thread_count();

  explicit WardPool(std::size_t threads = default_thread_count());
  // Ends the threads; work not run by then is dropped. Whatever was made on the pool must be gone
  // (or ended) before this runs.
  ~WardPool();

  WardPool(const WardPool&) = delete;
  WardPool& operator=(const WardPool&) = delete;

  // A strand: its work runs one piece at a time, in the order posted, on any of the threads.
  Strand make_strand();
  std::size_t thread_count() const { return threads_.count(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<Executor> work_;
  IoThreads threads_;  // last: started once everything above exists
};

// Lets work promised to an object (a strand's work, a timer, a library completion) reach it only
// while the object exists. Every call runs under the lifeline's lock: the calls of one object never
// overlap, end() waits for the one under way, and none runs after it. A call may enter the
// lifeline again on its own thread (an observer that queues a command from an acknowledgement).
// The calls are short: nothing run under a lifeline waits for a vehicle.
//
// The lifeline holds the object's strand, and end() lets go of it: what is handed out (a library
// completion, a subscription) holds the lifeline alone, so whatever keeps it, for however long,
// keeps no strand past its pool. Posting work for the object from a library thread takes a lock of
// its own, held only while the work is handed to the pool: a call that waits for the library's
// callback thread (an unsubscribe) never waits for a callback that is itself waiting to post.
class Lifeline {
 public:
  explicit Lifeline(WardPool::Strand strand) : strand_(std::move(strand)) {}

  // True when fn ran; false once the owner has ended.
  template <typename Fn>
  bool run(Fn&& fn) {
    const std::lock_guard lock(mutex_);
    if (!alive_) {
      return false;
    }
    std::forward<Fn>(fn)();
    return true;
  }

  // Runs post(strand) (which hands work to the pool and nothing else) unless the owner has ended.
  template <typename Fn>
  bool posting(Fn&& post) {
    const std::lock_guard lock(post_mutex_);
    if (!strand_) {
      return false;
    }
    std::forward<Fn>(post)(*strand_);
    return true;
  }

  void end() {
    const std::lock_guard lock(mutex_);
    alive_ = false;
    const std::lock_guard posting_lock(post_mutex_);
    strand_.reset();
  }

 private:
  std::recursive_mutex mutex_;
  bool alive_ = true;
  std::mutex post_mutex_;
  std::optional<WardPool::Strand> strand_;  // until end()
};

// Runs fn later on the lifeline's strand under the lifeline (nothing once the owner has ended).
template <typename Fn>
void post_on(const std::shared_ptr<Lifeline>& life, Fn fn) {
  life->posting([&](const WardPool::Strand& strand) {
    boost::asio::post(strand, [life, fn = std::move(fn)]() mutable { life->run(fn); });
  });
}

// A callable for a library completion or a subscription: from whatever thread calls it, fn runs
// later on the lifeline's strand under the lifeline, with the arguments it was called with
// (copied). It holds the lifeline and fn, never the strand; nothing is posted once the owner has
// ended.
template <typename Fn>
auto on_strand(const std::shared_ptr<Lifeline>& life, Fn fn) {
  return [life, fn = std::move(fn)](auto... args) {
    post_on(life, [fn, args...]() mutable { fn(args...); });
  };
}

}  // namespace veltraxon::gateway
