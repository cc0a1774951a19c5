/*
 * Couples a descriptor's lifetime to its watch on the event loop. The closed_ flag and the watch
 * id share one mutex, so start(), want_output() and close() agree on whether the descriptor may
 * still be used.
 */
#include "watched_descriptor.h"

#include <unistd.h>

namespace veltraxon::mav::detail {

WatchedDescriptor::WatchedDescriptor(std::shared_ptr<EventLoop> loop, int fd) : loop_(std::move(loop)), fd_(fd) {}

WatchedDescriptor::~WatchedDescriptor()
{
    close();
}

bool WatchedDescriptor::start(std::weak_ptr<const void> owner, EventLoop::ReadyHandler on_ready)
{
    std::lock_guard lock(mutex_);
    if (closed_ || watch_ != 0) {
        return false;
    }
    watch_ = loop_->watch(fd_, std::move(owner), std::move(on_ready));
    return watch_ != 0;
}

void WatchedDescriptor::want_output(bool wanted)
{
    std::lock_guard lock(mutex_);
    if (!closed_ && watch_ != 0) {
        loop_->want_output(watch_, wanted);
    }
}

void WatchedDescriptor::close()
{
    EventLoop::Id watch = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // Set under the lock, so a second close(), such as the destructor's, returns early and the
        // descriptor is closed once.
        closed_ = true;
        watch = watch_;
    }
    // Not under the lock: on_ready may be sending through with_fd right now.
    if (watch != 0) {
        loop_->unwatch(watch);
    }
    // Taken again so that a with_fd() call already past its closed_ check finishes first.
    std::lock_guard lock(mutex_);
    ::close(fd_);
}

}  // namespace veltraxon::mav::detail
