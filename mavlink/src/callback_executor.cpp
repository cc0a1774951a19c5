#include "callback_executor.h"

#include <exception>
#include <spdlog/spdlog.h>

#include "common/thread_name.h"

namespace veltraxon::mav::detail {
namespace {

void run_guarded(const std::function<void()>& callback)
{
    // A throwing user callback must not end the process or the executor.
    try {
        callback();
    } catch (const std::exception& e) {
        // {:?} escapes control characters of the (outside) text.
        spdlog::error("mavlink callback threw: {:?}", std::string_view(e.what()));
    } catch (...) {
        spdlog::error("mavlink callback threw an unknown exception");
    }
}

}  // namespace

std::shared_ptr<CallbackExecutor> CallbackExecutor::create()
{
    std::shared_ptr<CallbackExecutor> executor(new CallbackExecutor());
    executor->thread_ = std::jthread([self = executor](const std::stop_token& stop) mutable {
        veltraxon::name_this_thread("mav-callbacks");
        self->run(stop);
        self.reset();
    });
    return executor;
}

CallbackExecutor::~CallbackExecutor()
{
    // The last reference may be dropped by the executor thread itself as it ends.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    }
}

void CallbackExecutor::post(std::function<void()> callback, const void* owner)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            queue_.push_back({std::move(callback), owner});
            wake_.notify_one();
            return;
        }
    }
    run_guarded(callback);
}

void CallbackExecutor::wait_idle(const void* owner)
{
    if (on_executor_thread()) {
        return;
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_owner_ != owner; });
}

bool CallbackExecutor::on_executor_thread() const
{
    // Not thread_.get_id(): stop() may be joining thread_ meanwhile, which changes it.
    return std::this_thread::get_id() == executor_thread_.load();
}

void CallbackExecutor::stop()
{
    if (on_executor_thread()) {
        // From a callback: the thread drains and ends after it; joining would wait for ourselves.
        thread_.request_stop();
        return;
    }
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void CallbackExecutor::run(const std::stop_token& stop)
{
    executor_thread_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) {
            // Stop requested and nothing left: later posts run on their caller's thread.
            stopped_ = true;
            return;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        running_owner_ = item.owner;
        lock.unlock();
        run_guarded(item.callback);
        item.callback = nullptr;  // captured state dies outside the lock too
        lock.lock();
        running_owner_ = nullptr;
        idle_.notify_all();
    }
}

}  // namespace veltraxon::mav::detail
