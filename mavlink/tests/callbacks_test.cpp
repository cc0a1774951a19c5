// The callback contract: one at a time, never lost, unsubscribe waits for a running callback
// unless it is made from one.
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "callback_executor.h"
#include "subscription_list.h"

namespace {

using namespace std::chrono_literals;
using veltraxon::mav::detail::CallbackExecutor;
using veltraxon::mav::detail::SubscriptionList;

// Polls each millisecond and reads the flag once more at the end, so a timeout comes back as false
// and the test does not hang.
bool wait_until(const std::atomic<bool>& flag, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return flag.load();
}

TEST(Callbacks, UnsubscribeWaitsForTheRunningCallback)
{
    auto executor = CallbackExecutor::create();
    SubscriptionList<int> list(executor);
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    const auto id = list.subscribe([&](int) {
        entered = true;
        wait_until(release);
        finished = true;
    });
    list.notify(1);
    ASSERT_TRUE(wait_until(entered));

    std::atomic<bool> unsubscribed{false};
    std::thread other([&] {
        list.unsubscribe(id);
        unsubscribed = true;
        // finished is set by the callback's last statement, so finding it true here shows that
        // unsubscribe() returned after the callback's work was done.
        EXPECT_TRUE(finished.load());
    });
    // Gives the other thread time to reach unsubscribe(). The callback is still held by release,
    // so unsubscribed has to stay false.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(unsubscribed.load());
    release = true;
    other.join();
    EXPECT_TRUE(unsubscribed.load());
    executor->stop();
}

TEST(Callbacks, UnsubscribeFromACallbackDoesNotWaitAndStopsLaterCalls)
{
    auto executor = CallbackExecutor::create();
    SubscriptionList<int> list(executor);
    std::atomic<int> calls{0};
    // Captured by reference and assigned before the first notify(), so the callback reads the
    // finished id.
    std::uint64_t id = 0;
    id = list.subscribe([&](int) {
        ++calls;
        list.unsubscribe(id);
    });
    list.notify(1);
    list.notify(2);  // queued before the unsubscribe ran: must be skipped
    executor->stop();
    EXPECT_EQ(calls.load(), 1);
}

TEST(Callbacks, RunOneAtATimeInOrderAndSurviveExceptions)
{
    auto executor = CallbackExecutor::create();
    SubscriptionList<int> a(executor);
    SubscriptionList<int> b(executor);
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::vector<int> seen_a;
    std::vector<int> seen_b;
    auto body = [&](std::vector<int>& seen, int value) {
        // exchange() returns the previous value, so true means another callback is still in the
        // body. Both lists share this flag and one executor, which makes an overlap between the
        // lists count as well.
        if (inside.exchange(true)) {
            ++overlaps;
        }
        seen.push_back(value);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside = false;
        // The values 0, 10 and so on up to 190 throw, 20 in each list. They are recorded and
        // inside is cleared first, so a throw neither loses a value nor looks like an overlap to
        // the next call.
        if (value % 10 == 0) {
            throw std::runtime_error("a callback that throws");
        }
    };
    a.subscribe([&](int v) { body(seen_a, v); });
    b.subscribe([&](int v) { body(seen_b, v); });
    std::thread ta([&] {
        for (int i = 0; i < 200; ++i) {
            a.notify(i);
        }
    });
    std::thread tb([&] {
        for (int i = 0; i < 200; ++i) {
            b.notify(i);
        }
    });
    ta.join();
    tb.join();
    executor->stop();  // runs everything still queued
    EXPECT_EQ(overlaps.load(), 0);
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(seen_a, expected);
    EXPECT_EQ(seen_b, expected);
}

TEST(Callbacks, PostedAfterStopStillRun)
{
    auto executor = CallbackExecutor::create();
    executor->stop();
    bool ran = false;
    // ran is a plain bool read straight after post(), so the task must have run by the time post()
    // returns on a stopped executor.
    executor->post([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
