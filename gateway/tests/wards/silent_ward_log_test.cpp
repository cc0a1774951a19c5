#include "wards/silent_ward_log.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::LogCapture;
using test_rig::wait_for;
using spdlog::level::warn;

constexpr const char* kCountLine = "no matching autopilot discovered within 3s on the links of";

// The first wards of a window log their own lines; the rest are counted in one line when the
// window ends, with nobody reporting after it, and a ward reporting in the next window logs its
// own lines again.
TEST(SilentWardLog, ManyWardsBecomeOneLineAWindow) {
  LogCapture log;
  WardPool pool(1);
  SilentWardLog silent(pool.make_strand(), 3.0, 200ms);
  std::size_t own = 0;
  for (int i = 0; i < 25; ++i) {
    own += silent.admit("w-" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(own, SilentWardLog::kOwnPerWindow);
  ASSERT_TRUE(wait_for([&] { return log.has(warn, kCountLine); }));
  EXPECT_TRUE(log.has(warn, "no matching autopilot discovered within 3s on the links of 15 more ward(s), still "
                            "listening: w-10, w-11, w-12, w-13, w-14 and 10 more"));
  EXPECT_TRUE(silent.admit("w-0"));
  EXPECT_EQ(log.count(warn, kCountLine), 1U);
}

// A ward reporting after the window, before its timer has run, brings the count line itself,
// and the timer then finds nothing left to log.
TEST(SilentWardLog, AReportAfterTheWindowLogsTheCountFirst) {
  LogCapture log;
  WardPool pool(1);
  SilentWardLog silent(pool.make_strand(), 3.0, 1min);
  const auto start = SilentWardLog::Clock::now();
  for (int i = 0; i < 12; ++i) {
    silent.admit("w-" + std::to_string(i), start);
  }
  EXPECT_FALSE(log.has(warn, kCountLine));
  EXPECT_TRUE(silent.admit("w-0", start + 1min));
  EXPECT_TRUE(log.has(warn, "no matching autopilot discovered within 3s on the links of 2 more ward(s), still "
                            "listening: w-10, w-11"));
}

}  // namespace
}  // namespace veltraxon::gateway
