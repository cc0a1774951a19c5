#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace veltraxon::gateway {

// Nanosecond readings of the system clock that never repeat: when the clock has not moved on (or
// went back) since the last reading, the reading is the last one plus 1. Ids built from it are
// therefore unique for the life of the object even under a coarse or adjusted clock.
class UniqueNanoClock {
 public:
  UniqueNanoClock() = default;
  UniqueNanoClock(const UniqueNanoClock&) = delete;
  UniqueNanoClock& operator=(const UniqueNanoClock&) = delete;

  std::int64_t next_ns();

  // prefix, "-", and next_ns() in decimal.
  std::string make_id(std::string_view prefix);

 private:
  std::mutex mutex_;
  std::int64_t last_ns_ = 0;
  bool has_last_ = false;
};

// The system clock now, in whole milliseconds since the Unix epoch.
std::uint64_t system_now_ms();

}  // namespace veltraxon::gateway
