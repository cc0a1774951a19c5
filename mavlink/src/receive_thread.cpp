/*
 * Serves one descriptor from a thread that polls it together with an eventfd and passes its events
 * to a callback. open() makes the pair, start() launches the loop, and the loop ends when the
 * callback returns false, polling fails or close() signals the eventfd. The descriptors are closed
 * only under the mutex that with_fd() also takes.
 */
#include "receive_thread.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace veltraxon::mav::detail {

std::unique_ptr<ReceiveThread> ReceiveThread::open(int fd)
{
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ReceiveThread>(new ReceiveThread(fd, wake_fd));
}

void ReceiveThread::start(OnReady on_ready)
{
    on_ready_ = std::move(on_ready);
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

ReceiveThread::~ReceiveThread()
{
    close();
}

void ReceiveThread::close()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        const std::uint64_t one = 1;
        // The eventfd stays readable once written, so the wake-up holds even if the thread has not
        // reached poll() yet; the stop token alone cannot interrupt a wait without timeout.
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        ::close(wake_fd_);
        fd_ = -1;
        wake_fd_ = -1;
    }
}

void ReceiveThread::run(const std::stop_token& stop)
{
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0 || !on_ready_(fds[0].revents)) {
            return;
        }
    }
}

}  // namespace veltraxon::mav::detail
