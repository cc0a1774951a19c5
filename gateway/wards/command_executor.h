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
#include "ward_connection.h"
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
// - enqueue() acknowledges on the caller's thread. REJECTED, with nothing queued: "command has no
//   action"; kLinkDown while the ward's link is not announced up (LINK_CONNECTED); kQueueFull when
//   kMaxWaitingCommands commands wait already. Otherwise ACCEPTED "queued" before the command is
//   queued, so every client sees ACCEPTED before anything the command thread sends for it.
// - Every ACCEPTED command gets exactly one final ack from the command thread: SUCCESS, or
//   REJECTED with the reason. A command is sent to the vehicle only while the link announcement
//   it was accepted under still stands: otherwise it ends kLinkDown or kLinkLost unsent. One that
//   waited longer than kMaxQueueWait ends kTooLate unsent (a flight command may be dangerous late).
//   Commands still queued when the executor is destroyed are rejected "gateway shutting down"; a
//   running command ends with its own outcome, except a mission start or pause still waiting for
//   the vehicle's answer, which ends "gateway shutting down". A start or pause whose answer never
//   comes ends REJECTED "Timeout" after kMissionResultTimeout.
// - Land, RTL, goto and a forced disarm interrupt a running mission only once the vehicle has
//   taken them (WardMission::hold_for_interruption / settle_interruption).
// - Acks carry the command's command_id and ward_id unchanged; the status is never EXECUTING or
//   TIMEOUT. The ack callback runs without any lock of this class held, except for the shutdown
//   rejections, which run under the queue mutex: the callback must not enqueue on this executor.
class CommandExecutor {
 public:
  using AckCallback = std::function<void(const veltraxon::v1::CommandAck&)>;

  static constexpr std::chrono::seconds kMissionResultTimeout{30};
  static constexpr std::size_t kMaxWaitingCommands = 32;
  static constexpr std::chrono::seconds kMaxQueueWait{10};

  static constexpr const char* kQueueFull =
      "command queue full (32 commands waiting); command not queued";
  static constexpr const char* kTooLate = "command waited more than 10 s in the queue; not sent";
  static constexpr const char* kLinkDown = "ward link is down; command not sent";
  static constexpr const char* kLinkLost =
      "ward link was lost after the command was queued; command not sent";

  CommandExecutor(const WardConnection& connection, WardActions& ward_actions,
                  TelemetryInfo& telemetry_info, WardMission& ward_mission,
                  AckCallback ack_callback);
  // Stops the command thread: the running command finishes, queued ones are rejected.
  ~CommandExecutor();

  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;

  void enqueue(veltraxon::v1::Command command);

  // "arm", "disarm", ..., "pause_mission", or "none" for a command without action.
  static const char* action_name(const veltraxon::v1::Command& command);

 private:
  struct Queued {
    veltraxon::v1::Command command;
    std::chrono::steady_clock::time_point accepted_at;
    std::uint64_t link_announcement = 0;
  };

  void run(std::stop_token stop);
  // Why a queued command must not be sent now; empty when it may be.
  std::optional<std::string> unsendable(const Queued& queued) const;
  // Runs an action that interrupts the running mission, which counts as interrupted only when the
  // outcome is ok.
  Outcome interrupting(const std::function<Outcome()>& action);
  void execute(const veltraxon::v1::Command& command, std::stop_token stop);
  Outcome dispatch(const veltraxon::v1::Command& command, std::stop_token stop);
  Outcome dispatch_goto(const veltraxon::v1::GotoCommand& command);
  Outcome dispatch_start_mission(std::stop_token stop);
  Outcome dispatch_pause(std::stop_token stop);
  void send_ack(const veltraxon::v1::Command& command, veltraxon::v1::CommandStatus status,
                const std::string& text);

  const WardConnection& connection_;
  WardActions& ward_actions_;
  TelemetryInfo& telemetry_info_;
  WardMission& ward_mission_;
  AckCallback ack_callback_;
  std::mutex queue_mutex_;
  std::condition_variable_any queue_signal_;
  std::deque<Queued> queue_;
  // Places taken by commands being acknowledged on their way into the queue.
  std::size_t arriving_ = 0;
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
