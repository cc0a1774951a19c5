#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltraxon::mav::detail {

using Clock = std::chrono::steady_clock;

// The library's one I/O thread: it waits on the descriptors of every link with epoll and runs the
// timers of the core and of every system, so the number of threads does not grow with the number
// of links or vehicles. Handlers run one at a time on that thread and must not block.
//
// Every descriptor and timer is tied to an owner. The loop holds the owner for the length of each
// call, so an owner is never destroyed under its own handler, and once the owner is gone its
// handlers are skipped. Every operation is thread-safe.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    using Id = std::uint64_t;
    // What a ready handler did with the descriptor's input. Descriptors are watched edge-triggered:
    // a handler takes what is there, or says that it left some for its next turn.
    enum class Ready {
        Drained,  // took everything; called again on new input
        More,     // left input so that other descriptors get their turn; called again soon
        Stop,     // of no more use: no longer watched, but still open
    };
    using ReadyHandler = std::function<Ready(std::uint32_t events)>;
    // Runs once the timer's deadline has come (the timer is then disarmed); returns the deadline it
    // wants next, if any, which is armed as by arm_before.
    using TimerHandler = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;

    // Starts the thread. Throws std::system_error when the epoll instance or its wake-up event
    // cannot be made.
    static std::shared_ptr<EventLoop> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Ends the thread; no handler runs after it returns (when called from a handler: after that
    // handler). Later calls of the other functions are accepted and do nothing harmful.
    void stop();
    [[nodiscard]] bool on_loop_thread() const;

    // Watches fd for input. 0 when epoll refuses the descriptor.
    Id watch(int fd, std::weak_ptr<const void> owner, ReadyHandler handler);
    // Adds or drops interest in the descriptor's readiness for output.
    void want_output(Id id, bool wanted);
    // Stops watching. Once it returns the handler is not running and never runs again, so the
    // descriptor may be closed; called from the handler itself it returns at once.
    void unwatch(Id id);

    Id add_timer(std::weak_ptr<const void> owner, TimerHandler handler);
    // Sets the deadline, earlier or later than the armed one.
    void arm_at(Id id, Clock::time_point deadline);
    // Sets the deadline unless an earlier one is armed already.
    void arm_before(Id id, Clock::time_point deadline);
    // The handler does not run again after the call that may be under way.
    void remove_timer(Id id);

private:
    struct Watch : std::enable_shared_from_this<Watch> {
        Id id{0};
        int fd{-1};
        std::weak_ptr<const void> owner;
        ReadyHandler handler;
        bool output{false};
        bool removed{false};  // under mutex_
        std::uint64_t dispatched_in{0};  // the loop thread's: the pass its handler last ran in
    };
    struct Timer {
        std::weak_ptr<const void> owner;
        std::shared_ptr<const TimerHandler> handler;
        std::optional<Clock::time_point> deadline;
    };

    EventLoop(int epoll_fd, int wake_fd);
    void run(const std::stop_token& stop);
    void dispatch(Watch& watch, std::uint32_t events);
    void remove_locked(Watch& watch);
    void release_retired();
    void run_due_timers();
    [[nodiscard]] int wait_timeout_ms();
    void arm_locked(Id id, Timer& timer, Clock::time_point deadline);
    // Moves the timer to the deadline, then releases the lock and wakes the loop if it must.
    void rearm(std::unique_lock<std::mutex>& lock, Id id, Timer& timer, Clock::time_point deadline);
    void disarm_locked(Id id, Timer& timer);
    void wake();

    const int epoll_fd_;
    const int wake_fd_;

    mutable std::mutex mutex_;
    std::condition_variable handler_done_;
    std::unordered_map<Id, std::shared_ptr<Watch>> watches_;
    // Unwatched, but still alive until the loop is past every event that may name them (epoll
    // reports a watch by its address).
    std::vector<std::shared_ptr<Watch>> retired_;
    std::vector<std::shared_ptr<Watch>> again_;  // the loop thread's: handlers that left input
    std::vector<Id> due_timers_;                  // the loop thread's: timers of one pass
    std::uint64_t pass_{0};                       // the loop thread's: epoll_wait calls so far
    std::unordered_map<Id, Timer> timers_;
    std::set<std::pair<Clock::time_point, Id>> deadlines_;
    const Watch* running_watch_{nullptr};
    Id last_id_{0};
    bool stopped_{false};
    // Set by the thread as it starts; thread_ itself changes when joined.
    std::atomic<std::thread::id> loop_thread_;
    std::jthread thread_;
};

}  // namespace veltraxon::mav::detail
