#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "telemetry.h"
#include "veltraxon/v1/command.pb.h"
#include "ward_actions.h"
#include "ward_mission.h"

namespace veltraxon::gateway {

// The result of executing one command: ok becomes SUCCESS, otherwise REJECTED; text is the ack's
// message.
struct Outcome {
  bool ok = false;
  std::string text;
};

// One ward's command queue and its command thread, which executes one command at a time, in the
// order accepted, through the ward's actions, telemetry and mission worker.
//
// Contract (the ward gate in front of it and fleet management rely on it):
// - enqueue() acknowledges on the caller's thread: REJECTED "command has no action" (nothing is
//   queued), otherwise ACCEPTED "queued" before the command is queued, so every client sees
//   ACCEPTED before anything the command thread sends for it.
// - Every ACCEPTED command gets exactly one final ack from the command thread: SUCCESS, or
//   REJECTED with the reason. Commands still queued when the executor is destroyed are rejected
//   "gateway shutting down"; a running command ends with its own outcome, except a mission start
//   or pause still waiting for the vehicle's answer, which ends "gateway shutting down". A start or
//   pause whose answer never comes ends REJECTED "Timeout" after kMissionResultTimeout.
// - Acks carry the command's command_id and ward_id unchanged; the status is never EXECUTING or
//   TIMEOUT. The ack callback runs without any lock of this class held, except for the shutdown
//   rejections, which run under the queue mutex: the callback must not enqueue on this executor.
class CommandExecutor {
 public:
  using AckCallback = std::function<void(const veltraxon::v1::CommandAck&)>;

  static constexpr std::chrono::seconds kMissionResultTimeout{30};

  CommandExecutor(WardActions& ward_actions, TelemetryInfo& telemetry_info,
                  WardMission& ward_mission, AckCallback ack_callback);
  // Stops the command thread: the running command finishes, queued ones are rejected.
  ~CommandExecutor();

  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;

  void enqueue(veltraxon::v1::Command command);

  // "arm", "disarm", ..., "pause_mission", or "none" for a command without action.
  static const char* action_name(const veltraxon::v1::Command& command);

 private:
  void run(std::stop_token stop);
  void execute(const veltraxon::v1::Command& command, std::stop_token stop);
  Outcome dispatch(const veltraxon::v1::Command& command, std::stop_token stop);
  Outcome dispatch_goto(const veltraxon::v1::GotoCommand& command);
  Outcome dispatch_start_mission(std::stop_token stop);
  Outcome dispatch_pause(std::stop_token stop);
  void send_ack(const veltraxon::v1::Command& command, veltraxon::v1::CommandStatus status,
                const std::string& text);

  WardActions& ward_actions_;
  TelemetryInfo& telemetry_info_;
  WardMission& ward_mission_;
  AckCallback ack_callback_;
  std::mutex queue_mutex_;
  std::condition_variable_any queue_signal_;
  std::deque<veltraxon::v1::Command> queue_;
  std::jthread worker_;  // last: runs from construction to destruction
};

// (true, text) for the library's success result, else (false, the result's text).
Outcome action_outcome(WardActions::Result result, std::string text);

// Hands a completion to the starter and waits for the result it receives. Empty when a stop is
// requested first; Timeout when no result arrives within the timeout. A completion that fires
// after the wait has ended is harmless.
std::optional<WardMission::Result> wait_for_mission_result(
    std::stop_token stop, const std::function<void(WardMission::Completion)>& starter,
    std::chrono::milliseconds timeout = CommandExecutor::kMissionResultTimeout);

}  // namespace veltraxon::gateway
