#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "relay/signal.h"

namespace veltraxon_desktop_lib::strelix {

// A bounded FIFO between coroutines of the client's I/O thread: producers wait for room, the
// consumer waits for items. Closing it (its consumer is gone for good) makes every waiting and
// later push fail. I/O thread only.
template <class T>
class AsyncQueue {
 public:
  enum class Pushed { kQueued, kClosed, kGaveUp };

  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Queues `item`, waiting for room; false when the queue is closed (the item is dropped).
  Task<bool> push(T item) {
    co_return co_await push_until(std::move(item), Signal::Clock::time_point::max()) == Pushed::kQueued;
  }

  // The same, giving up (the item is not queued) when `deadline` passes before there is room.
  Task<Pushed> push_until(T item, Signal::Clock::time_point deadline) {
    while (!closed_ && items_.size() >= capacity_) {
      if (Signal::Clock::now() >= deadline) co_return Pushed::kGaveUp;
      co_await room_.wait_until(deadline);
    }
    if (closed_) co_return Pushed::kClosed;
    items_.push_back(std::move(item));
    items_ready_.notify_one();
    co_return Pushed::kQueued;
  }

  // Takes the next item, waiting for one. Nothing when the queue is closed, or when `stop` is set
  // (checked before taking an item and after every wake-up; see wake_consumer).
  Task<std::optional<T>> pop(const bool& stop) {
    for (;;) {
      if (stop || closed_) co_return std::nullopt;
      if (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        co_return item;
      }
      co_await items_ready_.wait();
    }
  }

  // Wakes a waiting consumer so that it looks at its stop flag.
  void wake_consumer() { items_ready_.notify_all(); }

  void close() {
    closed_ = true;
    room_.notify_all();
    items_ready_.notify_all();
  }

  bool closed() const noexcept { return closed_; }
  std::size_t size() const noexcept { return items_.size(); }
  const std::deque<T>& items() const noexcept { return items_; }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  Signal room_;
  Signal items_ready_;
};

}  // namespace veltraxon_desktop_lib::strelix
