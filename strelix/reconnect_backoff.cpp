#include "strelix/reconnect_backoff.h"

#include <algorithm>

namespace strelix {

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds min_wait, std::chrono::milliseconds max_wait)
    : min_wait_(std::max(min_wait, std::chrono::milliseconds(0))),
      max_wait_(std::max(max_wait, std::chrono::milliseconds(0))) {}

std::chrono::milliseconds ReconnectBackoff::Next() {
  // Doubling stops once the maximum is reached, so it never overflows.
  const auto can_grow = [this](std::chrono::milliseconds wait) { return wait < max_wait_ && wait.count() > 0; };
  std::chrono::milliseconds wait = min_wait_;
  for (std::uint32_t i = 0; i < failures_ && can_grow(wait); ++i) wait *= 2;
  if (can_grow(wait)) ++failures_;
  return std::min(wait, max_wait_);
}

}  // namespace strelix
