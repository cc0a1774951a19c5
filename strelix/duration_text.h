#pragma once

#include <chrono>
#include <string>

namespace strelix {

// "15 s", or "250 ms" for a duration that is no whole number of seconds.
inline std::string DurationText(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace strelix
