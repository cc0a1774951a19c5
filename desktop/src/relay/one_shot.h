#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "relay/asio.h"

namespace veltraxon_desktop_lib::strelix {

// A one-shot channel between coroutines of one I/O thread: at most one value, from a sender to a
// receiver that waits for it. Dropping the sender without a value closes the channel; dropping the
// receiver makes a later send fail. Not thread-safe: both ends live on the client's I/O thread.
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  asio::steady_timer* waiter = nullptr;  // the receiver's timer while it waits

  void wake() {
    if (waiter != nullptr) waiter->cancel();
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Delivers `value` and uses the sender up; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    auto state = std::move(state_);
    if (!state || state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->wake();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    state_->sender_gone = true;
    state_->wake();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  enum class Status { kValue, kClosed, kTimedOut };
  struct Received {
    Status status = Status::kClosed;
    std::optional<T> value;
  };

  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    state_->receiver_gone = true;
    state_->waiter = nullptr;
  }

  // Waits for the value until `deadline`. A value that is there already is taken even when the
  // deadline has passed.
  Task<Received> receive_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    while (!state_->value && !state_->sender_gone) {
      if (std::chrono::steady_clock::now() >= deadline) co_return Received{Status::kTimedOut, std::nullopt};
      state_->waiter = &timer;
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      state_->waiter = nullptr;
    }
    if (state_->value) co_return Received{Status::kValue, std::move(state_->value)};
    co_return Received{Status::kClosed, std::nullopt};
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace veltraxon_desktop_lib::strelix
