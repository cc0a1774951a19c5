#include "herald/bounded_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using test_rig::wait_for;

// Tasks that hold their worker until released, as a slow peer's connection does.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++waiting_;
      opened_.wait(lock, [this] { return open_; });
      --waiting_;
      ++done_;
    };
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  int waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }
  int done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int waiting_ = 0;
  int done_ = 0;
};

TEST(BoundedTaskQueue, GrowsWhileEveryWorkerIsHeldAndShrinksBackWhenIdle) {
  Gate gate;
  BoundedTaskQueue queue({.min_workers = 2, .max_workers = 6, .max_queued = 4,
                          .idle_limit = std::chrono::milliseconds(50)},
                         "test");
  EXPECT_EQ(queue.worker_count(), 2U);
  for (int i = 0; i < 6; ++i) {
    queue.enqueue(gate.task());
  }
  // Six held tasks run side by side: the pool grew to its maximum, and no further.
  ASSERT_TRUE(wait_for([&] { return gate.waiting() == 6; }));
  EXPECT_EQ(queue.worker_count(), 6U);

  // A seventh waits in the queue until a worker is free.
  std::atomic<bool> ran{false};
  queue.enqueue([&] { ran = true; });
  EXPECT_EQ(queue.worker_count(), 6U);
  EXPECT_FALSE(ran);
  gate.open();
  ASSERT_TRUE(wait_for([&] { return ran.load(); }));
  ASSERT_TRUE(wait_for([&] { return queue.worker_count() == 2U; }));
  EXPECT_EQ(gate.done(), 6);
}

TEST(BoundedTaskQueue, ShutdownRunsWhatIsQueuedThenEnds) {
  std::atomic<int> ran{0};
  {
    BoundedTaskQueue queue({.min_workers = 1, .max_workers = 1, .max_queued = 8}, "test");
    for (int i = 0; i < 8; ++i) {
      queue.enqueue([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    }
    queue.shutdown();
    EXPECT_EQ(ran.load(), 8);
  }
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace veltraxon::gateway
