/*
 * Keeps a loop's wake-ups on a fixed grid by adding the interval to the old deadline, and starts
 * the grid anew from `now` after an overrun.
 */
#include "publish_pacer.h"

namespace veltraxon::gateway {

PublishPacer::PublishPacer(std::chrono::milliseconds interval, Clock::time_point start)
    : interval_(interval), deadline_(start + interval) {}

std::optional<PublishPacer::Clock::time_point> PublishPacer::after_tick(Clock::time_point now) {
  if (now < deadline_) {
    const Clock::time_point wake = deadline_;
    deadline_ += interval_;
    return wake;
  }
  deadline_ = now + interval_;
  return std::nullopt;
}

}  // namespace veltraxon::gateway
