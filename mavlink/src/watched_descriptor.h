#pragma once

#include <memory>
#include <mutex>

#include "event_loop.h"

namespace veltraxon::mav::detail {

// An open descriptor (socket or serial device) watched by the shared event loop. The loop calls
// on_ready with the epoll events, on its own thread (see EventLoop::Ready for what it returns).
// close() stops the watch (waiting for a running on_ready unless called from it),
// then closes the descriptor. Other threads reach the descriptor through with_fd, never after
// close(), so they must not block for long.
class WatchedDescriptor {
public:
    // Takes the descriptor.
    WatchedDescriptor(std::shared_ptr<EventLoop> loop, int fd);
    ~WatchedDescriptor();
    WatchedDescriptor(const WatchedDescriptor&) = delete;
    WatchedDescriptor& operator=(const WatchedDescriptor&) = delete;

    // Starts the watch; once. The owner is held by the loop while on_ready runs. False when the
    // loop refuses the descriptor.
    bool start(std::weak_ptr<const void> owner, EventLoop::ReadyHandler on_ready);
    // Asks for EPOLLOUT as well (or no longer).
    void want_output(bool wanted);
    void close();

    // The descriptor, for on_ready only: it stays open while watched.
    [[nodiscard]] int fd() const { return fd_; }

    // Runs use(fd) under the lock while the descriptor is open; false once it is closed.
    template <typename Use>
    bool with_fd(Use&& use)
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        use(fd_);
        return true;
    }

private:
    const std::shared_ptr<EventLoop> loop_;
    const int fd_;
    std::mutex mutex_;
    EventLoop::Id watch_{0};
    bool closed_{false};
};

}  // namespace veltraxon::mav::detail
