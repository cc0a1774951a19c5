#include "command_executor.h"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

namespace {

constexpr const char* kShuttingDown = "gateway shutting down";

// Where the vehicle answers a mission start or pause; shared with the completion, which may run
// after the waiting command thread has given up.
struct PendingMissionResult {
  std::mutex mutex;
  std::condition_variable_any signal;
  bool received = false;
  WardMission::Result result = WardMission::Result::Unknown;
};

}  // namespace

Outcome action_outcome(WardActions::Result result, std::string text) {
  if (result == WardActions::Result::Success) {
    return {true, std::move(text)};
  }
  return {false, WardActions::result_name(result)};
}

std::optional<WardMission::Result> wait_for_mission_result(
    std::stop_token stop, const std::function<void(WardMission::Completion)>& starter,
    std::chrono::milliseconds timeout) {
  const auto pending = std::make_shared<PendingMissionResult>();
  starter([pending](WardMission::Result result) {
    {
      const std::lock_guard lock(pending->mutex);
      pending->result = result;
      pending->received = true;
    }
    pending->signal.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  pending->signal.wait_for(lock, stop, timeout, [&pending] { return pending->received; });
  if (pending->received) {
    return pending->result;
  }
  if (stop.stop_requested()) {
    return std::nullopt;
  }
  return WardMission::Result::Timeout;
}

CommandExecutor::CommandExecutor(const WardConnection& connection, WardActions& ward_actions,
                                 TelemetryInfo& telemetry_info, WardMission& ward_mission,
                                 AckCallback ack_callback)
    : connection_(connection),
      ward_actions_(ward_actions),
      telemetry_info_(telemetry_info),
      ward_mission_(ward_mission),
      ack_callback_(std::move(ack_callback)),
      worker_([this](std::stop_token stop) { run(std::move(stop)); }) {}

CommandExecutor::~CommandExecutor() {
  worker_.request_stop();
  if (worker_.joinable()) {
    worker_.join();
  }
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

void CommandExecutor::enqueue(v1::Command command) {
  if (command.action_case() == v1::Command::ACTION_NOT_SET) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, "command has no action");
    return;
  }
  const auto link = connection_.announced_link();
  if (!link) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, kLinkDown);
    return;
  }
  bool full = false;
  {
    const std::lock_guard lock(queue_mutex_);
    full = queue_.size() + arriving_ >= kMaxWaitingCommands;
    if (!full) {
      ++arriving_;
    }
  }
  if (full) {
    send_ack(command, v1::COMMAND_STATUS_REJECTED, kQueueFull);
    return;
  }
  const auto accepted_at = std::chrono::steady_clock::now();
  send_ack(command, v1::COMMAND_STATUS_ACCEPTED, "queued");
  {
    const std::lock_guard lock(queue_mutex_);
    --arriving_;
    queue_.push_back(Queued{std::move(command), accepted_at, *link});
  }
  queue_signal_.notify_all();
}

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
  try {
    ack_callback_(ack);
  } catch (const std::exception& error) {
    spdlog::error("delivering the ack of command_id '{}' failed: {}", log_text(command.command_id()),
                  error.what());
  }
}

void CommandExecutor::run(std::stop_token stop) {
  while (true) {
    Queued next;
    {
      std::unique_lock lock(queue_mutex_);
      queue_signal_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (stop.stop_requested()) {
        break;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (const auto reason = unsendable(next)) {
      send_ack(next.command, v1::COMMAND_STATUS_REJECTED, *reason);
      continue;
    }
    execute(next.command, stop);
  }
  const std::lock_guard lock(queue_mutex_);
  for (const auto& queued : queue_) {
    send_ack(queued.command, v1::COMMAND_STATUS_REJECTED, kShuttingDown);
  }
  queue_.clear();
}

void CommandExecutor::execute(const v1::Command& command, std::stop_token stop) {
  spdlog::info("executing {} for {} (command_id={})", action_name(command),
               log_text(command.ward_id()), log_text(command.command_id()));
  Outcome outcome;
  try {
    outcome = dispatch(command, std::move(stop));
  } catch (const std::exception& error) {
    // The command still gets its one final ack.
    spdlog::error("executing {} for {} failed: {}", action_name(command),
                  log_text(command.ward_id()), error.what());
    outcome = {false, std::string("internal error: ") + error.what()};
  }
  send_ack(command, outcome.ok ? v1::COMMAND_STATUS_SUCCESS : v1::COMMAND_STATUS_REJECTED,
           outcome.text);
}

Outcome CommandExecutor::dispatch(const v1::Command& command, std::stop_token stop) {
  switch (command.action_case()) {
    case v1::Command::kArm:
      return action_outcome(ward_actions_.arm(), "");
    case v1::Command::kDisarm:
      if (command.disarm().force()) {
        return interrupting([this] { return action_outcome(ward_actions_.kill(), ""); });
      }
      return action_outcome(ward_actions_.disarm(), "");
    case v1::Command::kTakeoff: {
      const float altitude = command.takeoff().altitude_rel_m();
      if (altitude > 0.0F) {
        const auto result = ward_actions_.set_takeoff_altitude(altitude);
        if (result != WardActions::Result::Success) {
          return {false, "setting takeoff altitude failed: " + WardActions::result_name(result)};
        }
      }
      return action_outcome(ward_actions_.takeoff(), "");
    }
    case v1::Command::kLand:
      return interrupting([this] { return action_outcome(ward_actions_.land(), ""); });
    case v1::Command::kRtl:
      return interrupting([this] { return action_outcome(ward_actions_.return_to_launch(), ""); });
    case v1::Command::kGoto:
      return dispatch_goto(command.goto_());
    case v1::Command::kStartMission:
      return dispatch_start_mission(std::move(stop));
    case v1::Command::kPauseMission:
      return dispatch_pause(std::move(stop));
    case v1::Command::ACTION_NOT_SET:
      break;
  }
  return {false, "command has no action"};
}

Outcome CommandExecutor::dispatch_goto(const v1::GotoCommand& command) {
  if (!command.has_target()) {
    return {false, "goto has no target"};
  }
  const auto& target = command.target();
  float altitude = target.altitude_msl_m();
  if (!(altitude > 0.0F)) {
    // No absolute altitude given: above home when a relative one is, else the present height.
    const auto position = telemetry_info_.get_position();
    altitude = target.altitude_rel_m() > 0.0F
                   ? position.absolute_altitude_m - position.relative_altitude_m +
                         target.altitude_rel_m()
                   : position.absolute_altitude_m;
    if (!std::isfinite(altitude)) {
      return {false, "goto altitude unknown: no position received from the ward yet"};
    }
  }
  return interrupting([&]() -> Outcome {
    if (command.speed_m_s() > 0.0F) {
      const auto result = ward_actions_.set_current_speed(command.speed_m_s());
      if (result != WardActions::Result::Success) {
        return {false, "setting speed failed: " + WardActions::result_name(result)};
      }
    }
    return action_outcome(ward_actions_.goto_location(target.latitude_deg(), target.longitude_deg(),
                                                      altitude,
                                                      std::numeric_limits<float>::quiet_NaN()),
                          "");
  });
}

Outcome CommandExecutor::interrupting(const std::function<Outcome()>& action) {
  ward_mission_.hold_for_interruption();
  Outcome outcome;
  try {
    outcome = action();
  } catch (...) {
    ward_mission_.settle_interruption(false);
    throw;
  }
  ward_mission_.settle_interruption(outcome.ok);
  return outcome;
}

Outcome CommandExecutor::dispatch_start_mission(std::stop_token stop) {
  const auto result = wait_for_mission_result(
      std::move(stop), [this](WardMission::Completion done) { ward_mission_.start_async(std::move(done)); });
  if (!result) {
    return {false, kShuttingDown};
  }
  if (*result == WardMission::Result::Success) {
    return {true, ""};
  }
  return {false, WardMission::result_name(*result)};
}

Outcome CommandExecutor::dispatch_pause(std::stop_token stop) {
  if (telemetry_info_.get_flight_mode() == veltraxon::mav::Telemetry::FlightMode::Mission) {
    const auto result = wait_for_mission_result(
        std::move(stop), [this](WardMission::Completion done) { ward_mission_.pause_async(std::move(done)); });
    if (!result) {
      return {false, kShuttingDown};
    }
    if (*result == WardMission::Result::Success) {
      return {true, "pause"};
    }
    return {false, WardMission::result_name(*result)};
  }
  const auto result = ward_actions_.hold();
  if (result == WardActions::Result::Success) {
    return {true, "hold"};
  }
  return {false, WardActions::result_name(result)};
}

}  // namespace veltraxon::gateway
