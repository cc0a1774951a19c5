#pragma once

#include <chrono>
#include <list>
#include <vector>

#include "relay/asio.h"

namespace veltraxon_desktop_lib::strelix {

// Wakes coroutines of the client's I/O thread that wait on it, like a condition variable: no
// permit is kept, so a waiter re-checks its condition after waking. I/O thread only.
class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Waits until one of `signals` wakes this waiter or `deadline` passes; true when woken. (The
  // list is taken by value: the coroutine starts only when awaited.)
  static Task<bool> wait_any_until(Clock::time_point deadline, std::vector<Signal*> signals);
  Task<bool> wait_until(Clock::time_point deadline) { return wait_any_until(deadline, {this}); }
  Task<void> wait();

  void notify_all();
  void notify_one();

 private:
  struct Waiter {
    asio::steady_timer* timer = nullptr;
    bool woken = false;
  };

  // Keeps a waiter in a signal's list while it waits; leaves it when the wait ends, also when the
  // waiting coroutine is destroyed.
  class Registration {
   public:
    Registration(Signal& signal, Waiter& waiter);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Signal& signal_;
    std::list<Waiter*>::iterator position_;
  };

  void wake(Waiter& waiter);

  std::list<Waiter*> waiters_;
};

// `now + delay`, held at the latest time point instead of overflowing.
Signal::Clock::time_point deadline_after(Signal::Clock::duration delay);

}  // namespace veltraxon_desktop_lib::strelix
