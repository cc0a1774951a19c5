#pragma once

#include <chrono>
#include <optional>

namespace veltraxon::gateway {

// The rhythm of the publishing loop: one tick per interval without drift while ticks are short;
// after an overrun the next tick starts at once and the rhythm restarts from there, so ticks are
// never run back to back to catch up.
class PublishPacer {
 public:
  using Clock = std::chrono::steady_clock;

  PublishPacer(std::chrono::milliseconds interval, Clock::time_point start);

  // Called when a tick has ended at `now`: the moment to sleep until before the next tick, or
  // nothing when the tick overran and the next one starts at once.
  std::optional<Clock::time_point> after_tick(Clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point deadline_;
};

}  // namespace veltraxon::gateway
