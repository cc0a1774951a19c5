#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "telemetry.h"
#include "veltraxon/v1/command.pb.h"
#include "ward_actions.h"
#include "ward_connection.h"
#include "ward_mission.h"
#include "ward_pool.h"

namespace veltraxon::gateway {

// The result of executing one command: ok becomes SUCCESS, otherwise REJECTED; text is the ack's
// message.
struct Outcome {
  bool ok = false;
  std::string text;
};

// One ward's command queue, executed one command at a time, in the order accepted, through the
// ward's actions, telemetry and mission worker. It runs as work on the ward's strand that never
// waits for the vehicle: each step hands the library a completion and goes on when it comes back.
//
// Contract (the ward gate in front of it and fleet management rely on it):
// - enqueue() acknowledges on the caller's thread. REJECTED, with nothing queued: kNoAction;
//   a number no vehicle can fly (value_problem); kLinkDown while the ward's link is not announced up (LINK_CONNECTED); kQueueFull when
//   kMaxWaitingCommands commands wait already; kTransferPending for a mission start while the
//   ward's mission worker has an upload or download queued or running (the vehicle would fly the
//   mission it held before). Otherwise ACCEPTED "queued" before the command is queued, so every
//   client sees ACCEPTED before anything sent for the command.
// - Every ACCEPTED command gets exactly one final ack: SUCCESS, or REJECTED with the reason. A
//   command is sent to the vehicle only while the link announcement it was accepted under still
//   stands: otherwise it ends kLinkDown or kLinkLost unsent; a mission start, also not while a
//   transfer is queued or running (kTransferPending). One that waited longer than
//   kMaxQueueWait ends kTooLate unsent (a flight command may be dangerous late). A start or pause
//   whose answer never comes ends REJECTED "Timeout" after kMissionResultTimeout.
// - suspend() holds the queue while the ward is being removed or stopped: an action under way
//   ends with its own outcome when the vehicle answers within kShutdownGrace, and nothing more is
//   sent (a takeoff's or goto's second step neither: that command ends with the suspension's
//   reason) until resume() lets the queue go on as before, or end() rejects whatever is left
//   with its reason ("ward removed", "ward stopped").
// - Destroying the executor ends it as suspend() and end() with "gateway shutting down", unless
//   end() ran; a mission start or pause still waiting for the vehicle's answer ends at once. The
//   destructor returns within kShutdownGrace whatever the vehicle does.
// - Land, RTL, goto and a forced disarm interrupt a running mission only once the vehicle has
//   taken them (WardMission::hold_for_interruption / settle_interruption).
// - Acks carry the command's command_id and ward_id unchanged; the status is never EXECUTING or
//   TIMEOUT. The ack callback may queue another command on this executor.
class CommandExecutor {
 public:
  using AckCallback = std::function<void(const veltraxon::v1::CommandAck&)>;

  static constexpr std::chrono::seconds kMissionResultTimeout{30};
  static constexpr std::size_t kMaxWaitingCommands = 32;
  static constexpr std::chrono::seconds kMaxQueueWait{10};
  static constexpr std::chrono::milliseconds kShutdownGrace{1500};

  static constexpr const char* kNoAction = "command has no action";
  static constexpr const char* kQueueFull =
      "command queue full (32 commands waiting); command not queued";
  static constexpr const char* kTooLate = "command waited more than 10 s in the queue; not sent";
  static constexpr const char* kLinkDown = "ward link is down; command not sent";
  static constexpr const char* kLinkLost =
      "ward link was lost after the command was queued; command not sent";
  static constexpr const char* kShuttingDown = "gateway shutting down";
  static constexpr const char* kTransferPending =
      "a mission upload or download is queued or running for this ward; start the mission once it "
      "has finished";

  CommandExecutor(const WardConnection& connection, WardActions& ward_actions,
                  TelemetryInfo& telemetry_info, WardMission& ward_mission, WardPool::Strand strand,
                  AckCallback ack_callback,
                  std::chrono::milliseconds mission_result_timeout = kMissionResultTimeout);
  // Must not run on the ward's strand (it waits, at most kShutdownGrace, for an action under way).
  ~CommandExecutor();

  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;

  void enqueue(veltraxon::v1::Command command);

  // Each from any thread but the strand, one at a time (the ward's busy flag orders them).
  // `reason` ends a command whose next step is due while suspended.
  void suspend(const std::string& reason);
  void resume();
  // Rejects the command under way (after suspend(): one the vehicle has not answered within the
  // grace) and every queued one with `reason`, in the order they were accepted; later commands
  // are rejected with it at once.
  void end(const std::string& reason);

  // "arm", "disarm", ..., "pause_mission", or "none" for a command without action.
  static const char* action_name(const veltraxon::v1::Command& command);
  // A number of the command that no vehicle can fly (NaN, an infinity, a latitude or longitude
  // off the globe), in a text that names its field ("altitude_msl_m is not a finite number"); an
  // unused one too (a speed of -inf), which only a faulty client sends. Nothing otherwise.
  static std::optional<std::string> value_problem(const veltraxon::v1::Command& command);

 private:
  struct Queued {
    veltraxon::v1::Command command;
    std::chrono::steady_clock::time_point accepted_at;
    std::uint64_t link_announcement = 0;
  };
  // The command being executed.
  struct Running {
    veltraxon::v1::Command command;
    std::uint64_t serial = 0;
    bool interrupting = false;     // holds the mission's pass end until its outcome
    bool awaits_mission = false;   // a start or pause waiting for the vehicle's answer
  };
  using Step = std::function<void(Outcome)>;

  void close_intake(const std::string& reason);
  // On the strand, under the lifeline.
  void pump();
  // Moves what enqueue() took in to the queue; under the lifeline.
  void take_intake();
  // The queue's first command, its place given back; under the lifeline.
  Queued pop_queued();
  // Why a queued command must not be sent now; empty when it may be.
  std::optional<std::string> unsendable(const Queued& queued) const;
  void execute(const veltraxon::v1::Command& command);
  void dispatch(const veltraxon::v1::Command& command, const Step& done);
  void dispatch_takeoff(float altitude, const Step& done);
  void dispatch_goto(const veltraxon::v1::GotoCommand& command, const Step& done);
  void dispatch_start_mission(const Step& done);
  void dispatch_pause(const Step& done);
  // Waits (by a completion and a timer) for a mission start's or pause's answer.
  void await_mission(const std::function<void(WardMission::Completion)>& starter, const char* success_text,
                     const Step& done);
  // A step that finishes the running command with that serial when it comes back, on the strand.
  Step finisher(std::uint64_t serial);
  template <typename Result, typename Then>
  std::function<void(Result)> on_answer(std::uint64_t serial, Then then);
  void finish(std::uint64_t serial, const Outcome& outcome);
  void send_ack(const veltraxon::v1::Command& command, veltraxon::v1::CommandStatus status,
                const std::string& text);

  const WardConnection& connection_;
  WardActions& ward_actions_;
  TelemetryInfo& telemetry_info_;
  WardMission& ward_mission_;
  const WardPool::Strand strand_;
  const AckCallback ack_callback_;
  const std::chrono::milliseconds mission_result_timeout_;
  const std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>(strand_);

  // What enqueue() takes in, apart from the lifeline so that queueing never waits for the strand.
  std::mutex intake_mutex_;
  // Lists, not deques: most wards never queue a command, and an empty deque already holds a
  // block of its own, which thousands of wards pay for.
  std::list<Queued> intake_;
  // Commands accepted and not yet executed or rejected (intake, queue, and those being acknowledged
  // on their way in), against kMaxWaitingCommands.
  std::size_t waiting_ = 0;
  std::optional<std::string> intake_closed_by_;  // end() has begun: its reason

  // Under the lifeline.
  std::list<Queued> queue_;
  std::optional<Running> running_;
  std::uint64_t serial_ = 0;
  // Nothing more is sent: suspended (until resume) or ended, with the text that ends a command
  // whose next step comes due meanwhile.
  std::optional<std::string> held_by_;
  bool ended_ = false;
  std::function<void()> on_settled_;  // the destructor's, while an action under way ends
  boost::asio::steady_timer mission_timer_;
};

// (true, text) for the library's success result, else (false, the result's text).
Outcome action_outcome(WardActions::Result result, std::string text);

}  // namespace veltraxon::gateway
