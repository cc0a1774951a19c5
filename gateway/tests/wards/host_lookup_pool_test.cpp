// The shared host look-up threads: answers reach their askers, a hanging resolver holds no more
// than the pool's threads and a bounded queue, and stopping never waits for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hanging_resolver.h"
#include "wait_for.h"
#include "wards/host_lookup_pool.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::HangingResolver;
using test_rig::wait_for;

TEST(HostLookupPool, AnswersReachTheirAskers) {
  const HostLookupPool::Resolve resolve = [](const std::string& host) -> HostAnswer {
    if (host == "throws") throw std::runtime_error("resolver broke");
    if (host == "empty") return {};
    if (host == "unknown") return {"", "Name or service not known"};
    return {"192.0.2." + std::to_string(host.size()), ""};
  };
  struct Case {
    std::string host;
    std::string address;
    std::string error;
  };
  HostLookupPool pool(2, 16, resolve);
  for (const auto& [host, address, error] :
       {Case{"gcs.example", "192.0.2.11", ""}, Case{"unknown", "", "Name or service not known"},
        Case{"empty", "", "no address"}, Case{"throws", "", "the look-up failed: resolver broke"}}) {
    SCOPED_TRACE(host);
    const auto told = std::make_shared<std::atomic<int>>(0);
    const auto lookup = pool.look_up(host, [told] { ++*told; });
    ASSERT_TRUE(wait_for([&] { return *told > 0; }));
    const auto answer = lookup->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->address, address);
    EXPECT_EQ(answer->error, error);
    EXPECT_EQ(*told, 1);
  }
}

// While every thread hangs in the resolver, look-ups wait up to the bound and are refused at once
// past it; a cancelled one leaves its place and is never resolved; once the resolver answers,
// every look-up that waited is answered and told.
TEST(HostLookupPool, BoundsThreadsAndWaitingLookUpsWhileTheResolverHangs) {
  constexpr std::size_t kThreads = 2;
  constexpr std::size_t kWaiting = 3;
  const auto resolver = std::make_shared<HangingResolver>();
  HostLookupPool pool(kThreads, kWaiting, HangingResolver::make(resolver));
  const auto told = std::make_shared<std::atomic<int>>(0);
  const auto notice = [told] { ++*told; };

  std::vector<std::shared_ptr<HostLookup>> accepted;
  for (std::size_t i = 0; i < kThreads; ++i) {
    accepted.push_back(pool.look_up("stuck" + std::to_string(i), notice));
  }
  ASSERT_TRUE(wait_for([&] { return resolver->now_inside() == static_cast<int>(kThreads); }));
  for (std::size_t i = 0; i < kWaiting; ++i) {
    accepted.push_back(pool.look_up("waiting" + std::to_string(i), notice));
  }
  for (int i = 0; i < 200; ++i) {
    const auto refused = pool.look_up("crowd" + std::to_string(i), notice);
    const auto answer = refused->answer();
    ASSERT_TRUE(answer) << "refused at once";
    EXPECT_EQ(answer->error, "too many host look-ups waiting (3)");
  }
  for (const auto& lookup : accepted) {
    EXPECT_FALSE(lookup->answer());
  }

  // A cancelled look-up makes room for another.
  pool.cancel(accepted.back());
  accepted.pop_back();
  accepted.push_back(pool.look_up("late", notice));
  EXPECT_FALSE(accepted.back()->answer());

  resolver->open();
  ASSERT_TRUE(wait_for([&] { return *told == static_cast<int>(accepted.size()); }));
  for (const auto& lookup : accepted) {
    SCOPED_TRACE(lookup->host());
    const auto answer = lookup->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->address, "127.0.0.1");
  }
  const std::lock_guard lock(resolver->mutex);
  EXPECT_EQ(resolver->most_inside, static_cast<int>(kThreads));
  EXPECT_EQ(std::count(resolver->asked.begin(), resolver->asked.end(), "waiting2"), 0) << "cancelled";
  EXPECT_EQ(std::count_if(resolver->asked.begin(), resolver->asked.end(),
                          [](const std::string& host) { return host.starts_with("crowd"); }),
            0);
}

// Stopping never waits for a resolver that hangs: what waits is refused, nothing is told, and the
// stuck threads end later on state of their own (the sanitizers watch them touch nothing freed).
TEST(HostLookupPool, StopsWithoutWaitingForAHangingResolver) {
  const auto resolver = std::make_shared<HangingResolver>();
  const std::weak_ptr<HangingResolver> held_by_threads = resolver;
  const auto told = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<HostLookup> waiting;
  {
    auto pool = std::make_unique<HostLookupPool>(2, 8, HangingResolver::make(resolver));
    pool->look_up("stuck0", [told] { ++*told; });
    pool->look_up("stuck1", [told] { ++*told; });
    ASSERT_TRUE(wait_for([&] { return resolver->now_inside() == 2; }));
    waiting = pool->look_up("waiting", [told] { ++*told; });

    auto stopped = std::async(std::launch::async, [&pool] { pool->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop waited for the resolver";
    const auto after_stop = pool->look_up("after", [told] { ++*told; })->answer();
    ASSERT_TRUE(after_stop);
    EXPECT_EQ(after_stop->error, "host look-ups have stopped");
    auto destroyed = std::async(std::launch::async, [&pool] { pool.reset(); });
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  }
  const auto answer = waiting->answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, "host look-ups have stopped");
  EXPECT_EQ(resolver->now_inside(), 2) << "still stuck after the pool is gone";

  resolver->open();
  EXPECT_TRUE(wait_for([&] { return resolver->now_inside() == 0; }));
  // The threads let go of their state as they end.
  EXPECT_TRUE(wait_for([&] { return held_by_threads.use_count() == 1; }));
  EXPECT_EQ(*told, 0);
}

}  // namespace
}  // namespace veltraxon::gateway
