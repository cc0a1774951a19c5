#include "strelix/reconnect_backoff.h"

#include <algorithm>

namespace strelix {

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds min_wait, std::chrono::milliseconds max_wait)
    : min_wait_(std::max(min_wait, std::chrono::milliseconds(0))),
      max_wait_(std::max(max_wait, std::chrono::milliseconds(0))) {}

std::chrono::milliseconds ReconnectBackoff::WaitAfter(std::uint32_t failures) const {
  // Doubling stops once the maximum is reached, so it never overflows.
  std::chrono::milliseconds wait = min_wait_;
  for (std::uint32_t i = 0; i < failures && wait < max_wait_ && wait.count() > 0; ++i) wait *= 2;
  return std::min(wait, max_wait_);
}

std::chrono::milliseconds ReconnectBackoff::Next() {
  const std::chrono::milliseconds wait = WaitAfter(failures_);
  // Counting stops well past any maximum, so the count cannot wrap.
  if (failures_ < 64) ++failures_;
  return wait;
}

}  // namespace strelix
