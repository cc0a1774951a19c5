#include "wards/publish_pacer.h"

#include <gtest/gtest.h>

namespace veltraxon::gateway {
namespace {

using std::chrono::milliseconds;
using Clock = PublishPacer::Clock;

TEST(PublishPacerTest, ShortTicksKeepTheRateWithoutDrift) {
  const Clock::time_point start{};
  PublishPacer pacer(milliseconds(200), start);
  // Each tick ends a little later within its slot; the wake-ups stay on the 200 ms grid.
  EXPECT_EQ(pacer.after_tick(start + milliseconds(5)), start + milliseconds(200));
  EXPECT_EQ(pacer.after_tick(start + milliseconds(230)), start + milliseconds(400));
  EXPECT_EQ(pacer.after_tick(start + milliseconds(599)), start + milliseconds(600));
}

TEST(PublishPacerTest, AnOverrunStartsTheNextTickAtOnceWithoutCatchingUp) {
  const Clock::time_point start{};
  PublishPacer pacer(milliseconds(200), start);
  // The first tick takes 250 ms: no sleep, and the next deadline is 200 ms after that moment.
  EXPECT_EQ(pacer.after_tick(start + milliseconds(250)), std::nullopt);
  EXPECT_EQ(pacer.after_tick(start + milliseconds(260)), start + milliseconds(450));
  // A tick ending exactly on its deadline counts as an overrun too.
  EXPECT_EQ(pacer.after_tick(start + milliseconds(650)), std::nullopt);
  // A long stall (a second) is followed by one tick, then the normal rhythm: no burst of ticks.
  EXPECT_EQ(pacer.after_tick(start + milliseconds(1900)), std::nullopt);
  EXPECT_EQ(pacer.after_tick(start + milliseconds(1910)), start + milliseconds(2100));
}

}  // namespace
}  // namespace veltraxon::gateway
