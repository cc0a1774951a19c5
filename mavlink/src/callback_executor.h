#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace veltraxon::mav::detail {

// Runs user callbacks one at a time on its own thread, in the order they were posted, never under
// a lock of the library. Each callback may carry an owner (a subscription) so that unsubscribing
// can wait until a running callback of that owner has returned.
// The thread holds a reference to the executor until it has drained, so the executor may be
// released anywhere, also from one of its own callbacks.
class CallbackExecutor : public std::enable_shared_from_this<CallbackExecutor> {
public:
    static std::shared_ptr<CallbackExecutor> create();
    ~CallbackExecutor();
    CallbackExecutor(const CallbackExecutor&) = delete;
    CallbackExecutor& operator=(const CallbackExecutor&) = delete;

    // After stop() the callback runs at once on the calling thread, so late completions are not lost.
    void post(std::function<void()> callback, const void* owner = nullptr);
    // Returns once no callback of this owner is running; returns at once on the executor thread.
    void wait_idle(const void* owner);
    [[nodiscard]] bool on_executor_thread() const;
    // Runs everything already queued, then ends the thread (waits for that unless called from a
    // callback).
    void stop();

private:
    CallbackExecutor() = default;

    struct Item {
        std::function<void()> callback;
        const void* owner;
    };

    void run(const std::stop_token& stop);


    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    const void* running_owner_{nullptr};
    bool stopped_{false};
    // Set by the thread as it starts; thread_ itself changes when joined.
    std::atomic<std::thread::id> executor_thread_;
    std::jthread thread_;
};

}  // namespace veltraxon::mav::detail
