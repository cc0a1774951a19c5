/*
 * Splits the wards reporting in one window into those that log for themselves and those only
 * counted, and writes one line for the counted ones. admit decides under the mutex and arms the
 * timer at the window's first held ward; the line then comes from that timer or from the first
 * admit after the window, whichever takes it first. Both log with the mutex released.
 */
#include "silent_ward_log.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

SilentWardLog::SilentWardLog(WardPool::Strand strand, double discovery_s, Clock::duration window)
    : strand_(std::move(strand)), discovery_s_(discovery_s), window_(window), timer_(strand_) {}

SilentWardLog::~SilentWardLog() {
  life_->end();
  timer_.cancel();
}

bool SilentWardLog::admit(std::string_view ward_id, Clock::time_point now) {
  std::string report;
  bool own = false;
  bool arm = false;
  {
    const std::lock_guard lock(mutex_);
    if (!started_ || now - window_start_ >= window_) {
      // Taken before window_start_ moves, since take_report_locked measures the old window by it.
      report = take_report_locked(now);
      started_ = true;
      window_start_ = now;
      own_ = 0;
    }
    if (own_ < kOwnPerWindow) {
      ++own_;
      own = true;
    } else {
      arm = held_++ == 0;
      if (named_.size() < kNamed) {
        named_.emplace_back(ward_id);
      }
    }
    if (arm) {
      timer_.expires_at(window_start_ + window_);
      timer_.async_wait([this, life = life_](const boost::system::error_code& error) {
        if (!error) {
          life->run([this] { report_when_due(); });
        }
      });
    }
  }
  if (!report.empty()) {
    spdlog::warn("{}", report);
  }
  return own;
}

void SilentWardLog::report_when_due() {
  std::string report;
  {
    const std::lock_guard lock(mutex_);
    report = take_report_locked(Clock::now());
  }
  if (!report.empty()) {
    spdlog::warn("{}", report);
  }
}

std::string SilentWardLog::take_report_locked(Clock::time_point now) {
  // Taking the line zeroes the count, so when the timer and a late admit both come, the second
  // finds nothing.
  if (held_ == 0 || now - window_start_ < window_) {
    return {};
  }
  std::string line = fmt::format("no matching autopilot discovered within {}s on the links of {} more ward(s), "
                                 "still listening: ",
                                 discovery_s_, held_);
  for (std::size_t i = 0; i < named_.size(); ++i) {
    line += (i == 0 ? "" : ", ") + log_text(named_[i]);
  }
  if (held_ > named_.size()) {
    line += fmt::format(" and {} more", held_ - named_.size());
  }
  held_ = 0;
  named_.clear();
  return line;
}

}  // namespace veltraxon::gateway
