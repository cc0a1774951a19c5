/*
 * Reads the system clock as strictly rising nanoseconds under a mutex, and as plain milliseconds.
 */
#include "unique_nano_clock.h"

#include <chrono>

namespace veltraxon::gateway {

std::int64_t UniqueNanoClock::next_ns() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::lock_guard lock(mutex_);
  // With last_ns_ at 500, a reading of 480 or 500 gives 501 and one of 700 gives 700.
  last_ns_ = (has_last_ && now <= last_ns_) ? last_ns_ + 1 : now;
  has_last_ = true;
  return last_ns_;
}

std::string UniqueNanoClock::make_id(std::string_view prefix) {
  std::string id(prefix);
  id += '-';
  id += std::to_string(next_ns());
  return id;
}

std::uint64_t system_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 would otherwise wrap to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace veltraxon::gateway
