#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace veltraxon_desktop_lib::strelix {

// A bounded FIFO from the client's I/O thread to any other thread. The producer never waits: an
// item that finds the queue full, or its receiver gone, is dropped. Once the producer has closed
// it, the receiver gets what is left and then the end.
template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False when the item was dropped.
  bool try_push(T item) {
    {
      const std::lock_guard lock(mutex_);
      if (sender_gone_ || receiver_gone_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  void close_sending() {
    {
      const std::lock_guard lock(mutex_);
      sender_gone_ = true;
    }
    ready_.notify_all();
  }

  void close_receiving() {
    const std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

  // The next item; nothing at the end (closed and drained) or once `deadline` has passed.
  std::optional<T> pop(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return !items_.empty() || sender_gone_; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      ready_.wait(lock, ready);
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool ended() const {
    const std::lock_guard lock(mutex_);
    return sender_gone_ && items_.empty();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace veltraxon_desktop_lib::strelix
