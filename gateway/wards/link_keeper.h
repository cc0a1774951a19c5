#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/backoff.h"
#include "open_files.h"
#include "silent_ward_log.h"
#include "telemetry.h"
#include "ward_connection.h"
#include "ward_pool.h"

namespace veltraxon::gateway {

// The position rate asked of every vehicle once its link is up.
inline constexpr float kPositionRateHz = 5.0F;

// How long a link waits for a vehicle to be heard, or for its host name to be looked up, before
// it reports that it is still waiting (and waits on): the "within 3s" of those lines.
inline constexpr double kWaitReportDelayS = 3.0;

// How often the link keeper tries and logs; shorter in tests.
struct ReconnectTiming {
  std::chrono::milliseconds retry_interval = WardConnection::kDefaultRetryInterval;
  std::chrono::milliseconds wait_report_delay{static_cast<int>(kWaitReportDelayS * 1000)};
  std::chrono::milliseconds log_interval = WardConnection::kRetryLogInterval;
  std::chrono::milliseconds first_rate_retry{1000};
  std::chrono::milliseconds last_rate_retry{60000};
};

// Keeps one ward's link while the ward is started: a state machine on the ward's strand, driven by
// the library's notices and completions and by timers, which neither polls nor waits.
//
// - Adds the ward's URL to the core; a URL the core refuses (or whose host cannot be looked up) is
//   tried again every retry interval. The URL is not added while only the descriptors kept for
//   clients, trackers and the gateway's files are left (descriptors_exhausted_for_a_ward): that
//   too is a failed attempt, logged through descriptor_warning (at most once a minute for every
//   ward that shares it) instead of the ward's own lines.
// - Binds the vehicle as soon as the library reports one on the ward's own link, then announces a
//   vehicle other than the one bound before (announce new_vehicle), announces the link
//   (link(true), LINK_CONNECTED), marks it announced on the connection and asks the vehicle for
//   its position rate, again after 1 s, 2 s, 4 s ... up to 60 s while the vehicle does not take
//   it.
// - When the library reports the bound vehicle's link down: marks it not announced, announces the
//   loss (link(false), LINK_LOST) and waits for the vehicle (or, for a ward that takes any
//   autopilot, the next one) to be reported again. Each loss and each return is announced once.
// - When the library reports the connection itself closed (its device went away: a USB radio
//   pulled), the loss is announced likewise, the connection is taken out of the core and the URL
//   added again every retry interval until the device is back.
// - A failed attempt (URL refused, host not looked up, no vehicle within the wait-report delay) is
//   logged the first time, then at most once per log interval, with "retrying connection to ...".
//   No vehicle found is logged through silent_wards, when given, which counts it instead while
//   many wards report the same (SilentWardLog).
// - stop() ends all of it at once without announcing anything; the URL stays added and the
//   vehicle bound (WardConnection's destructor releases them), so start() takes up where it was.
//
// configured_system_id is the ward's configured id (0: any autopilot), used in log lines only.
class LinkKeeper {
 public:
  struct Announcer {
    std::function<void(bool connected)> link;
    std::function<void()> new_vehicle;
  };

  using Timing = ReconnectTiming;

  // ward_id: the ward's id, as silent_wards names it.
  LinkKeeper(WardConnection& connection, TelemetryInfo& telemetry, WardPool::Strand strand,
             std::uint32_t configured_system_id, Announcer announcer, Timing timing = {},
             OutOfDescriptorsWarning* descriptor_warning = nullptr,
             SilentWardLog* silent_wards = nullptr, std::string ward_id = {});
  ~LinkKeeper();

  LinkKeeper(const LinkKeeper&) = delete;
  LinkKeeper& operator=(const LinkKeeper&) = delete;

  // Both may be called from any thread but the ward's strand. False when already so. start() adds
  // the URL to the core before it returns, so that the descriptor it takes is counted by the next
  // ward's check; nothing is announced on the caller's thread.
  bool start();
  bool stop();
  bool started() const;

 private:
  enum class State { kStopped, kAdding, kSearching, kUp };
  using Clock = std::chrono::steady_clock;

  // Each runs on the strand under the lifeline.
  void attempt();
  // The first attempt, on the caller of start(): the URL is added at once, but nothing is logged or
  // announced on that thread (a client's request may be running there); the rest goes on the strand.
  void first_attempt();
  void search();
  void on_change();
  void link_up(const std::shared_ptr<veltraxon::mav::System>& vehicle);
  void link_lost();
  void link_closed();
  void announce_loss();
  void request_rate(std::uint64_t announcement);
  void report_no_vehicle();
  void report_slow_lookup();
  // Arms the attempt timer; its expiry runs fn unless the loop was stopped or moved on meanwhile.
  void after(std::chrono::milliseconds delay, void (LinkKeeper::*fn)());
  // True when a failed attempt is logged now (the first, then once per log interval).
  bool log_due();
  void log_retry();

  WardConnection& connection_;
  TelemetryInfo& telemetry_;
  const WardPool::Strand strand_;
  const std::uint32_t configured_system_id_;
  const Announcer announcer_;
  const Timing timing_;
  OutOfDescriptorsWarning* const descriptor_warning_;
  SilentWardLog* const silent_wards_;
  const std::string ward_id_;
  const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>(strand_);

  // Under the lifeline.
  State state_ = State::kStopped;
  // Counted up at every start, stop and state change that makes an armed timer stale.
  std::uint64_t step_ = 0;
  std::optional<Clock::time_point> last_logged_;
  std::uint64_t announcement_ = 0;
  bool looking_up_ = false;  // the URL's host name is being looked up
  Backoff<std::chrono::milliseconds> rate_retries_;
  boost::asio::steady_timer attempt_timer_;
  boost::asio::steady_timer rate_timer_;
};

}  // namespace veltraxon::gateway
