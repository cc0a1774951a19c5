#pragma once

#include <algorithm>
#include <cstdint>

namespace veltraxon {

// The waits between attempts at something that keeps failing: the first wait, then twice as long
// with each further failure, never above the longest (which wins over the first when they
// disagree); after a success, the first again. A value: its owner guards it.
template <typename Duration>
class Backoff {
 public:
  // Waits below zero count as zero; a first wait of zero stays zero.
  constexpr Backoff(Duration first, Duration longest) noexcept
      : longest_(std::max(longest, Duration::zero())),
        first_(std::min(std::max(first, Duration::zero()), longest_)),
        wait_(first_) {}

  // The wait before the next attempt; the one after it is twice as long.
  constexpr Duration next() noexcept {
    const Duration wait = wait_;
    wait_ = doubled(wait_, longest_);
    return wait;
  }

  // After a success: the next wait is the first again.
  constexpr void reset() noexcept { wait_ = first_; }

  // The wait after `failures` failures in a row, for an owner that counts them itself.
  [[nodiscard]] constexpr Duration after(std::uint32_t failures) const noexcept {
    Duration wait = first_;
    for (std::uint32_t i = 0; i < failures && wait < longest_ && wait > Duration::zero(); ++i) {
      wait = doubled(wait, longest_);
    }
    return wait;
  }

  // Twice `wait`, at most `longest`; never overflows.
  [[nodiscard]] static constexpr Duration doubled(Duration wait, Duration longest) noexcept {
    return wait > longest / 2 ? longest : wait * 2;
  }

 private:
  Duration longest_;
  Duration first_;
  Duration wait_;
};

}  // namespace veltraxon
