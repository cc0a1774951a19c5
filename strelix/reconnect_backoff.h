#pragma once

#include <chrono>
#include <cstdint>

namespace strelix {

// The waits between reconnection attempts: the minimum after the first failed
// attempt, doubling with each further one, never above the maximum (which wins
// over the minimum when they disagree).
class ReconnectBackoff {
 public:
  ReconnectBackoff(std::chrono::milliseconds min_wait, std::chrono::milliseconds max_wait);

  // The wait before the next attempt; each call counts one more failure.
  std::chrono::milliseconds Next();
  // After a good connection: the next wait is the minimum again.
  void Reset() { failures_ = 0; }

 private:
  std::chrono::milliseconds min_wait_;
  std::chrono::milliseconds max_wait_;
  std::chrono::milliseconds WaitAfter(std::uint32_t failures) const;

  std::uint32_t failures_ = 0;
};

}  // namespace strelix
