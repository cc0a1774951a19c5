// The command executor with its acknowledgements as clients and fleet management see them, on a
// ward linked to the simulated vehicle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_transport.h"
#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"
#include "wards/command_ack.h"
#include "wards/command_executor.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::FakeTransport;
using test_rig::LogCapture;
using test_rig::TestWard;
using test_rig::wait_for;
using test_support::free_udp_port;
using test_support::SimVehicle;
using Json = SimVehicle::Json;

// What the command-outcome observer saw, each ack with the number of frames broadcast before it.
struct ObservedAck {
  v1::CommandAck ack;
  std::size_t broadcast_before = 0;
};

class Acks {
 public:
  explicit Acks(FakeTransport& transport) : transport_(transport) {}

  CommandOutcomeObserver observer() {
    return [this](const v1::CommandAck& ack) {
      const std::lock_guard lock(mutex_);
      seen_.push_back({ack, transport_.sent().size()});
    };
  }

  std::vector<ObservedAck> of(const std::string& command_id) const {
    const std::lock_guard lock(mutex_);
    std::vector<ObservedAck> out;
    std::copy_if(seen_.begin(), seen_.end(), std::back_inserter(out),
                 [&](const ObservedAck& seen) { return seen.ack.command_id() == command_id; });
    return out;
  }

  // The final ack (SUCCESS or REJECTED after ACCEPTED), waiting for it.
  std::optional<v1::CommandAck> final_ack(const std::string& command_id,
                                          std::chrono::milliseconds timeout = 20s) const {
    if (!wait_for([&] { return of(command_id).size() >= 2; }, timeout)) return std::nullopt;
    return of(command_id)[1].ack;
  }

  std::vector<std::string> final_order() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> order;
    for (const auto& seen : seen_) {
      if (seen.ack.status() != v1::COMMAND_STATUS_ACCEPTED) order.push_back(seen.ack.command_id());
    }
    return order;
  }

 private:
  FakeTransport& transport_;
  mutable std::mutex mutex_;
  std::vector<ObservedAck> seen_;
};

v1::Command command(const std::string& id) {
  v1::Command out;
  out.set_command_id(id);
  out.set_ward_id("ward-a");
  return out;
}

v1::Command arm(const std::string& id) {
  auto out = command(id);
  out.mutable_arm();
  return out;
}

v1::Command takeoff(const std::string& id, float altitude) {
  auto out = command(id);
  out.mutable_takeoff()->set_altitude_rel_m(altitude);
  return out;
}

v1::Command go_to(const std::string& id, double lat, double lon, float msl, float rel, float speed) {
  auto out = command(id);
  auto& target = *out.mutable_goto_()->mutable_target();
  target.set_latitude_deg(lat);
  target.set_longitude_deg(lon);
  target.set_altitude_msl_m(msl);
  target.set_altitude_rel_m(rel);
  out.mutable_goto_()->set_speed_m_s(speed);
  return out;
}

std::vector<v1::Envelope> broadcasts(const FakeTransport& transport) {
  std::vector<v1::Envelope> out;
  for (const auto& sent : transport.sent()) {
    if (sent.broadcast) out.push_back(sent.envelope);
  }
  return out;
}

// Without a vehicle: the rejections the executor makes itself.
class CommandExecutorOffline : public ::testing::Test {
 protected:
  WardPool pool_{1};
  WardPool::Strand strand_ = pool_.make_strand();
  FakeTransport transport_;
  Acks acks_{transport_};
  LogCapture log_;
  HostLookupPool host_lookups_;
  WardConnection connection_{WardConnection::create_shared_core(), host_lookups_, "udp://:1", std::nullopt};
  TelemetryInfo telemetry_{connection_};
  WardActions actions_{connection_};
  WardMission mission_{connection_, strand_};
};

TEST_F(CommandExecutorOffline, RejectsAtOnceWhatCannotBeSent) {
  CommandExecutor executor(connection_, actions_, telemetry_, mission_, strand_,
                           make_ack_callback(transport_, acks_.observer()));

  // No action: one REJECTED with its event, no ACCEPTED, all before enqueue returns.
  executor.enqueue(command("c-none"));
  const auto none = acks_.of("c-none");
  ASSERT_EQ(none.size(), 1U);
  EXPECT_EQ(none[0].ack.status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(none[0].ack.message(), "command has no action");
  EXPECT_EQ(none[0].ack.ward_id(), "ward-a");
  const auto sent = broadcasts(transport_);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].command_ack().message(), "command has no action");
  EXPECT_EQ(sent[1].event().code(), "COMMAND_REJECTED");
  EXPECT_EQ(sent[1].event().severity(), v1::SEVERITY_WARNING);
  EXPECT_EQ(sent[1].event().message(), "command has no action");
  EXPECT_EQ(sent[1].event().ward_id(), "ward-a");
  EXPECT_EQ(none[0].broadcast_before, 2U) << "the observer runs after the ack and its event";
  EXPECT_TRUE(log_.has(spdlog::level::warn, "none for ward-a rejected: command has no action"));

  // The link was never announced up: nothing is queued for a vehicle that may turn up later.
  for (const auto& cmd : {arm("c-arm"), takeoff("c-takeoff", 10.0F),
                          go_to("c-goto", 47.0, 8.0, 120.0F, 0.0F, 5.0F)}) {
    executor.enqueue(cmd);
    const auto acks = acks_.of(cmd.command_id());
    ASSERT_EQ(acks.size(), 1U) << cmd.command_id();
    EXPECT_EQ(acks[0].ack.status(), v1::COMMAND_STATUS_REJECTED);
    EXPECT_EQ(acks[0].ack.message(), "ward link is down; command not sent");
  }
  EXPECT_TRUE(log_.has(spdlog::level::warn, "arm for ward-a rejected: ward link is down; command not sent"));
}

// Numbers no vehicle can fly are refused at once, naming the field, before any other check; a
// number the command would not use (a NaN speed, a relative altitude beside an absolute one) is
// no less a client's fault.
TEST_F(CommandExecutorOffline, RefusesNumbersNoVehicleCanFly) {
  CommandExecutor executor(connection_, actions_, telemetry_, mission_, strand_,
                           make_ack_callback(transport_, acks_.observer()));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<v1::Command, std::string>> cases{
      {go_to("msl-inf", 47.0, 8.0, inf, 0.0F, 0.0F), "altitude_msl_m is not a finite number"},
      {go_to("speed-inf", 47.0, 8.0, 120.0F, 0.0F, inf), "speed_m_s is not a finite number"},
      {takeoff("takeoff-inf", inf), "altitude_rel_m is not a finite number"},
      {go_to("msl-nan-rel-inf", 47.0, 8.0, nan, inf, 0.0F), "altitude_msl_m is not a finite number"},
      {go_to("rel-nan", 47.0, 8.0, 120.0F, nan, 0.0F), "altitude_rel_m is not a finite number"},
      {go_to("speed-nan", 47.0, 8.0, 120.0F, 0.0F, nan), "speed_m_s is not a finite number"},
      {go_to("lat-nan", std::nan(""), 8.0, 120.0F, 0.0F, 0.0F), "latitude_deg is not a finite number"},
      {go_to("lat-far", 90.5, 8.0, 120.0F, 0.0F, 0.0F), "latitude_deg 90.5 is outside -90 to 90"},
      {go_to("lon-far", 47.0, -181.0, 120.0F, 0.0F, 0.0F), "longitude_deg -181 is outside -180 to 180"},
  };
  for (const auto& [cmd, message] : cases) {
    SCOPED_TRACE(cmd.command_id());
    EXPECT_EQ(CommandExecutor::value_problem(cmd), message);
    executor.enqueue(cmd);
    const auto acks = acks_.of(cmd.command_id());
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].ack.status(), v1::COMMAND_STATUS_REJECTED);
    EXPECT_EQ(acks[0].ack.message(), message);
  }
  // What every vehicle can fly passes.
  for (const auto& cmd : {takeoff("t", 0.0F), takeoff("t-neg", -3.0F), go_to("g", -90.0, 180.0, 0.0F, -5.0F, -1.0F),
                          arm("a")}) {
    EXPECT_EQ(CommandExecutor::value_problem(cmd), std::nullopt) << cmd.command_id();
  }
}

class CommandExecutorOnSim : public ::testing::Test {
 protected:
  CommandExecutorOnSim()
      : sim_(port_, {"--alt", "400", "--item-interval", "300"}), ward_(port_) {}

  void SetUp() override {
    ASSERT_TRUE(ward_.connect_and_wait_for_position());
    ward_.connection.set_link_announced(true);  // as the link keeper does after LINK_CONNECTED
    executor_ = make_executor();
  }

  std::unique_ptr<CommandExecutor> make_executor(
      std::chrono::milliseconds mission_result_timeout = CommandExecutor::kMissionResultTimeout) {
    return std::make_unique<CommandExecutor>(ward_.connection, ward_.actions, ward_.telemetry, ward_.mission,
                                             ward_.strand, make_ack_callback(transport_, acks_.observer()),
                                             mission_result_timeout);
  }

  // The COMMAND_LONG or COMMAND_INT of that MAV_CMD the vehicle received after `from`.
  std::optional<Json> received(int mav_cmd, std::size_t from, std::chrono::milliseconds timeout = 10s) {
    return sim_.wait_for(
        [mav_cmd](const Json& e) {
          return e.value("event", "") == "rx" &&
                 (e.value("msg", "") == "COMMAND_LONG" || e.value("msg", "") == "COMMAND_INT") &&
                 e["fields"].value("command", 0) == mav_cmd;
        },
        timeout, from);
  }

  bool received_none(int mav_cmd, std::size_t from) {
    for (const auto& e : sim_.events(from)) {
      if (e.value("event", "") == "rx" && e.contains("fields") && e["fields"].value("command", 0) == mav_cmd) {
        return false;
      }
    }
    return true;
  }

  int port_ = free_udp_port();
  FakeTransport transport_;
  Acks acks_{transport_};
  LogCapture log_;
  SimVehicle sim_;
  TestWard ward_;
  std::unique_ptr<CommandExecutor> executor_;
};

// Commands run one at a time in the order accepted, each acknowledged ACCEPTED then SUCCESS with
// an empty message; a refusal by the vehicle is REJECTED with the library's text and an event.
TEST_F(CommandExecutorOnSim, RunsCommandsInOrderAndReportsTheOutcome) {
  const auto from = sim_.event_count();
  executor_->enqueue(arm("c-1"));
  executor_->enqueue(takeoff("c-2", 0.0F));
  auto hold = command("c-3");
  hold.mutable_pause_mission();
  executor_->enqueue(hold);

  for (const auto* id : {"c-1", "c-2", "c-3"}) {
    const auto final_ack = acks_.final_ack(id);
    ASSERT_TRUE(final_ack) << id;
    EXPECT_EQ(final_ack->status(), v1::COMMAND_STATUS_SUCCESS) << id;
    EXPECT_EQ(final_ack->ward_id(), "ward-a");
  }
  EXPECT_EQ(acks_.final_ack("c-1")->message(), "");
  EXPECT_EQ(acks_.final_ack("c-2")->message(), "");
  EXPECT_EQ(acks_.final_ack("c-3")->message(), "hold");  // not flying a mission
  EXPECT_EQ(acks_.final_order(), (std::vector<std::string>{"c-1", "c-2", "c-3"}));
  EXPECT_TRUE(received_none(178, from)) << "no speed was asked for";
  // A takeoff without altitude leaves the vehicle's own takeoff altitude alone.
  for (const auto& e : sim_.events(from)) {
    EXPECT_NE(e.value("msg", ""), "PARAM_SET");
  }
  EXPECT_TRUE(log_.has(spdlog::level::info, "executing arm for ward-a (command_id=c-1)"));

  sim_.fault("deny", true);  // whichever command the vehicle gets for it
  auto rtl = command("c-4");
  rtl.mutable_rtl();
  executor_->enqueue(rtl);
  const auto denied = acks_.final_ack("c-4");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(denied->message(), "Command Denied");
  const auto sent = broadcasts(transport_);
  const auto rejected = std::find_if(sent.begin(), sent.end(), [](const v1::Envelope& e) {
    return e.has_command_ack() && e.command_ack().command_id() == "c-4" &&
           e.command_ack().status() == v1::COMMAND_STATUS_REJECTED;
  });
  ASSERT_NE(rejected, sent.end());
  ASSERT_NE(rejected + 1, sent.end());
  EXPECT_EQ((rejected + 1)->event().code(), "COMMAND_REJECTED");
  EXPECT_EQ((rejected + 1)->event().message(), "Command Denied");
  EXPECT_EQ(acks_.of("c-4")[1].broadcast_before,
            static_cast<std::size_t>(rejected - sent.begin()) + 2);
  EXPECT_TRUE(log_.has(spdlog::level::warn, "rtl for ward-a rejected: Command Denied"));
}

// The goto altitude: absolute when given, else above home when a relative one is, else the
// present altitude; a speed only when one is given.
TEST_F(CommandExecutorOnSim, WorksOutTheGotoAltitude) {
  struct Case {
    std::string id;
    float msl, rel, speed;
    double expected_altitude;
  };
  const std::vector<Case> cases{
      {"g-present", 0.0F, 0.0F, 0.0F, 400.0},
      {"g-above-home", 0.0F, 30.0F, 0.0F, 430.0},
      {"g-absolute", 120.0F, 30.0F, 6.0F, 120.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto from = sim_.event_count();
    executor_->enqueue(go_to(c.id, 47.3977, 8.5456, c.msl, c.rel, c.speed));
    ASSERT_TRUE(acks_.final_ack(c.id));
    const auto reposition = received(192, from);
    ASSERT_TRUE(reposition);
    EXPECT_NEAR((*reposition)["fields"].value("param7", 0.0), c.expected_altitude, 0.01);
    if (c.speed > 0.0F) {
      const auto speed = received(178, from);
      ASSERT_TRUE(speed);
      EXPECT_EQ((*speed)["fields"].value("param2", 0.0), 6.0);
    } else {
      EXPECT_TRUE(received_none(178, from));
    }
  }
}

TEST_F(CommandExecutorOnSim, RefusesAGotoWithoutTarget) {
  const auto from = sim_.event_count();
  auto no_target = command("c-goto");
  no_target.mutable_goto_();
  executor_->enqueue(no_target);
  const auto final_ack = acks_.final_ack("c-goto");
  ASSERT_TRUE(final_ack);
  EXPECT_EQ(final_ack->status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(final_ack->message(), "goto has no target");
  EXPECT_TRUE(received_none(192, from));
  EXPECT_TRUE(log_.has(spdlog::level::warn, "goto for ward-a rejected: goto has no target"));
}

// A queued command goes to the vehicle only while the link announcement it was accepted under
// stands: not after the link was seen down, nor after it came back meanwhile (possibly with
// another vehicle), and a command offered while it is down is refused at once.
TEST_F(CommandExecutorOnSim, SendsACommandOnlyUnderTheLinkAnnouncementItWasAcceptedUnder) {
  sim_.fault("no-ack", true, {400});  // an arm holds the command thread for two seconds
  const auto hold = [](const std::string& id) {
    auto out = command(id);
    out.mutable_pause_mission();
    return out;
  };
  const auto from = sim_.event_count();
  executor_->enqueue(arm("a-1"));
  ASSERT_TRUE(sim_.wait_for_command(400, 10s, from));
  executor_->enqueue(hold("before-loss"));
  ward_.connection.set_link_announced(false);
  executor_->enqueue(hold("while-down"));
  ward_.connection.set_link_announced(true);
  executor_->enqueue(hold("after-return"));

  ASSERT_EQ(acks_.of("while-down").size(), 1U);
  EXPECT_EQ(acks_.of("while-down")[0].ack.message(), "ward link is down; command not sent");
  const auto lost = acks_.final_ack("before-loss");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(lost->message(), "ward link was lost after the command was queued; command not sent");
  const auto sent = acks_.final_ack("after-return");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status(), v1::COMMAND_STATUS_SUCCESS);

  // Seen down while the command waits.
  const auto second = sim_.event_count();
  executor_->enqueue(arm("a-2"));
  ASSERT_TRUE(sim_.wait_for_command(400, 10s, second));
  executor_->enqueue(hold("queued-then-down"));
  ward_.connection.set_link_announced(false);
  const auto down = acks_.final_ack("queued-then-down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message(), "ward link is down; command not sent");

  std::size_t mode_changes = 0;
  for (const auto& e : sim_.events(from)) {
    if (e.value("event", "") == "rx" && e.contains("fields") && e["fields"].value("command", 0) == 176) {
      ++mode_changes;
    }
  }
  EXPECT_EQ(mode_changes, 1U) << "only the hold sent under the standing announcement";
}

TEST_F(CommandExecutorOnSim, SetsTheTakeoffAltitudeFirst) {
  executor_->enqueue(arm("t-arm"));
  executor_->enqueue(takeoff("t-takeoff", 4.0F));
  const auto final_ack = acks_.final_ack("t-takeoff");
  ASSERT_TRUE(final_ack);
  EXPECT_EQ(final_ack->status(), v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(sim_.state()["params"]["MIS_TAKEOFF_ALT"], 4.0);
  EXPECT_TRUE(sim_.wait_for_state([](const Json& s) { return s["position"]["altRel"] >= 3.9; }, 20s));
}

// Pausing a mission answers "pause"; the vehicle's mission stops where it is.
TEST_F(CommandExecutorOnSim, PausesARunningMission) {
  v1::Mission mission;
  mission.set_mission_id("m-1");
  mission.set_ward_id("ward-a");
  for (int i = 0; i < 20; ++i) {
    auto& item = *mission.add_items();
    item.set_action(i == 0 ? v1::MISSION_ACTION_TAKEOFF : v1::MISSION_ACTION_WAYPOINT);
    item.mutable_position()->set_latitude_deg(47.3977 + 0.0001 * i);
    item.mutable_position()->set_longitude_deg(8.5456);
    item.mutable_position()->set_altitude_rel_m(5.0F);
  }
  ward_.mission.enqueue_upload(mission);
  std::optional<WardMission::UploadResult> uploaded;
  ASSERT_TRUE(wait_for([&] { return (uploaded = ward_.mission.take_upload_result()).has_value(); }, 20s));
  ASSERT_EQ(uploaded->result, WardMission::Result::Success);

  auto start = command("p-start");
  start.mutable_start_mission();
  executor_->enqueue(start);
  const auto started = acks_.final_ack("p-start");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status(), v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(started->message(), "");
  ASSERT_TRUE(wait_for([&] { return ward_.telemetry.get_flight_mode() == mav::Telemetry::FlightMode::Mission; }, 10s));

  auto pause = command("p-pause");
  pause.mutable_pause_mission();
  executor_->enqueue(pause);
  const auto paused = acks_.final_ack("p-pause");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status(), v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(paused->message(), "pause");
  EXPECT_TRUE(sim_.wait_for_state([](const Json& s) { return s["mode"] == "AUTO.LOITER"; }, 10s));
  EXPECT_FALSE(ward_.mission.get_progress().finished());
}

// A vehicle that leaves the mission start unanswered: the commands behind it wait, and stopping
// the executor ends each accepted command with exactly one final ack, "gateway shutting down".
TEST_F(CommandExecutorOnSim, StoppingRejectsTheWaitingAndQueuedCommands) {
  sim_.fault("no-ack", true, {176});
  const auto from = sim_.event_count();
  auto start = command("s-start");
  start.mutable_start_mission();
  executor_->enqueue(start);
  executor_->enqueue(arm("s-arm"));
  auto land = command("s-land");
  land.mutable_land();
  executor_->enqueue(land);
  ASSERT_TRUE(sim_.wait_for_command(176, 10s, from));
  EXPECT_EQ(acks_.of("s-arm").size(), 1U) << "the arm waits behind the start";

  executor_.reset();
  for (const auto* id : {"s-start", "s-arm", "s-land"}) {
    const auto seen = acks_.of(id);
    ASSERT_EQ(seen.size(), 2U) << id;
    EXPECT_EQ(seen[0].ack.status(), v1::COMMAND_STATUS_ACCEPTED);
    EXPECT_EQ(seen[1].ack.status(), v1::COMMAND_STATUS_REJECTED);
    EXPECT_EQ(seen[1].ack.message(), "gateway shutting down");
  }
  EXPECT_EQ(acks_.final_order(), (std::vector<std::string>{"s-start", "s-arm", "s-land"}));
  EXPECT_TRUE(received_none(400, from)) << "queued commands never reach the vehicle";
  const auto sent = broadcasts(transport_);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const v1::Envelope& e) {
                            return e.has_event() && e.event().code() == "COMMAND_REJECTED" &&
                                   e.event().message() == "gateway shutting down";
                          }),
            3);
  EXPECT_TRUE(log_.has(spdlog::level::warn, "start_mission for ward-a rejected: gateway shutting down"));
}

// A mission start whose answer never comes ends REJECTED "Timeout" after its time, and the ward's
// next command goes then.
TEST_F(CommandExecutorOnSim, AMissionStartWithoutAnswerEndsAfterItsTime) {
  executor_ = make_executor(500ms);
  sim_.fault("no-ack", true, {176});
  auto start = command("t-start");
  start.mutable_start_mission();
  executor_->enqueue(start);
  executor_->enqueue(arm("t-arm"));
  const auto timed_out = acks_.final_ack("t-start");
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(timed_out->message(), "Timeout");
  const auto armed = acks_.final_ack("t-arm");
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->status(), v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(acks_.final_order(), (std::vector<std::string>{"t-start", "t-arm"}));
}

// An action under way when the executor goes ends with its own outcome if the vehicle answers
// soon, else "gateway shutting down"; either way the executor is gone within its grace and the
// command has one final ack.
TEST_F(CommandExecutorOnSim, StoppingWaitsBrieflyForAnActionUnderWay) {
  sim_.fault("no-ack", true, {400});
  const auto from = sim_.event_count();
  executor_->enqueue(arm("g-arm"));
  executor_->enqueue(takeoff("g-takeoff", 0.0F));
  ASSERT_TRUE(sim_.wait_for_command(400, 10s, from));
  const auto started = std::chrono::steady_clock::now();
  executor_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, CommandExecutor::kShutdownGrace + 300ms);
  for (const auto* id : {"g-arm", "g-takeoff"}) {
    const auto seen = acks_.of(id);
    ASSERT_EQ(seen.size(), 2U) << id;
    EXPECT_EQ(seen[1].ack.status(), v1::COMMAND_STATUS_REJECTED) << id;
  }
  EXPECT_EQ(acks_.final_order(), (std::vector<std::string>{"g-arm", "g-takeoff"}));
  EXPECT_TRUE(received_none(22, from)) << "the queued takeoff never reaches the vehicle";
  std::this_thread::sleep_for(2s);  // the library gives the arm up meanwhile
  EXPECT_EQ(acks_.of("g-arm").size(), 2U) << "one final ack";
}

// The second step of a goto (after its speed) or a takeoff (after its altitude) is not sent once
// the executor is going: nothing would be left to watch the flight it starts. The speed's answer
// comes in the grace the executor gives an action under way.
TEST_F(CommandExecutorOnSim, NoSecondStepIsSentOnceStoppingHasBegun) {
  sim_.fault("no-ack", true, {178});
  const auto from = sim_.event_count();
  executor_->enqueue(go_to("s-goto", 47.3977, 8.5456, 120.0F, 0.0F, 6.0F));
  ASSERT_TRUE(sim_.wait_for_command(178, 10s, from));

  CommandExecutor* const going = executor_.get();
  std::thread stopping([this] { executor_.reset(); });
  // Stopping has begun once a new command is refused at once for it (not for a full queue).
  for (int probe = 0;; ++probe) {
    const std::string id = "s-probe-" + std::to_string(probe);
    going->enqueue(arm(id));
    if (acks_.of(id).front().ack.message() == CommandExecutor::kShuttingDown) break;
    std::this_thread::yield();
  }
  sim_.fault("no-ack", false, {178});  // the library's next try of the speed is answered
  stopping.join();

  const auto final_ack = acks_.final_ack("s-goto");
  ASSERT_TRUE(final_ack);
  EXPECT_EQ(final_ack->status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(final_ack->message(), "gateway shutting down");
  EXPECT_TRUE(received_none(192, from)) << "no reposition after the stop began";
}

// While the ward is being removed or stopped its queue waits, the action under way ending with its
// own outcome: a transition that fails lets the queue go on, one that succeeds ends what is left
// with its reason.
TEST_F(CommandExecutorOnSim, ASuspendedQueueWaitsThenGoesOnOrEndsWithTheReason) {
  for (const bool ended : {false, true}) {
    const std::string tag = ended ? "ended" : "resumed";
    SCOPED_TRACE(tag);
    sim_.fault("no-ack", true, {400});
    const auto from = sim_.event_count();
    executor_->enqueue(arm("arm-" + tag));
    auto hold = command("hold-" + tag);
    hold.mutable_pause_mission();
    executor_->enqueue(hold);
    ASSERT_TRUE(sim_.wait_for_command(400, 10s, from));
    sim_.fault("no-ack", false, {400});  // the library's next try of the arm is answered

    executor_->suspend("ward removed");
    const auto armed = acks_.final_ack("arm-" + tag);
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->status(), v1::COMMAND_STATUS_SUCCESS) << "answered within the grace";
    const auto before = sim_.event_count();
    EXPECT_TRUE(received_none(176, from)) << "sent while suspended";
    EXPECT_EQ(acks_.of("hold-" + tag).size(), 1U);

    if (ended) {
      executor_->end("ward removed");
      const auto seen = acks_.of("hold-" + tag);
      ASSERT_EQ(seen.size(), 2U);
      EXPECT_EQ(seen[1].ack.status(), v1::COMMAND_STATUS_REJECTED);
      EXPECT_EQ(seen[1].ack.message(), "ward removed");
      executor_->enqueue(arm("late"));
      EXPECT_EQ(acks_.of("late").back().ack.message(), "ward removed") << "refused at once";
      EXPECT_TRUE(received_none(176, from));
    } else {
      executor_->resume();
      const auto held = acks_.final_ack("hold-" + tag);
      ASSERT_TRUE(held);
      EXPECT_EQ(held->status(), v1::COMMAND_STATUS_SUCCESS);
      EXPECT_TRUE(received(176, before));
    }
  }
}

// Queueing never waits for the ward's strand: an ack whose delivery is slow (an observer writing
// to disk) holds up no one who queues a command meanwhile.
TEST_F(CommandExecutorOnSim, QueueingDoesNotWaitForASlowAckDelivery) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto observer = acks_.observer();
  executor_ = std::make_unique<CommandExecutor>(
      ward_.connection, ward_.actions, ward_.telemetry, ward_.mission, ward_.strand,
      make_ack_callback(transport_, [&, observer, released](const v1::CommandAck& ack) {
        observer(ack);
        if (ack.command_id() == "q-first" && ack.status() == v1::COMMAND_STATUS_SUCCESS) {
          entered.set_value();
          released.wait();
        }
      }));
  executor_->enqueue(arm("q-first"));
  entered.get_future().wait();

  auto queued = std::async(std::launch::async, [this] { executor_->enqueue(arm("q-second")); });
  const bool in_time = queued.wait_for(5s) == std::future_status::ready;
  release.set_value();
  queued.wait();
  EXPECT_TRUE(in_time) << "enqueue waited for the delivery of another command's ack";
  const auto second = acks_.final_ack("q-second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status(), v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(acks_.final_order(), (std::vector<std::string>{"q-first", "q-second"}));
}

// A mission start never goes out while the ward's mission worker has an upload queued or running:
// the vehicle would fly the mission it held before. Refused at once when offered then, and refused
// unsent when an upload was queued while the start waited.
TEST_F(CommandExecutorOnSim, AMissionStartIsNotSentWhileATransferIsUnderWay) {
  v1::Mission mission;
  mission.set_mission_id("m-slow");
  mission.set_ward_id("ward-a");
  for (int i = 0; i < 10; ++i) {
    auto& item = *mission.add_items();
    item.set_action(v1::MISSION_ACTION_WAYPOINT);
    item.mutable_position()->set_latitude_deg(47.3977 + 0.0001 * i);
    item.mutable_position()->set_longitude_deg(8.5456);
    item.mutable_position()->set_altitude_rel_m(5.0F);
  }
  const auto from = sim_.event_count();
  auto start = command("s-offered");
  start.mutable_start_mission();
  ASSERT_TRUE(ward_.mission.enqueue_upload(mission));
  executor_->enqueue(start);
  const auto offered = acks_.of("s-offered");
  ASSERT_EQ(offered.size(), 1U) << "refused at once, never accepted";
  EXPECT_EQ(offered[0].ack.status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(offered[0].ack.message(), CommandExecutor::kTransferPending);
  ASSERT_TRUE(wait_for([&] { return ward_.mission.take_upload_result().has_value(); }, 20s));

  // An arm holds the command thread for two seconds; an upload the vehicle leaves unanswered runs
  // for two and a half.
  sim_.fault("no-ack", true, {400});
  sim_.fault("mission-silent", true);
  executor_->enqueue(arm("s-arm"));
  ASSERT_TRUE(sim_.wait_for_command(400, 10s, from));
  auto waiting = command("s-waiting");
  waiting.mutable_start_mission();
  executor_->enqueue(waiting);
  ASSERT_TRUE(ward_.mission.enqueue_upload(mission));
  const auto unsent = acks_.final_ack("s-waiting");
  ASSERT_TRUE(unsent);
  EXPECT_EQ(unsent->status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(unsent->message(), CommandExecutor::kTransferPending);
  EXPECT_TRUE(received_none(176, from)) << "no mode change reached the vehicle";
}

}  // namespace
}  // namespace veltraxon::gateway
