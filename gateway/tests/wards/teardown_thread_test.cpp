// Objects whose teardown waits are destroyed on the teardown thread, never on the thread that lets
// go of them last, and none is lost when the teardown thread itself goes.
#include "wards/teardown_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;

// Its destructor records its thread and then waits until it is let through.
struct SlowTeardown {
  SlowTeardown(std::promise<std::thread::id>& destroyed_on, std::shared_future<void> let_through)
      : destroyed_on_(destroyed_on), let_through_(std::move(let_through)) {}
  ~SlowTeardown() {
    destroyed_on_.set_value(std::this_thread::get_id());
    let_through_.wait();
  }
  std::promise<std::thread::id>& destroyed_on_;
  std::shared_future<void> let_through_;
};

TEST(TeardownThread, TheLastHolderNeverWaitsForTheTeardown) {
  TeardownThread<SlowTeardown> teardown;
  std::promise<void> let_through;
  std::promise<std::thread::id> destroyed_on;
  auto object = teardown.adopt(std::make_unique<SlowTeardown>(destroyed_on, let_through.get_future().share()));
  auto copy = object;

  std::promise<std::thread::id> released_on;
  std::jthread holder([&, held = std::move(copy)]() mutable {
    held.reset();  // not the last
    released_on.set_value(std::this_thread::get_id());
  });
  holder.join();
  object.reset();  // the last: returns although the teardown is still waiting
  auto destroyed = destroyed_on.get_future();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  const auto teardown_thread = destroyed.get();
  EXPECT_NE(teardown_thread, std::this_thread::get_id());
  EXPECT_NE(teardown_thread, released_on.get_future().get());
  let_through.set_value();
}

// Released just before the teardown thread goes: still destroyed, on that thread.
TEST(TeardownThread, DestroysWhatIsLeftWhenItGoes) {
  std::promise<void> let_through;
  let_through.set_value();
  const auto through = let_through.get_future().share();
  std::vector<std::promise<std::thread::id>> destroyed(20);
  {
    TeardownThread<SlowTeardown> teardown;
    for (auto& each : destroyed) teardown.adopt(std::make_unique<SlowTeardown>(each, through)).reset();
  }
  for (auto& each : destroyed) {
    ASSERT_EQ(each.get_future().wait_for(0s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace veltraxon::gateway
