/*
 * Drives one ward's link as a state machine: stopped, adding the URL, searching for a vehicle, up.
 * Library notices enter through on_change() and timer expiries through after(), both run under the
 * lifeline on the strand, so the state needs no lock of its own here. attempt() adds the URL,
 * search() looks for the vehicle, link_up() binds and announces it and starts the rate requests. A
 * lost vehicle leads back to searching, a closed connection back to adding. step_ tells a timer
 * armed for the present step from one that was overtaken.
 */
#include "link_keeper.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

LinkKeeper::LinkKeeper(WardConnection& connection, TelemetryInfo& telemetry, WardPool::Strand strand,
                       std::uint32_t configured_system_id, Announcer announcer, Timing timing,
                       OutOfDescriptorsWarning* descriptor_warning, SilentWardLog* silent_wards,
                       std::string ward_id)
    : connection_(connection),
      telemetry_(telemetry),
      strand_(std::move(strand)),
      configured_system_id_(configured_system_id),
      announcer_(std::move(announcer)),
      timing_(timing),
      descriptor_warning_(descriptor_warning),
      silent_wards_(silent_wards),
      ward_id_(std::move(ward_id)),
      rate_retries_(timing.first_rate_retry, timing.last_rate_retry),
      attempt_timer_(strand_),
      rate_timer_(strand_) {}

// Queued handlers share the lifeline but hold a bare pointer to the keeper. So the timers are
// cancelled and the link is marked not announced first, and the lifeline is ended before the
// members it guards go away.
LinkKeeper::~LinkKeeper() {
  stop();
  life_->end();
}

bool LinkKeeper::start() {
  bool started = false;
  life_->run([&] {
    if (state_ != State::kStopped) {
      return;
    }
    state_ = State::kAdding;
    // Counting up here and in stop() keeps a timer handler of an earlier run from acting in this
    // one.
    ++step_;
    // A new run logs its first failure at once, whatever the run before it logged last.
    last_logged_.reset();
    started = true;
    first_attempt();
  });
  return started;
}

bool LinkKeeper::stop() {
  bool stopped = false;
  life_->run([&] {
    if (state_ == State::kStopped) {
      return;
    }
    state_ = State::kStopped;
    ++step_;
    attempt_timer_.cancel();
    rate_timer_.cancel();
    // Nothing more is sent over a link that nobody watches.
    connection_.set_link_announced(false);
    stopped = true;
  });
  return stopped;
}

bool LinkKeeper::started() const {
  bool running = false;
  life_->run([&] { running = state_ != State::kStopped; });
  return running;
}

// A true answer also records the time, so it is used up by asking: ask only when the line is about
// to be logged. With an interval of 30 s, a failure at 0 s is logged, one at 29 s is not, and one
// at 30 s is again.
bool LinkKeeper::log_due() {
  const auto now = Clock::now();
  if (last_logged_ && now - *last_logged_ < timing_.log_interval) {
    return false;
  }
  last_logged_ = now;
  return true;
}

void LinkKeeper::log_retry() {
  spdlog::warn("retrying connection to {} in {}ms", log_text(connection_.get_connection_url()),
               timing_.retry_interval.count());
}

// Setting a new expiry cancels the wait already pending, so one follow-up is armed at a time. A
// handler that was already queued when its timer was cancelled arrives without an error, and the
// step catches it: armed at step 4, it does nothing once link_up() has counted to 5. Callers that
// change the step must therefore do so before they call this.
void LinkKeeper::after(std::chrono::milliseconds delay, void (LinkKeeper::*fn)()) {
  const auto step = step_;
  attempt_timer_.expires_after(delay);
  attempt_timer_.async_wait([this, life = life_, step, fn](const boost::system::error_code& error) {
    if (error) {
      return;  // cancelled: the loop moved on
    }
    life->run([&] {
      if (step == step_ && state_ != State::kStopped) {
        (this->*fn)();
      }
    });
  });
}

void LinkKeeper::first_attempt() {
  // The state stays kAdding on this path, which is what attempt() requires when it gets its turn.
  const auto on_strand_now = [this] { post_on(life_, [this] { attempt(); }); };
  if (!connection_.is_added() && descriptors_exhausted_for_a_ward()) {
    on_strand_now();
    return;
  }
  // The false keeps a refusal from being logged on the caller's thread. A look-up still under way
  // takes the same path as a refusal: attempt() asks again on the strand and sets up the waiting
  // there.
  if (connection_.add(on_strand(life_, [this] { on_change(); }), false) !=
      WardConnection::AddStatus::kAdded) {
    on_strand_now();  // tried (and logged) again there
    return;
  }
  state_ = State::kSearching;
  ++step_;
  // search() may log and announce, so it is posted instead of called. By its turn a notice may
  // have brought the link up or stop() may have ended the run, hence the second look at the state.
  post_on(life_, [this] {
    if (state_ == State::kSearching) {
      search();
    }
  });
  after(timing_.wait_report_delay, &LinkKeeper::report_no_vehicle);
}

void LinkKeeper::attempt() {
  if (state_ != State::kAdding) {
    return;
  }
  // Both the retry timer and the answer of a host look-up lead here. Whichever comes first makes
  // the other's timer stale, so one cause does not start two attempts.
  ++step_;
  attempt_timer_.cancel();
  looking_up_ = false;
  // A URL that stayed added through a stop() skips the descriptor check.
  if (!connection_.is_added() && descriptors_exhausted_for_a_ward()) {
    // The ward waits for descriptors like for a port in use, without a line of its own.
    if (descriptor_warning_ != nullptr) {
      descriptor_warning_->refused();
    }
    after(timing_.retry_interval, &LinkKeeper::attempt);
    return;
  }
  // Notices come from library threads; each becomes a look at the link on the strand.
  const auto notice = on_strand(life_, [this] { on_change(); });
  const auto now = Clock::now();
  // The same test as log_due(), but without recording the time. Were the time recorded here,
  // log_due() in the refused case below would find it just set and drop the retry line.
  const bool log_now = !last_logged_ || now - *last_logged_ >= timing_.log_interval;
  switch (connection_.add(notice, log_now)) {
    case WardConnection::AddStatus::kAdded:
      state_ = State::kSearching;
      search();
      // search() may have brought the link up already; the report is armed only while there is
      // still something to wait for.
      if (state_ == State::kSearching) {
        after(timing_.wait_report_delay, &LinkKeeper::report_no_vehicle);
      }
      return;
    case WardConnection::AddStatus::kLookingUp:
      // The answer comes as a notice; a look-up that takes long is logged like a failed attempt.
      looking_up_ = true;
      after(timing_.wait_report_delay, &LinkKeeper::report_slow_lookup);
      return;
    case WardConnection::AddStatus::kRefused:
      if (log_due()) {
        log_retry();
      }
      after(timing_.retry_interval, &LinkKeeper::attempt);
      return;
  }
}

// looking_up_ stays set, so an answer that arrives during the retry interval still starts an
// attempt at once through on_change().
void LinkKeeper::report_slow_lookup() {
  if (state_ != State::kAdding) {
    return;
  }
  if (log_due()) {
    spdlog::warn("looking up the host of {} takes longer than {}s; waiting on at the next attempt",
                 log_text(connection_.get_connection_url()), kWaitReportDelayS);
    log_retry();
  }
  after(timing_.retry_interval, &LinkKeeper::attempt);
}

// Arms itself again for as long as the search lasts. The longer of the two delays counts: with a
// report delay of 3 s and a log interval of 30 s, the next report is due 30 s later.
void LinkKeeper::report_no_vehicle() {
  if (state_ != State::kSearching) {
    return;
  }
  // log_due() comes first, so silent_wards is asked only when a line is due. The interval starts
  // anew even when silent_wards does not admit the line.
  if (log_due() && (silent_wards_ == nullptr || silent_wards_->admit(ward_id_))) {
    spdlog::warn("{}", no_vehicle_warning(connection_.get_connection_url(), kWaitReportDelayS,
                                          configured_system_id_, connection_.heard_systems()));
    log_retry();
  }
  // Still listening: the vehicle is bound the moment it is heard. Only the log line waits.
  after(std::max(timing_.log_interval, timing_.wait_report_delay), &LinkKeeper::report_no_vehicle);
}

// A notice says only that something changed, so the connection itself is asked what is true now.
// Notices that change nothing, such as one while the bound vehicle is still connected, fall
// through.
void LinkKeeper::on_change() {
  if (state_ == State::kStopped) {
    return;
  }
  // Checked before the state, because a closed connection sends adding, searching and up alike
  // back to a fresh attempt.
  if (connection_.reopen_if_closed()) {
    link_closed();
    return;
  }
  switch (state_) {
    case State::kStopped:
      return;
    case State::kAdding:
      if (looking_up_) {
        attempt();  // the host name's answer came in
      }
      return;
    case State::kSearching:
      search();
      return;
    case State::kUp:
      if (!connection_.is_connected()) {
        link_lost();
      }
      return;
  }
}

void LinkKeeper::search() {
  if (const auto vehicle = connection_.find_vehicle()) {
    link_up(vehicle);
  }
}

void LinkKeeper::link_up(const std::shared_ptr<veltraxon::mav::System>& vehicle) {
  const bool other_vehicle = connection_.bind(vehicle);
  if (!connection_.is_connected()) {
    return;  // gone again meanwhile; its return is a notice of its own
  }
  ++step_;
  attempt_timer_.cancel();
  state_ = State::kUp;
  // The first failure after a later loss is then logged at once.
  last_logged_.reset();
  spdlog::info("ward connected (system_id={})", configured_system_id_);
  // An exception from the announcer stops here, so that the link is still marked announced and the
  // rate still asked for.
  try {
    if (other_vehicle && announcer_.new_vehicle) {
      announcer_.new_vehicle();
    }
    if (announcer_.link) {
      announcer_.link(true);
    }
  } catch (const std::exception& error) {
    spdlog::error("announcing the link of {} failed: {}", log_text(connection_.get_connection_url()),
                  error.what());
  }
  connection_.set_link_announced(true);
  announcement_ = connection_.announced_link().value_or(0);
  rate_retries_.reset();
  request_rate(announcement_);
}

// The number ties a request, its answer and its retry to one announcement of the link. If the link
// was lost and announced anew as 8, an answer or timer belonging to 7 is dropped, and only the
// newer chain goes on. The rate timer relies on this number, not on step_.
void LinkKeeper::request_rate(std::uint64_t announcement) {
  if (state_ != State::kUp || announcement != announcement_) {
    return;
  }
  telemetry_.set_telemetry_rate(
      kPositionRateHz, on_strand(life_, [this, announcement](bool accepted) {
        if (accepted || state_ != State::kUp || announcement != announcement_) {
          return;
        }
        // A vehicle that does not take the rate is asked again, less and less often.
        rate_timer_.expires_after(rate_retries_.next());
        rate_timer_.async_wait([this, life = life_, announcement](const boost::system::error_code& error) {
          if (!error) {
            life->run([&] { request_rate(announcement); });
          }
        });
      }));
}

// The mark on the connection is taken back before the loss is told, the reverse of link_up(),
// which sets it after telling. The caller sets the next state.
void LinkKeeper::announce_loss() {
  ++step_;
  rate_timer_.cancel();
  connection_.set_link_announced(false);
  spdlog::warn("ward link lost (system_id={}), reconnecting", configured_system_id_);
  try {
    if (announcer_.link) {
      announcer_.link(false);
    }
  } catch (const std::exception& error) {
    spdlog::error("announcing the link of {} failed: {}", log_text(connection_.get_connection_url()),
                  error.what());
  }
}

void LinkKeeper::link_lost() {
  announce_loss();
  // Set before search(), which may move the state on to kUp; set afterwards, it would overwrite
  // that.
  state_ = State::kSearching;
  // Another vehicle may be there already (a ward that takes any autopilot).
  search();
  if (state_ == State::kSearching) {
    after(timing_.wait_report_delay, &LinkKeeper::report_no_vehicle);
  }
}

void LinkKeeper::link_closed() {
  // Only a link that was up has been announced, so only then is there a loss to tell.
  if (state_ == State::kUp) {
    announce_loss();
  }
  ++step_;
  rate_timer_.cancel();
  state_ = State::kAdding;
  last_logged_.reset();
  // Opened again on the retry timer, like any attempt that failed.
  after(timing_.retry_interval, &LinkKeeper::attempt);
}

}  // namespace veltraxon::gateway
