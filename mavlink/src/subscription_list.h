#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "callback_executor.h"

namespace veltraxon::mav::detail {

// Subscribers of one kind of event. notify() only queues the calls on the executor, so it may be
// called under any lock; unsubscribe() waits for a running call of that subscriber unless it is
// made from a callback.
template <typename... Args>
class SubscriptionList {
public:
    explicit SubscriptionList(std::shared_ptr<CallbackExecutor> executor) : executor_(std::move(executor)) {}

    std::uint64_t subscribe(std::function<void(Args...)> callback)
    {
        auto entry = std::make_shared<Entry>();
        entry->callback = std::move(callback);
        std::lock_guard lock(mutex_);
        entry->id = ++next_id_;
        entries_.push_back(entry);
        size_.store(entries_.size());
        return entry->id;
    }

    void unsubscribe(std::uint64_t id)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
            if (it == entries_.end()) {
                return;
            }
            entry = *it;
            entries_.erase(it);
            size_.store(entries_.size());
        }
        entry->active.store(false);
        executor_->wait_idle(entry.get());
    }

    void notify(const Args&... args)
    {
        // Most events have nobody listening: they cost no lock then.
        if (size_.load() == 0) {
            return;
        }
        std::vector<std::shared_ptr<Entry>> entries;
        {
            std::lock_guard lock(mutex_);
            entries = entries_;
        }
        for (const auto& entry : entries) {
            executor_->post(
                [entry, args...] {
                    if (entry->active.load()) {
                        entry->callback(args...);
                    }
                },
                entry.get());
        }
    }

    [[nodiscard]] bool empty() const { return size_.load() == 0; }

private:
    struct Entry {
        std::uint64_t id{0};
        std::function<void(Args...)> callback;
        std::atomic<bool> active{true};
    };

    std::shared_ptr<CallbackExecutor> executor_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t next_id_{0};
    std::atomic<std::size_t> size_{0};  // of entries_, written under mutex_
};

}  // namespace veltraxon::mav::detail
