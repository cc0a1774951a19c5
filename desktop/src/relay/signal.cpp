/*
 * Builds waiting on cancellable timers: a waiter enters its address in the list of each signal it
 * waits on and sleeps until its deadline, and a notification cancels that sleep early. Leaving the
 * lists is left to destructors.
 */
#include "relay/signal.h"

#include <optional>
#include <vector>

namespace veltraxon_desktop_lib::strelix {

Signal::Registration::Registration(Signal& signal, Waiter& waiter)
    : signal_(signal), position_(signal.waiters_.insert(signal.waiters_.end(), &waiter)) {}

Signal::Registration::~Registration() { signal_.waiters_.erase(position_); }

void Signal::wake(Waiter& waiter) {
  // The flag, not the timer's error code, tells a wake-up from a passed deadline.
  waiter.woken = true;
  if (waiter.timer != nullptr) waiter.timer->cancel();
}

void Signal::notify_all() {
  for (Waiter* waiter : waiters_) wake(*waiter);
}

void Signal::notify_one() {
  for (Waiter* waiter : waiters_) {
    // A woken waiter stays listed until its coroutine resumes, so a second call must pass over it.
    if (!waiter->woken) {
      wake(*waiter);
      return;
    }
  }
}

Task<bool> Signal::wait_any_until(Clock::time_point deadline, std::vector<Signal*> signals) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Waiter waiter;
  waiter.timer = &timer;
  // Declared last, so destroyed first: no list keeps a pointer to a dead waiter or timer.
  std::vector<std::optional<Registration>> registrations(signals.size());
  std::size_t i = 0;
  for (Signal* signal : signals) registrations[i++].emplace(*signal, waiter);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return waiter.woken;
}

Task<void> Signal::wait() {
  co_await wait_until(Clock::time_point::max());
}

Signal::Clock::time_point deadline_after(Signal::Clock::duration delay) {
  using Clock = Signal::Clock;
  const Clock::time_point now = Clock::now();
  if (delay <= Clock::duration::zero()) return now;
  // Compared by subtraction, because the sum itself could overflow.
  if (delay > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + delay;
}

}  // namespace veltraxon_desktop_lib::strelix
