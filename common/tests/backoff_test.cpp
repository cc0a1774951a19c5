/*
 * Compares the waits a millisecond Backoff hands out with tables of literals, then restarts it
 * with a reset and drives it to the top of its range.
 */
#include "common/backoff.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace veltraxon {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Draws from the caller's object, so a second call goes on where the first stopped unless a reset
// comes between.
std::vector<std::int64_t> waits(Backoff<milliseconds>& backoff, int count) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(backoff.next().count());
  return out;
}

TEST(Backoff, DoublesFromTheFirstWaitUpToTheLongest) {
  struct Case {
    milliseconds first, longest;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {1000ms, 60000ms, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}},
      {1000ms, 30000ms, {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000}},
      {3ms, 5ms, {3, 5, 5, 5, 5, 5, 5, 5, 5}},
      {90000ms, 60000ms, {60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000}},  // the longest wins
      {0ms, 60000ms, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {-5ms, -1ms, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // For 3 ms and 5 ms, half the longest is 2 in whole milliseconds; 3 exceeds it, so the second
  // wait is 5, not 6.
  for (const Case& c : cases) {
    Backoff backoff(c.first, c.longest);
    EXPECT_EQ(waits(backoff, 9), c.expected) << c.first.count() << " to " << c.longest.count();
    // after() counts from the first wait, untouched by the nine next() calls above.
    for (std::uint32_t failures = 0; failures < 9; ++failures) {
      EXPECT_EQ(backoff.after(failures).count(), c.expected[failures]) << c.first.count() << " after " << failures;
    }
  }
}

TEST(Backoff, StartsOverAfterASuccess) {
  Backoff backoff(1000ms, 60000ms);
  EXPECT_EQ(waits(backoff, 3), (std::vector<std::int64_t>{1000, 2000, 4000}));
  backoff.reset();
  EXPECT_EQ(waits(backoff, 2), (std::vector<std::int64_t>{1000, 2000}));
}

TEST(Backoff, NeverOverflows) {
  Backoff huge(4294967295ms, 4294967295ms);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(huge.next(), 4294967295ms);
  const milliseconds longest = milliseconds::max();
  Backoff widest(1ms, longest);
  // With a 64-bit count the 63rd wait is 2^62 ms, more than half the maximum, so the 64th is the
  // maximum itself.
  for (int i = 0; i < 80; ++i) EXPECT_GT(widest.next(), 0ms) << i;
  EXPECT_EQ(widest.next(), longest);
  // The loop in after() ends once the longest wait is reached, so four billion failures cost no
  // more than 63.
  EXPECT_EQ(widest.after(std::uint32_t{4000000000U}), longest);
}

}  // namespace
}  // namespace veltraxon
