/*
 * Runs a ward's commands one at a time, in the order accepted, and reports each through acks.
 * enqueue() checks a command on the caller's thread, answers ACCEPTED and puts it in the intake;
 * pump() moves the intake to the queue and starts the next command when none is running. Answers
 * are matched to the running command by serial number, and finish() sends the final ack and pumps
 * again. Two guards split the state: intake_mutex_ covers the intake, its closing reason and the
 * waiting count, and the lifeline covers the rest. Shutdown goes close_intake(), suspend(), end().
 */
#include "command_executor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "library_result.h"
#include "log_text.h"
#include "number_checks.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

// The given text is used only on success; a failure carries the name of the library's result
// instead.
Outcome action_outcome(WardActions::Result result, std::string text) {
  if (result == WardActions::Result::Success) {
    return {true, std::move(text)};
  }
  return {false, result_name(result)};
}

CommandExecutor::CommandExecutor(const WardConnection& connection, WardActions& ward_actions,
                                 TelemetryInfo& telemetry_info, WardMission& ward_mission,
                                 WardPool::Strand strand, AckCallback ack_callback,
                                 std::chrono::milliseconds mission_result_timeout)
    : connection_(connection),
      ward_actions_(ward_actions),
      telemetry_info_(telemetry_info),
      ward_mission_(ward_mission),
      strand_(std::move(strand)),
      ack_callback_(std::move(ack_callback)),
      mission_result_timeout_(mission_result_timeout),
      mission_timer_(strand_) {}

CommandExecutor::~CommandExecutor() {
  bool ended = false;
  life_->run([&] { ended = ended_; });
  // An owner that has already called end() gets no second shutdown; otherwise the full sequence
  // runs here, so that running and queued commands still get their final acks.
  if (!ended) {
    close_intake(kShuttingDown);
    suspend(kShuttingDown);
    end(kShuttingDown);
  }
  life_->end();
}

void CommandExecutor::close_intake(const std::string& reason) {
  // From here on nothing new is queued; what is in the intake is rejected by end(), in order.
  const std::lock_guard intake(intake_mutex_);
  // The first reason stays. After close_intake("a") and end("b"), commands that arrive late are
  // rejected with "a", while the running and queued ones get "b".
  if (!intake_closed_by_) {
    intake_closed_by_ = reason;
  }
}

// Stops new commands from starting and gives a running action up to kShutdownGrace to be answered.
// The queue is kept, so resume() can carry on with it.
void CommandExecutor::suspend(const std::string& reason) {
  std::promise<void> settled;
  bool action_under_way = false;
  life_->run([&] {
    held_by_ = reason;
    // An action the vehicle is answering: its answer decides, if it comes soon. A mission start or
    // pause, whose answer may take long, stays as it is: end() ends it, resume() lets it go on.
    if (running_ && !running_->awaits_mission) {
      action_under_way = true;
      on_settled_ = [&settled] { settled.set_value(); };
    }
  });
  if (action_under_way) {
    // Waits outside life_->run(), because the answer has to get through the lifeline to reach
    // finish().
    settled.get_future().wait_for(kShutdownGrace);
    // on_settled_ refers to the local promise, so after a time-out it must be cleared before this
    // function returns.
    life_->run([&] { on_settled_ = nullptr; });
  }
}

void CommandExecutor::resume() {
  bool ended = false;
  life_->run([&] {
    ended = ended_;
    if (!ended) {
      // Only the hold is lifted; an intake that was closed stays closed.
      held_by_.reset();
    }
  });
  if (!ended) {
    // Commands queued during the hold would otherwise wait until the next enqueue() caused a pump.
    post_on(life_, [this] { pump(); });
  }
}

void CommandExecutor::end(const std::string& reason) {
  close_intake(reason);
  life_->run([&] {
    // Both are set before finish(), which ends in pump(): without held_by_ that pump would start
    // the next queued command in the middle of the shutdown.
    ended_ = true;
    held_by_ = reason;
    // Final acks keep the order the commands were accepted in: the running command's first, then
    // the queued ones'.
    if (running_) {
      finish(running_->serial, {false, reason});
    }
    // The intake is closed by now, so this takes the last of it. An enqueue() still between its
    // ACCEPTED ack and its push sees the closing reason and rejects its own command.
    take_intake();
    while (!queue_.empty()) {
      send_ack(pop_queued().command, v1::COMMAND_STATUS_REJECTED, reason);
    }
  });
}

const char* CommandExecutor::action_name(const v1::Command& command) {
  switch (command.action_case()) {
    case v1::Command::kArm: return "arm";
    case v1::Command::kDisarm: return "disarm";
    case v1::Command::kTakeoff: return "takeoff";
    case v1::Command::kLand: return "land";
    case v1::Command::kRtl: return "rtl";
    case v1::Command::kGoto: return "goto";
    case v1::Command::kStartMission: return "start_mission";
    case v1::Command::kPauseMission: return "pause_mission";
    case v1::Command::ACTION_NOT_SET: break;
  }
  return "none";
}

// Only takeoff and goto are checked for bad numbers. A goto without a target passes here and is
// rejected when it is dispatched.
std::optional<std::string> CommandExecutor::value_problem(const v1::Command& command) {
  if (command.has_takeoff()) {
    return not_finite("altitude_rel_m", command.takeoff().altitude_rel_m());
  }
  if (command.has_goto_()) {
    if (command.goto_().has_target()) {
      if (auto problem = geo_point_problem(command.goto_().target())) {
        return problem;
      }
    }
    return not_finite("speed_m_s", command.goto_().speed_m_s());
  }
  return std::nullopt;
}

// A command refused up front gets a single REJECTED ack. Any other gets ACCEPTED, then one final
// ack.
void CommandExecutor::enqueue(v1::Command command) {
  if (command.action_case() == v1::Command::ACTION_NOT_SET) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, kNoAction);
    return;
  }
  if (const auto problem = value_problem(command)) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, *problem);
    return;
  }
  // The announcement is stored with the command. unsendable() compares it with the current one, so
  // a command does not run on a link that was lost and came back while it waited.
  const auto link = connection_.announced_link();
  if (!link) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, kLinkDown);
    return;
  }
  if (command.has_start_mission() && ward_mission_.transfer_pending()) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, kTransferPending);
    return;
  }
  // Only the intake's lock is taken here, never the lifeline's: the strand holds that while it
  // delivers acks, and an ack's observer may write to disk.
  std::optional<std::string> refusal;
  {
    const std::lock_guard intake(intake_mutex_);
    if (intake_closed_by_) {
      refusal = intake_closed_by_;
    } else if (waiting_ >= kMaxWaitingCommands) {
      // waiting_ counts the intake, the queue and places reserved by calls in progress, but not
      // the running command, which pop_queued() has already taken off.
      refusal = kQueueFull;
    } else {
      ++waiting_;  // the place is taken before ACCEPTED goes out
    }
  }
  if (refusal) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, *refusal);
    return;
  }
  // Taken before the ack goes out, so a slow delivery counts towards kMaxQueueWait.
  const auto accepted_at = std::chrono::steady_clock::now();
  // Sent before the command enters the intake: once there, it could run on the strand and its
  // final ack could overtake this one.
  send_ack(command, v1::COMMAND_STATUS_ACCEPTED, "queued");
  std::optional<std::string> closed_by;
  {
    const std::lock_guard intake(intake_mutex_);
    // Looked at again because close_intake() may have run while the ack was being delivered; the
    // reserved place is then given back.
    closed_by = intake_closed_by_;
    if (closed_by) {
      --waiting_;
    } else {
      intake_.push_back(Queued{command, accepted_at, *link});
    }
  }
  if (closed_by) {
    // Ended meanwhile: the command still gets its one final ack.
    send_ack(command, v1::COMMAND_STATUS_REJECTED, *closed_by);
    return;
  }
  post_on(life_, [this] { pump(); });
}

void CommandExecutor::take_intake() {
  const std::lock_guard intake(intake_mutex_);
  // Moves the list nodes without copying commands, keeps their order and leaves the intake empty,
  // so the lock is held only briefly.
  queue_.splice(queue_.end(), intake_);
}

// The queue must not be empty. Lowering waiting_ frees a place for a new command as soon as this
// one leaves the queue.
CommandExecutor::Queued CommandExecutor::pop_queued() {
  Queued next = std::move(queue_.front());
  queue_.pop_front();
  const std::lock_guard intake(intake_mutex_);
  --waiting_;
  return next;
}

// Repeats the checks that time can overturn between enqueue() and the start: age, link and mission
// transfer. An empty result means the command may go.
std::optional<std::string> CommandExecutor::unsendable(const Queued& queued) const {
  if (std::chrono::steady_clock::now() - queued.accepted_at > kMaxQueueWait) {
    return kTooLate;
  }
  const auto link = connection_.announced_link();
  if (!link) {
    return kLinkDown;
  }
  if (*link != queued.link_announcement) {
    return kLinkLost;
  }
  if (queued.command.has_start_mission() && ward_mission_.transfer_pending()) {
    return kTransferPending;
  }
  return std::nullopt;
}

void CommandExecutor::send_ack(const v1::Command& command, v1::CommandStatus status,
                               const std::string& text) {
  v1::CommandAck ack;
  ack.set_command_id(command.command_id());
  ack.set_ward_id(command.ward_id());
  ack.set_status(status);
  ack.set_message(text);
  if (status == v1::COMMAND_STATUS_REJECTED) {
    spdlog::warn("{} for {} rejected: {}", action_name(command), log_text(command.ward_id()),
                 log_text(text));
  }
  if (!ack_callback_) {
    return;
  }
  // A failed delivery is logged and goes no further, so the caller's remaining steps, such as
  // starting the next command, still run.
  try {
    ack_callback_(ack);
  } catch (const std::exception& error) {
    spdlog::error("delivering the ack of command_id '{}' failed: {}", log_text(command.command_id()),
                  error.what());
  }
}

void CommandExecutor::pump() {
  take_intake();
  // A command that is no longer sendable is acked and the loop tries the next. One that is started
  // normally leaves running_ set, which ends the loop; if it finished at once, finish() has
  // already pumped the rest.
  while (!running_ && !held_by_ && !queue_.empty()) {
    Queued next = pop_queued();
    if (const auto reason = unsendable(next)) {
      send_ack(next.command, v1::COMMAND_STATUS_REJECTED, *reason);
      continue;
    }
    execute(next.command);
  }
}

void CommandExecutor::execute(const v1::Command& command) {
  spdlog::info("executing {} for {} (command_id={})", action_name(command),
               log_text(command.ward_id()), log_text(command.command_id()));
  // Tells a late answer from a current one: if command 7 timed out and 8 is running, an answer for
  // 7 no longer matches and is dropped.
  const auto serial = ++serial_;
  // Set before dispatch(), which reads the serial from it and may be answered immediately.
  running_ = Running{command, serial};
  try {
    dispatch(command, finisher(serial));
  } catch (const std::exception& error) {
    // The command still gets its one final ack.
    spdlog::error("executing {} for {} failed: {}", action_name(command),
                  log_text(command.ward_id()), error.what());
    // If the command had already ended before the throw, the serial no longer matches and this
    // call does nothing.
    finish(serial, {false, std::string("internal error: ") + error.what()});
  }
}

CommandExecutor::Step CommandExecutor::finisher(std::uint64_t serial) {
  return [this, serial](const Outcome& outcome) { finish(serial, outcome); };
}

template <typename Result, typename Then>
std::function<void(Result)> CommandExecutor::on_answer(std::uint64_t serial, Then then) {
  // The answer comes on a library thread (or at once, here); it is taken up on the strand, and only
  // while that command is still the one running.
  return on_strand(life_, [this, serial, then = std::move(then)](Result result) {
    if (running_ && running_->serial == serial) {
      try {
        then(result);
      } catch (const std::exception& error) {
        spdlog::error("executing {} for {} failed: {}", action_name(running_->command),
                      log_text(running_->command.ward_id()), error.what());
        finish(serial, {false, std::string("internal error: ") + error.what()});
      }
    }
  });
}

void CommandExecutor::finish(std::uint64_t serial, const Outcome& outcome) {
  if (!running_ || running_->serial != serial) {
    return;  // already ended (a time-out, a shutdown)
  }
  // Taken out of running_ before the ack is sent, so a second outcome for the same serial stops at
  // the check above and the pump below finds the place free.
  const Running ended = std::move(*running_);
  running_.reset();
  // A timer handler already queued cannot be called back by cancel(); it is then ignored through
  // its serial.
  mission_timer_.cancel();
  if (ended.interrupting) {
    // Settles the hold placed by hold_for_interruption() before the ack tells anyone the outcome.
    ward_mission_.settle_interruption(outcome.ok);
  }
  send_ack(ended.command, outcome.ok ? v1::COMMAND_STATUS_SUCCESS : v1::COMMAND_STATUS_REJECTED,
           outcome.text);
  if (on_settled_) {
    // Emptied before it is called, so the promise in suspend() is set only once.
    std::exchange(on_settled_, nullptr)();
  }
  pump();
}

void CommandExecutor::dispatch(const v1::Command& command, const Step& done) {
  const auto serial = running_->serial;
  // The completion copies `done` because it may run after dispatch() has returned; the reference
  // captures of `action` itself are used only during this call.
  const auto action = [&](void (WardActions::*call)(WardActions::Completion)) {
    (ward_actions_.*call)(on_answer<WardActions::Result>(
        serial, [done](WardActions::Result result) { done(action_outcome(result, "")); }));
  };
  // Runs an action that interrupts the running mission, which counts as interrupted only when the
  // outcome is ok.
  const auto interrupting = [&](void (WardActions::*call)(WardActions::Completion)) {
    // Flag and hold come before the call, because finish() reads the flag and the answer may
    // arrive at once.
    running_->interrupting = true;
    ward_mission_.hold_for_interruption();
    action(call);
  };
  switch (command.action_case()) {
    case v1::Command::kArm:
      return action(&WardActions::arm);
    case v1::Command::kDisarm:
      // A forced disarm goes to kill() and interrupts the mission; a plain one does neither.
      if (command.disarm().force()) {
        return interrupting(&WardActions::kill);
      }
      return action(&WardActions::disarm);
    case v1::Command::kTakeoff:
      return dispatch_takeoff(command.takeoff().altitude_rel_m(), done);
    case v1::Command::kLand:
      return interrupting(&WardActions::land);
    case v1::Command::kRtl:
      return interrupting(&WardActions::return_to_launch);
    case v1::Command::kGoto:
      return dispatch_goto(command.goto_(), done);
    case v1::Command::kStartMission:
      return dispatch_start_mission(done);
    case v1::Command::kPauseMission:
      return dispatch_pause(done);
    case v1::Command::ACTION_NOT_SET:
      break;
  }
  // enqueue() already refuses commands without an action; ending here keeps a case the switch does
  // not handle from occupying running_ for good.
  done({false, kNoAction});
}

// Takes one or two steps: with a positive altitude that is set first, and only its success leads
// to the takeoff. Both answers carry the same serial, so the command stays the running one
// throughout.
void CommandExecutor::dispatch_takeoff(float altitude, const Step& done) {
  const auto serial = running_->serial;
  const auto take_off = [this, serial, done] {
    ward_actions_.takeoff(on_answer<WardActions::Result>(
        serial, [done](WardActions::Result result) { done(action_outcome(result, "")); }));
  };
  // Zero and negative altitudes skip the setting step and take off without changing the altitude.
  if (!(altitude > 0.0F)) {
    take_off();
    return;
  }
  ward_actions_.set_takeoff_altitude(
      altitude, on_answer<WardActions::Result>(serial, [this, done, take_off](WardActions::Result result) {
        if (result != WardActions::Result::Success) {
          done({false, "setting takeoff altitude failed: " + result_name(result)});
          return;
        }
        if (held_by_) {
          done({false, *held_by_});  // the ward is going: no takeoff it could not watch
          return;
        }
        take_off();
      }));
}

void CommandExecutor::dispatch_goto(const v1::GotoCommand& command, const Step& done) {
  if (!command.has_target()) {
    done({false, "goto has no target"});
    return;
  }
  const auto& target = command.target();
  float altitude = target.altitude_msl_m();
  if (!(altitude > 0.0F)) {
    // No absolute altitude given: above home when a relative one is, else the present height.
    const auto position = telemetry_info_.get_position();
    // Absolute minus relative height gives the height of home: at 520 m absolute and 20 m
    // relative, home is at 500 m, and a target 30 m above it becomes 530 m. With no relative
    // height either, the goto stays at 520 m.
    altitude = target.altitude_rel_m() > 0.0F
                   ? position.absolute_altitude_m - position.relative_altitude_m +
                         target.altitude_rel_m()
                   : position.absolute_altitude_m;
    if (!std::isfinite(altitude)) {
      done({false, "goto altitude unknown: no position received from the ward yet"});
      return;
    }
  }
  const auto serial = running_->serial;
  // Placed after the checks above, so a goto rejected for its target or altitude leaves the
  // mission alone.
  running_->interrupting = true;
  ward_mission_.hold_for_interruption();
  const double latitude = target.latitude_deg();
  const double longitude = target.longitude_deg();
  const auto fly = [this, serial, done, latitude, longitude, altitude] {
    ward_actions_.goto_location(
        latitude, longitude, altitude, std::numeric_limits<float>::quiet_NaN(),
        on_answer<WardActions::Result>(
            serial, [done](WardActions::Result result) { done(action_outcome(result, "")); }));
  };
  // Without a positive speed the flight starts directly, with the current speed left as it is.
  if (!(command.speed_m_s() > 0.0F)) {
    fly();
    return;
  }
  ward_actions_.set_current_speed(
      command.speed_m_s(), on_answer<WardActions::Result>(serial, [this, done, fly](WardActions::Result result) {
        // The flight is started only after the speed was accepted; a failure ends the command
        // without one.
        if (result != WardActions::Result::Success) {
          done({false, "setting speed failed: " + result_name(result)});
          return;
        }
        if (held_by_) {
          done({false, *held_by_});  // the ward is going: no flight it could not watch
          return;
        }
        fly();
      }));
}

void CommandExecutor::await_mission(const std::function<void(WardMission::Completion)>& starter,
                                    const char* success_text, const Step& done) {
  const auto serial = running_->serial;
  // Tells suspend() not to wait for this command.
  running_->awaits_mission = true;
  // No answer within the time: the command ends, and the ward's next command goes.
  mission_timer_.expires_after(mission_result_timeout_);
  // finish() cancels the timer, which arrives here as an error and is ignored. Of the time-out and
  // the real answer, whichever reaches finish() first decides; the other no longer matches the
  // serial.
  mission_timer_.async_wait([this, life = life_, serial](const boost::system::error_code& error) {
    if (!error) {
      life->run([&] { finish(serial, {false, result_name(WardMission::Result::Timeout)}); });
    }
  });
  const std::string text = success_text;
  // Called after the timer is armed: an immediate answer then finds a timer to cancel, instead of
  // one being armed for a command that has ended.
  starter(on_answer<WardMission::Result>(serial, [done, text](WardMission::Result result) {
    if (result == WardMission::Result::Success) {
      done({true, text});
      return;
    }
    done({false, result_name(result)});
  }));
}

void CommandExecutor::dispatch_start_mission(const Step& done) {
  await_mission([this](WardMission::Completion answer) { ward_mission_.start_async(std::move(answer)); }, "",
                done);
}

// Pauses the mission only when the vehicle reports mission mode; in other modes it is told to
// hold. The success text, "pause" or "hold", shows which was done.
void CommandExecutor::dispatch_pause(const Step& done) {
  if (telemetry_info_.get_flight_mode() == veltraxon::mav::Telemetry::FlightMode::Mission) {
    await_mission([this](WardMission::Completion answer) { ward_mission_.pause_async(std::move(answer)); },
                  "pause", done);
    return;
  }
  const auto serial = running_->serial;
  // Unlike the mission pause, this has no timer and leaves awaits_mission unset, so suspend()
  // gives it the grace time.
  ward_actions_.hold(on_answer<WardActions::Result>(serial, [done](WardActions::Result result) {
    if (result == WardActions::Result::Success) {
      done({true, "hold"});
      return;
    }
    done({false, result_name(result)});
  }));
}

}  // namespace veltraxon::gateway
