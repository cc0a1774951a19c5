#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace veltraxon::mav::detail {

// An open descriptor (socket or serial device) served by a thread of its own. The thread waits for
// input and calls on_ready with the descriptor's poll events; on_ready returns false once the
// descriptor is of no more use. close() wakes and ends the thread (also when called from it), then
// closes the descriptor. Reads and writes reach the descriptor through with_fd, never after close(),
// so they must not block for long.
class ReceiveThread {
public:
    using OnReady = std::function<bool(short events)>;

    // Takes the descriptor; nothing (and the descriptor closed) when no wake-up event can be made.
    static std::unique_ptr<ReceiveThread> open(int fd);
    // Starts the thread; once.
    void start(OnReady on_ready);
    ~ReceiveThread();
    ReceiveThread(const ReceiveThread&) = delete;
    ReceiveThread& operator=(const ReceiveThread&) = delete;

    void close();

    // Runs use(fd) under the lock while the descriptor is open; false once it is closed.
    template <typename Use>
    bool with_fd(Use&& use)
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) {
            return false;
        }
        use(fd_);
        return true;
    }

private:
    ReceiveThread(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    void run(const std::stop_token& stop);

    std::mutex mutex_;
    int fd_;
    int wake_fd_;
    OnReady on_ready_;
    std::jthread thread_;
};

}  // namespace veltraxon::mav::detail
