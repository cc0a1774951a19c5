// The shared event loop: timers run only once due and only as armed, a watched descriptor's
// handler never runs after unwatch() has returned, an owner that is gone is never called, and
// neither a timer nor a handler can keep the others from their turn.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "event_loop.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using veltraxon::mav::detail::Clock;
using veltraxon::mav::detail::EventLoop;
using Ready = EventLoop::Ready;
using veltraxon::mav::test::eventually;

// What a timer saw: the time of every call. Shared with the handler, which may still be returning
// when the test goes on.
struct Firings {
    // Guards at and told, since record() runs on the loop's thread while the test reads from its
    // own.
    std::mutex mutex;
    std::vector<Clock::time_point> at;
    std::promise<void> first;
    bool told{false};

    void record(Clock::time_point now)
    {
        std::lock_guard lock(mutex);
        at.push_back(now);
        // A promise can be fulfilled once and throws on a second attempt, so a timer that fires
        // repeatedly must skip this.
        if (!told) {
            told = true;
            first.set_value();
        }
    }
    bool wait_first(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return first_fired.wait_for(timeout) == std::future_status::ready;
    }
    // Has to stay below first: members are initialised in order of declaration, and this one takes
    // its future from it.
    std::future<void> first_fired = first.get_future();
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return at.size();
    }
};

struct Loop {
    std::shared_ptr<EventLoop> loop = EventLoop::create();
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    // Stops the loop before the members go. Locals declared after a Loop are destroyed before it,
    // so a handler that captures them by reference must have ended by then.
    ~Loop() { loop->stop(); }

    // The timer is not armed here; callers do that. With again set, the handler returns its next
    // deadline and keeps itself going, otherwise it returns nothing and rests until armed anew.
    EventLoop::Id timer(const std::shared_ptr<Firings>& firings, std::optional<Clock::duration> again = std::nullopt)
    {
        return loop->add_timer(owner, [firings, again](Clock::time_point now) -> std::optional<Clock::time_point> {
            firings->record(now);
            if (again) {
                return now + *again;
            }
            return std::nullopt;
        });
    }
    // Waits until everything armed before now has had its turn.
    void settle()
    {
        const auto marker = std::make_shared<Firings>();
        const auto id = timer(marker);
        loop->arm_at(id, Clock::now());
        // The result is not checked, so settle() returns after the five-second limit even if the
        // marker did not fire.
        marker->wait_first();
        loop->remove_timer(id);
    }
};

TEST(EventLoop, TimerRunsOnceWhenDueAndNotBefore)
{
    struct Case {
        const char* name;
        Clock::duration first;
        std::optional<Clock::duration> second;  // armed right after the first
        bool second_exact;                      // arm_at, else arm_before
        Clock::duration expected;               // from arming
        // Fired before this, from arming: where the case has a deadline that must not be used,
        // that one; else a bound that only a lost wake-up exceeds.
        Clock::duration before;
    };
    // In the fourth row, for example, 60 ms is armed and then 400 ms through arm_before. The
    // firing must fall from 60 ms up to, but not including, 400 ms; a later one would mean the
    // second deadline had replaced the first.
    const std::vector<Case> cases = {
        {"armed once", 80ms, std::nullopt, true, 80ms, 800ms},
        {"moved later by arm_at", 30ms, 120ms, true, 120ms, 800ms},
        {"moved earlier by arm_at", 800ms, 40ms, true, 40ms, 800ms},
        {"arm_before keeps the earlier deadline", 60ms, 400ms, false, 60ms, 400ms},
        {"arm_before brings it forward", 800ms, 50ms, false, 50ms, 800ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop l;
        const auto firings = std::make_shared<Firings>();
        const auto id = l.timer(firings);
        // Both deadlines and the expected window count from this one instant, so a delay between
        // the arm calls does not shift them.
        const auto armed = Clock::now();
        l.loop->arm_at(id, armed + c.first);
        if (c.second) {
            if (c.second_exact) {
                l.loop->arm_at(id, armed + *c.second);
            } else {
                l.loop->arm_before(id, armed + *c.second);
            }
        }
        ASSERT_TRUE(firings->wait_first());
        l.settle();
        // The end of the longest deadline of the case, so a second firing would have shown.
        std::this_thread::sleep_until(armed + std::max(c.first, c.second.value_or(0ms)) + 20ms);
        // By now a superseded deadline has passed as well. This turn gives the loop its chance to
        // fire it wrongly, which the size check below would catch.
        l.settle();
        std::lock_guard lock(firings->mutex);
        ASSERT_EQ(firings->at.size(), 1U);
        EXPECT_GE(firings->at[0], armed + c.expected);
        EXPECT_LT(firings->at[0], armed + c.before);
    }
}

TEST(EventLoop, TimerHandlerArmsItsNextDeadline)
{
    Loop l;
    const auto firings = std::make_shared<Firings>();
    // Each call asks for its own time plus 20 ms, so just the first deadline is armed from
    // outside.
    const auto id = l.timer(firings, 20ms);
    l.loop->arm_at(id, Clock::now());
    const auto deadline = Clock::now() + 5s;
    while (firings->count() < 4 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    l.loop->remove_timer(id);
    // A call that was already running during the removal may still be recorded, so the count is
    // taken after one more turn of the loop.
    l.settle();
    const auto after_removal = firings->count();
    // Three periods long, so a timer that had survived its removal would have raised the count.
    std::this_thread::sleep_for(60ms);
    l.settle();
    std::lock_guard lock(firings->mutex);
    ASSERT_GE(firings->at.size(), 4U);
    for (std::size_t i = 1; i < firings->at.size(); ++i) {
        // This holds on a slow machine too, because each deadline is derived from the time handed
        // to the previous call and a late call pushes the next one back.
        EXPECT_GE(firings->at[i] - firings->at[i - 1], 20ms);
    }
    EXPECT_EQ(firings->at.size(), after_removal);
}

TEST(EventLoop, HandlersOfAnOwnerThatIsGoneDoNotRun)
{
    Loop l;
    // A separate owner, so it can be dropped while the loop and its helper timers carry on with
    // theirs.
    auto owner = std::make_shared<int>(0);
    std::atomic<int> calls{0};
    const auto id = l.loop->add_timer(owner, [&calls](Clock::time_point) {
        ++calls;
        return std::optional<Clock::time_point>{};
    });
    l.loop->arm_at(id, Clock::now() + 30ms);
    // Dropped while the timer is armed for 30 ms. The sleep takes the test past that deadline, so
    // the handler is due and must still be skipped.
    owner.reset();
    std::this_thread::sleep_for(60ms);
    l.settle();
    EXPECT_EQ(calls.load(), 0);
}

// A readable eventfd; a handler that leaves its input (More) is called over and over.
struct BusyDescriptor {
    // The counter starts at 1 and the tests do not read it, so the descriptor stays readable until
    // it is closed.
    int fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ~BusyDescriptor() { ::close(fd); }
};

TEST(EventLoop, UnwatchWaitsForTheRunningHandler)
{
    Loop l;
    BusyDescriptor busy;
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    // Needs no atomic, since only the handler touches it.
    bool told = false;
    const auto id = l.loop->watch(busy.fd, l.owner, [&](std::uint32_t) {
        inside = true;
        ++calls;
        if (!told) {
            told = true;
            entered.set_value();
            // Just the first call is held here. Later ones pass straight through, and as they
            // return More the handler would keep running if unwatch() failed.
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
        }
        inside = false;
        return Ready::More;
    });
    ASSERT_NE(id, 0U);
    entered.get_future().wait();
    auto unwatched = std::async(std::launch::async, [&] {
        l.loop->unwatch(id);
        // Read in the same thread right after unwatch() returns, so true would mean that a handler
        // was still running at that point.
        return inside.load();
    });
    // The timeout is the wanted outcome: the handler is held by release, so unwatch() must still
    // be waiting after 50 ms.
    EXPECT_EQ(unwatched.wait_for(50ms), std::future_status::timeout);
    release = true;
    EXPECT_FALSE(unwatched.get());
    const int after = calls.load();
    // The eventfd is still readable here, so a watch that was left in place would show up as
    // further calls.
    l.settle();
    EXPECT_EQ(calls.load(), after);
}

TEST(EventLoop, DrainedHandlerRunsAgainOnEveryNewInputOnly)
{
    Loop l;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<int> calls{0};
    ASSERT_NE(l.loop->watch(fd, l.owner,
                            [&](std::uint32_t) {
                                std::uint64_t count = 0;
                                // Reading an eventfd sets its counter back to zero, so the next
                                // write makes it readable afresh.
                                [[maybe_unused]] const auto n = ::read(fd, &count, sizeof count);
                                ++calls;
                                return Ready::Drained;
                            }),
              0U);
    for (int i = 1; i <= 3; ++i) {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        // Each write waits for its call before the next one is made, since writes in quick
        // succession could be merged into a single call.
        const auto deadline = Clock::now() + 5s;
        while (calls.load() < i && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(calls.load(), i);
    }
    l.settle();
    EXPECT_EQ(calls.load(), 3);
    // Stopped by hand because the handler uses fd and calls, and both are gone before the
    // destructor of l would stop the loop.
    l.loop->stop();
    ::close(fd);
}

TEST(EventLoop, HandlerThatStopsIsNoLongerCalled)
{
    Loop l;
    BusyDescriptor busy;
    std::atomic<int> calls{0};
    ASSERT_NE(l.loop->watch(busy.fd, l.owner,
                            [&](std::uint32_t) {
                                ++calls;
                                // The input is left unread, so the descriptor stays ready and Stop
                                // alone keeps further calls away.
                                return Ready::Stop;
                            }),
              0U);
    const auto deadline = Clock::now() + 5s;
    while (calls.load() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Two more turns in which the loop could report the readable descriptor again.
    l.settle();
    l.settle();
    EXPECT_EQ(calls.load(), 1);
}

TEST(EventLoop, StopEndsTheThreadWhileDescriptorsAreBusy)
{
    auto loop = EventLoop::create();
    auto owner = std::make_shared<int>(0);
    std::vector<std::unique_ptr<BusyDescriptor>> busy;
    std::atomic<int> calls{0};
    // Twenty handlers that keep returning More leave the loop with work pending at all times, so
    // stop() has to get through without waiting for an idle moment.
    for (int i = 0; i < 20; ++i) {
        busy.push_back(std::make_unique<BusyDescriptor>());
        loop->watch(busy.back()->fd, owner, [&](std::uint32_t) {
            ++calls;
            return Ready::More;
        });
    }
    const auto busy_by = Clock::now() + 5s;
    // A hundred calls average five for each descriptor, which shows the loop is under load before
    // it is told to stop.
    while (calls.load() < 100) {
        ASSERT_LT(Clock::now(), busy_by) << "the handlers never ran";
        std::this_thread::sleep_for(1ms);
    }
    const auto started = Clock::now();
    loop->stop();
    EXPECT_LT(Clock::now() - started, 2s);
    const int after = calls.load();
    // The descriptors are still open and readable, so a thread that outlived stop() would go on
    // counting during this sleep.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), after);
}

// A timer that always wants to run again at once (a deadline at or before the time it was given)
// gets one turn per pass: the descriptors still get theirs, and so do other timers.
TEST(EventLoop, TimerAskingForAPassedDeadlineDoesNotHoldTheLoop)
{
    struct Case {
        const char* name;
        Clock::duration next;  // added to the pass's time
    };
    for (const auto& c : std::vector<Case>{{"the same time", 0ms}, {"a time already passed", -10ms}}) {
        SCOPED_TRACE(c.name);
        Loop l;
        std::atomic<int> eager_calls{0};
        const auto eager = l.loop->add_timer(l.owner, [&eager_calls, next = c.next](Clock::time_point now) {
            ++eager_calls;
            // Adding 0 ms gives a deadline equal to the time of the pass, and adding -10 ms one
            // before it. Either is already due when it is returned.
            return std::optional<Clock::time_point>(now + next);
        });
        l.loop->arm_at(eager, Clock::now());
        // The eager timer must be running before the descriptor is added, or the descriptor could
        // get its turn without any competition.
        ASSERT_TRUE(eventually([&] { return eager_calls.load() > 0; }));

        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::atomic<int> reads{0};
        ASSERT_NE(l.loop->watch(fd, l.owner,
                                [&](std::uint32_t) {
                                    std::uint64_t count = 0;
                                    [[maybe_unused]] const auto n = ::read(fd, &count, sizeof count);
                                    ++reads;
                                    return Ready::Drained;
                                }),
                  0U);
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        EXPECT_TRUE(eventually([&] { return reads.load() == 1; })) << "the descriptor never had its turn";
        const auto other = std::make_shared<Firings>();
        l.loop->arm_at(l.timer(other), Clock::now() + 20ms);
        EXPECT_TRUE(other->wait_first()) << "another timer never had its turn";
        // Guards against a false pass: a timer that ran once and then stalled would also have let
        // the descriptor and the other timer through.
        const int before = eager_calls.load();
        EXPECT_TRUE(eventually([&] { return eager_calls.load() > before; })) << "it ran only once";
        // Comes before the close and the end of the scope, because the handlers still refer to fd
        // and the counters.
        l.loop->stop();
        ::close(fd);
    }
}

// Descriptors are watched edge-triggered: a handler that throws half-way through its input is
// called again for the rest, without waiting for more to arrive.
TEST(EventLoop, HandlerThatThrowsIsCalledAgainForTheRestOfItsInput)
{
    Loop l;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<int> taken{0};
    std::atomic<bool> thrown{false};
    ASSERT_NE(l.loop->watch(pipe_fds[0], l.owner,
                            [&](std::uint32_t) {
                                char byte = 0;
                                // The pipe is non-blocking, so a read from an empty pipe fails at
                                // once and the handler reports Drained.
                                if (::read(pipe_fds[0], &byte, 1) != 1) {
                                    return Ready::Drained;
                                }
                                ++taken;
                                // Only the first byte throws, and it has been taken and counted by
                                // then, so two bytes are left in the pipe.
                                if (!thrown.exchange(true)) {
                                    throw std::runtime_error("a frame the handler could not take");
                                }
                                return Ready::More;
                            }),
              0U);
    // All three bytes arrive in one write and nothing follows. After the throw on the first byte
    // no new edge comes, so the loop itself has to call again for the other two; otherwise taken
    // would stay at 1.
    ASSERT_EQ(::write(pipe_fds[1], "abc", 3), 3);
    EXPECT_TRUE(eventually([&] { return taken.load() == 3; })) << taken.load() << " of 3 bytes taken";
    l.loop->stop();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
