#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ward_pool.h"

namespace veltraxon::gateway {

// The warnings of wards that find no vehicle on their links, together. A ward logs its own lines
// once, then at most once a minute (LinkKeeper), which is right for a few wards and thousands
// of lines a minute for thousands of them. So only the first kOwnPerWindow wards to report in a
// minute log their own lines; the others are counted, and once that minute is over one line says
// how many there were and names the first few:
// "no matching autopilot discovered within 3s on the links of 4990 more ward(s), still listening:
// bench-10, bench-11, bench-12, bench-13, bench-14 and 4985 more"
// A ward alone, or a handful, logs as before. Thread-safe; the count line is logged on a strand of
// the ward pool when the minute ends, also when no ward reports after it.
class SilentWardLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kOwnPerWindow = 10;
  static constexpr std::size_t kNamed = 5;
  static constexpr std::chrono::minutes kWindow{1};

  // discovery_s: the wait the count line names ("within 3s").
  SilentWardLog(WardPool::Strand strand, double discovery_s, Clock::duration window = kWindow);
  ~SilentWardLog();
  SilentWardLog(const SilentWardLog&) = delete;
  SilentWardLog& operator=(const SilentWardLog&) = delete;

  // A ward found no vehicle and is due to log it: true when it logs its own lines now, false when
  // it is counted for the window's count line instead.
  bool admit(std::string_view ward_id, Clock::time_point now = Clock::now());

 private:
  // The count line of a window over by `now`, taken; empty when none is due.
  std::string take_report_locked(Clock::time_point now);
  void report_when_due();

  const WardPool::Strand strand_;
  const double discovery_s_;
  const Clock::duration window_;
  const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>(strand_);
  std::mutex mutex_;
  bool started_ = false;
  Clock::time_point window_start_;
  std::size_t own_ = 0;
  std::uint64_t held_ = 0;
  std::vector<std::string> named_;
  boost::asio::steady_timer timer_;  // armed for the end of a window that holds wards back
};

}  // namespace veltraxon::gateway
