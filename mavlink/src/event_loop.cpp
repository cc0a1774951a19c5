#include "event_loop.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <type_traits>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include "common/thread_name.h"

namespace veltraxon::mav::detail {
namespace {

constexpr int kMaxEvents = 256;
// A timer whose handler threw runs again after this long rather than never.
constexpr auto kRetryAfterThrow = std::chrono::seconds(1);

std::uint32_t interest(bool output)
{
    return EPOLLIN | EPOLLET | (output ? EPOLLOUT : 0U);
}

// A handler that throws must not end the loop that every link shares; it gets `otherwise`.
template <typename Call, typename Result = std::invoke_result_t<Call>>
Result guarded(const char* what, Call&& call, Result otherwise)
{
    try {
        return call();
    } catch (const std::exception& e) {
        // {:?} escapes control characters of the text.
        spdlog::error("mavlink {} failed: {:?}", what, std::string_view(e.what()));
    } catch (...) {
        spdlog::error("mavlink {} failed with an unknown exception", what);
    }
    return otherwise;
}

}  // namespace

std::shared_ptr<EventLoop> EventLoop::create()
{
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        const int error = errno;
        ::close(epoll_fd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // watches are named by their address
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) {
        const int error = errno;
        ::close(wake_fd);
        ::close(epoll_fd);
        throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
    std::shared_ptr<EventLoop> loop(new EventLoop(epoll_fd, wake_fd));
    // The thread keeps the loop alive until it ends, so the loop may be released anywhere.
    loop->thread_ = std::jthread([self = loop](const std::stop_token& stop) mutable {
        veltraxon::name_this_thread("mav-events");
        self->run(stop);
        self.reset();
    });
    return loop;
}

EventLoop::EventLoop(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

EventLoop::~EventLoop()
{
    // Only the thread's own last reference can end the loop while the thread is still there.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    }
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

void EventLoop::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    thread_.request_stop();
    wake();
    if (!on_loop_thread() && thread_.joinable()) {
        thread_.join();
    }
}

bool EventLoop::on_loop_thread() const
{
    return std::this_thread::get_id() == loop_thread_.load();
}

EventLoop::Id EventLoop::watch(int fd, std::weak_ptr<const void> owner, ReadyHandler handler)
{
    auto entry = std::make_shared<Watch>();
    entry->fd = fd;
    entry->owner = std::move(owner);
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    entry->id = ++last_id_;
    epoll_event event{};
    event.events = interest(false);
    event.data.ptr = entry.get();
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        return 0;
    }
    watches_.emplace(entry->id, entry);
    return entry->id;
}

void EventLoop::want_output(Id id, bool wanted)
{
    std::lock_guard lock(mutex_);
    const auto it = watches_.find(id);
    if (it == watches_.end() || it->second->output == wanted) {
        return;
    }
    Watch& entry = *it->second;
    entry.output = wanted;
    epoll_event event{};
    event.events = interest(wanted);
    event.data.ptr = &entry;
    // Edge-triggered: a descriptor that is writable already is reported at once.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry.fd, &event);
}

void EventLoop::unwatch(Id id)
{
    std::unique_lock lock(mutex_);
    const auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    const Watch* entry = it->second.get();
    remove_locked(*it->second);
    if (!on_loop_thread()) {
        handler_done_.wait(lock, [&] { return running_watch_ != entry; });
    }
}

void EventLoop::remove_locked(Watch& entry)
{
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.removed = true;
    retired_.push_back(entry.shared_from_this());
    watches_.erase(entry.id);
}

void EventLoop::release_retired()
{
    std::vector<std::shared_ptr<Watch>> retired;
    {
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
    }
    // Handlers die here, outside the lock.
}

EventLoop::Id EventLoop::add_timer(std::weak_ptr<const void> owner, TimerHandler handler)
{
    std::lock_guard lock(mutex_);
    const Id id = ++last_id_;
    timers_.emplace(id, Timer{std::move(owner), std::make_shared<const TimerHandler>(std::move(handler)), std::nullopt});
    return id;
}

void EventLoop::arm_at(Id id, Clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    const auto it = timers_.find(id);
    if (it == timers_.end() || it->second.deadline == deadline) {
        return;
    }
    rearm(lock, id, it->second, deadline);
}

void EventLoop::arm_before(Id id, Clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    const auto it = timers_.find(id);
    if (it == timers_.end() || (it->second.deadline && *it->second.deadline <= deadline)) {
        return;
    }
    rearm(lock, id, it->second, deadline);
}

void EventLoop::rearm(std::unique_lock<std::mutex>& lock, Id id, Timer& timer, Clock::time_point deadline)
{
    disarm_locked(id, timer);
    const bool earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
    arm_locked(id, timer, deadline);
    lock.unlock();
    // The loop thread looks at the deadlines before it sleeps again; another thread must wake it
    // when the new deadline comes before the one it sleeps towards.
    if (earliest && !on_loop_thread()) {
        wake();
    }
}

void EventLoop::remove_timer(Id id)
{
    std::lock_guard lock(mutex_);
    const auto it = timers_.find(id);
    if (it != timers_.end()) {
        disarm_locked(id, it->second);
        timers_.erase(it);
    }
}

void EventLoop::arm_locked(Id id, Timer& timer, Clock::time_point deadline)
{
    timer.deadline = deadline;
    deadlines_.emplace(deadline, id);
}

void EventLoop::disarm_locked(Id id, Timer& timer)
{
    if (timer.deadline) {
        deadlines_.erase({*timer.deadline, id});
        timer.deadline.reset();
    }
}

void EventLoop::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

int EventLoop::wait_timeout_ms()
{
    std::lock_guard lock(mutex_);
    if (deadlines_.empty()) {
        return -1;
    }
    const auto left = deadlines_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up: waking before the deadline would only mean waiting again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void EventLoop::run(const std::stop_token& stop)
{
    loop_thread_.store(std::this_thread::get_id());
    std::array<epoll_event, kMaxEvents> events{};
    std::vector<std::shared_ptr<Watch>> again;
    while (!stop.stop_requested()) {
        // Handlers that left input are called again after one look at everything else.
        const int n = ::epoll_wait(epoll_fd_, events.data(), kMaxEvents, again_.empty() ? wait_timeout_ms() : 0);
        if (n < 0 && errno != EINTR) {
            spdlog::error("mavlink event loop: epoll_wait failed: {}", std::strerror(errno));
            return;
        }
        again.swap(again_);
        ++pass_;
        for (int i = 0; i < n && !stop.stop_requested(); ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            if (event.data.ptr == nullptr) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            dispatch(*static_cast<Watch*>(event.data.ptr), event.events);
        }
        for (const auto& entry : again) {
            // Once per pass: one that also had an event in this pass has had its turn.
            if (!stop.stop_requested() && entry->dispatched_in != pass_) {
                dispatch(*entry, EPOLLIN);
            }
        }
        again.clear();
        if (!stop.stop_requested()) {
            run_due_timers();
        }
        // No event of this round names a watch any more; those unwatched since may go.
        release_retired();
    }
}

void EventLoop::dispatch(Watch& entry, std::uint32_t events)
{
    std::shared_ptr<const void> owner;
    {
        std::lock_guard lock(mutex_);
        if (entry.removed) {
            return;  // unwatched since epoll_wait returned
        }
        owner = entry.owner.lock();
        if (!owner) {
            remove_locked(entry);
            return;
        }
        running_watch_ = &entry;
    }
    entry.dispatched_in = pass_;
    // A descriptor whose handler threw is still watched, and called again soon as though it had left
    // input: with edge-triggered readiness, what it did not take would otherwise wait for the
    // next arrival.
    const Ready ready = guarded("link handler", [&] { return entry.handler(events); }, Ready::More);
    {
        std::lock_guard lock(mutex_);
        running_watch_ = nullptr;
        if (!entry.removed) {
            if (ready == Ready::Stop) {
                remove_locked(entry);
            } else if (ready == Ready::More) {
                again_.push_back(entry.shared_from_this());
            }
        }
    }
    handler_done_.notify_all();
    // The owner may be released last here, on this thread, now that its handler has returned.
}

void EventLoop::run_due_timers()
{
    const auto now = Clock::now();
    // The timers due when the pass began, each run at most once in it: a handler that asks for a
    // deadline at or before `now` is due again in the next pass, after the descriptors had their
    // turn, instead of holding the loop here.
    std::vector<Id>& due = due_timers_;
    due.clear();
    {
        std::lock_guard lock(mutex_);
        for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) {
            due.push_back(it->second);
        }
    }
    for (const Id id : due) {
        std::shared_ptr<const TimerHandler> handler;
        std::shared_ptr<const void> owner;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            const auto it = timers_.find(id);
            // Removed, disarmed or moved to a later deadline by an earlier handler of this pass.
            if (it == timers_.end() || !it->second.deadline || *it->second.deadline > now) {
                continue;
            }
            Timer& timer = it->second;
            disarm_locked(id, timer);
            owner = timer.owner.lock();
            if (!owner) {
                timers_.erase(it);
                continue;
            }
            handler = timer.handler;
        }
        const auto next =
            guarded("timer", [&] { return (*handler)(now); }, std::optional<Clock::time_point>(now + kRetryAfterThrow));
        if (next) {
            arm_before(id, *next);
        }
    }
}

}  // namespace veltraxon::mav::detail
