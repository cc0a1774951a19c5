#include <atomic>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_transport.h"
#include "fleet/fleet_manager.h"
#include "fleet/fleet_mission_store.h"
#include "fleet/sqlite/sqlite_connection.h"
#include "fleet_test_support.h"
#include "scripted_ward_dispatcher.h"
#include "wait_for.h"
#include "wards/ward_pool.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_rig::FakeTransport;
using test_rig::ScriptedWardDispatcher;
using test_rig::sqlite3_cli;
using test_rig::wait_for;
using test_support::TempDir;
using Upload = ScriptedWardDispatcher::Upload;
using Cmd = ScriptedWardDispatcher::Command;

v1::WardMissionPlan plan(const std::string& ward_id) {
  v1::WardMissionPlan p;
  p.set_ward_id(ward_id);
  auto* item = p.add_items();
  item->set_seq(0);
  item->mutable_position()->set_latitude_deg(47.1);
  return p;
}

// What the transport carried, as short labels: "fleet_mission", "command_ack:REJECTED", ...
std::vector<std::string> labels(const std::vector<FakeTransport::Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) {
    const auto& e = s.envelope;
    switch (e.payload_case()) {
      case v1::Envelope::kFleetMission: out.emplace_back("fleet_mission"); break;
      case v1::Envelope::kEvent: out.push_back("event:" + e.event().code()); break;
      case v1::Envelope::kCommandAck:
        out.push_back("command_ack:" + v1::CommandStatus_Name(e.command_ack().status()));
        break;
      default: out.push_back("case " + std::to_string(e.payload_case()));
    }
  }
  return out;
}

// One gateway's fleet side: fresh databases, the manager, the scripted ward layer, and a second
// connection to the mission database to look at and arrange what the manager stored.
struct Rig {
  TempDir dir;
  std::string zones_path = (dir / "fleet_zones.db").string();
  std::string missions_path = (dir / "fleet_missions.db").string();
  FakeTransport transport;
  std::optional<FleetManager> manager{std::in_place, transport, zones_path, missions_path};
  std::optional<ScriptedWardDispatcher> wards{std::in_place, transport, manager->missions};
  FleetMissionStore side{missions_path};
  std::string id;

  v1::FleetMissionAck create(const std::vector<std::string>& ward_ids,
                             const std::string& fleet_id = "") {
    v1::CreateFleetMission request;
    request.set_request_id("create");
    request.set_fleet_id(fleet_id);
    request.set_mission_name("survey");
    request.set_repeat_count(2);
    for (const auto& w : ward_ids) *request.add_ward_plans() = plan(w);
    auto ack = manager->missions.handle_create_fleet_mission(request, *wards);
    if (!ack.fleet_mission_id().empty()) id = ack.fleet_mission_id();
    return ack;
  }

  v1::FleetMissionAck stop(v1::FleetMissionStopAction action = v1::FLEET_MISSION_STOP_ACTION_RTL) {
    v1::StopFleetMission request;
    request.set_request_id("stop");
    request.set_fleet_mission_id(id);
    request.set_action(action);
    return manager->missions.handle_stop_fleet_mission(request, *wards);
  }

  v1::FleetMissionAck update(const std::vector<std::string>& ward_ids) {
    v1::UpdateFleetMissionRoutes request;
    request.set_request_id("update");
    request.set_fleet_mission_id(id);
    request.set_mission_name("survey 2");
    request.set_repeat_count(5);
    for (const auto& w : ward_ids) *request.add_ward_plans() = plan(w);
    return manager->missions.handle_update_fleet_mission_routes(request, *wards);
  }

  v1::FleetMissionAck remove() {
    v1::RemoveFleetMission request;
    request.set_request_id("remove");
    request.set_fleet_mission_id(id);
    return manager->missions.handle_remove_fleet_mission(request);
  }

  void finish_upload(const std::string& ward, bool ok, const std::string& message = "") {
    wards->finish_upload(wards->last_mission_for(ward), ok, message);
  }
  void finish_stop(const std::string& ward, v1::CommandStatus status,
                   const std::string& message = "") {
    wards->finish_command(wards->last_command_for(ward).command_id(), status, message);
  }

  // The gateway process ends and starts again over the same files.
  void restart() {
    wards.reset();
    manager.reset();
    manager.emplace(transport, zones_path, missions_path);
    wards.emplace(transport, manager->missions);
  }

  v1::WardMissionState ward(const std::string& ward_id) {
    return side.get_ward_state(id, ward_id).value_or(v1::WardMissionState());
  }
  v1::FleetMissionStatus fleet_status() {
    const auto mission = side.get_fleet_mission(id);
    return mission ? mission->status() : v1::FLEET_MISSION_STATUS_UNSPECIFIED;
  }
};

class FleetMissionTest : public ::testing::Test {
 protected:
  Rig rig_;
};

// Every transition of one ward's state and of the fleet mission's status, driven through the
// manager's requests and the scripted ward layer's outcomes.
TEST(FleetMissionStateMachine, EveryRow) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> script;
    v1::WardMissionStatus ward_status;
    std::string ward_message;
    v1::FleetMissionStatus fleet;
  };
  using F = Rig;
  const std::vector<Row> rows{
      {"upload accepted", [](F& f) { f.create({"w1"}); }, v1::WARD_MISSION_STATUS_UPLOADING, "",
       v1::FLEET_MISSION_STATUS_ACTIVE},
      {"upload refused",
       [](F& f) {
         f.wards->script_upload("w1", Upload::Refuse, "ward is busy, retry shortly");
         f.create({"w1"});
       },
       v1::WARD_MISSION_STATUS_REJECTED, "ward is busy, retry shortly",
       v1::FLEET_MISSION_STATUS_ACTIVE},
      {"upload succeeded",
       [](F& f) {
         f.create({"w1"});
         f.finish_upload("w1", true);
       },
       v1::WARD_MISSION_STATUS_ACTIVE, "", v1::FLEET_MISSION_STATUS_ACTIVE},
      {"upload failed",
       [](F& f) {
         f.create({"w1"});
         f.finish_upload("w1", false, "Timeout");
       },
       v1::WARD_MISSION_STATUS_REJECTED, "Timeout", v1::FLEET_MISSION_STATUS_ACTIVE},
      {"upload succeeded before the dispatch returned",
       [](F& f) {
         f.wards->script_upload("w1", Upload::SucceedAtOnce);
         f.create({"w1"});
       },
       v1::WARD_MISSION_STATUS_ACTIVE, "", v1::FLEET_MISSION_STATUS_ACTIVE},
      {"upload failed before the dispatch returned",
       [](F& f) {
         f.wards->script_upload("w1", Upload::FailAtOnce, "Busy");
         f.create({"w1"});
       },
       v1::WARD_MISSION_STATUS_REJECTED, "Busy", v1::FLEET_MISSION_STATUS_ACTIVE},
      {"stop of a ward never dispatched: settled, and no command to a ward without the mission",
       [](F& f) {
         f.id = f.side.create_fleet_mission("", "m", 0, {plan("w1")});
         EXPECT_EQ(f.stop().message(), "stop dispatched to 0 ward(s)");
         EXPECT_TRUE(f.wards->commands_sent().empty());
       },
       v1::WARD_MISSION_STATUS_STOPPED, "stopped before its upload", v1::FLEET_MISSION_STATUS_STOPPED},
      {"restart before the dispatch",
       [](F& f) {
         f.id = f.side.create_fleet_mission("", "m", 0, {plan("w1")});
         f.restart();
         EXPECT_EQ(f.stop().message(), "no active wards to stop");
         EXPECT_TRUE(f.wards->commands_sent().empty());
       },
       v1::WARD_MISSION_STATUS_REJECTED, "upload interrupted by gateway restart",
       v1::FLEET_MISSION_STATUS_ACTIVE},
      {"stop while uploading",
       [](F& f) {
         f.create({"w1"});
         f.stop();
       },
       v1::WARD_MISSION_STATUS_STOPPING, "", v1::FLEET_MISSION_STATUS_STOPPING},
      {"stop while active",
       [](F& f) {
         f.create({"w1"});
         f.finish_upload("w1", true);
         f.stop();
       },
       v1::WARD_MISSION_STATUS_STOPPING, "", v1::FLEET_MISSION_STATUS_STOPPING},
      {"stop succeeded",
       [](F& f) {
         f.create({"w1"});
         f.finish_upload("w1", true);
         f.stop();
         f.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
       },
       v1::WARD_MISSION_STATUS_STOPPED, "", v1::FLEET_MISSION_STATUS_STOPPED},
      {"stop rejected by the ward",
       [](F& f) {
         f.create({"w1"});
         f.stop();
         f.finish_stop("w1", v1::COMMAND_STATUS_REJECTED, "Command denied");
       },
       v1::WARD_MISSION_STATUS_ACTIVE, "Command denied", v1::FLEET_MISSION_STATUS_STOPPING},
      {"stop timed out",
       [](F& f) {
         f.create({"w1"});
         f.stop();
         f.finish_stop("w1", v1::COMMAND_STATUS_TIMEOUT);
       },
       v1::WARD_MISSION_STATUS_ACTIVE, "stop command timed out", v1::FLEET_MISSION_STATUS_STOPPING},
      {"stop refused at once, reported inside the dispatch",
       [](F& f) {
         f.wards->script_command("w1", Cmd::RefuseAtOnce, "ward is busy, retry shortly");
         f.create({"w1"});
         f.finish_upload("w1", true);
         EXPECT_EQ(f.stop().message(), "stop dispatched to 1 ward(s)");
       },
       v1::WARD_MISSION_STATUS_ACTIVE, "ward is busy, retry shortly",
       v1::FLEET_MISSION_STATUS_STOPPING},
      {"stop succeeded inside the dispatch",
       [](F& f) {
         f.wards->script_command("w1", Cmd::SucceedAtOnce);
         f.create({"w1"});
         f.stop();
       },
       v1::WARD_MISSION_STATUS_STOPPED, "", v1::FLEET_MISSION_STATUS_STOPPED},
      {"stop with nothing to stop",
       [](F& f) {
         f.wards->script_upload("w1", Upload::Refuse, "unknown ward_id: w1");
         f.create({"w1"});
         EXPECT_EQ(f.stop().message(), "no active wards to stop");
         EXPECT_TRUE(f.wards->commands_sent().empty());
       },
       v1::WARD_MISSION_STATUS_REJECTED, "unknown ward_id: w1", v1::FLEET_MISSION_STATUS_ACTIVE},
      {"upload outcome after the stop",
       [](F& f) {
         f.create({"w1"});
         f.stop();
         f.finish_upload("w1", true);
       },
       v1::WARD_MISSION_STATUS_STOPPING, "", v1::FLEET_MISSION_STATUS_STOPPING},
      {"stop of a ward whose stop was refused",
       [](F& f) {
         f.create({"w1"});
         f.stop();
         f.finish_stop("w1", v1::COMMAND_STATUS_REJECTED, "Command denied");
         f.stop();
         f.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
         EXPECT_EQ(f.wards->commands_sent().size(), 2U);
       },
       v1::WARD_MISSION_STATUS_STOPPED, "", v1::FLEET_MISSION_STATUS_STOPPED},
      {"restart while stopping",
       [](F& f) {
         f.create({"w1"});
         f.stop();
         f.restart();
       },
       v1::WARD_MISSION_STATUS_ACTIVE, "stop interrupted by gateway restart",
       v1::FLEET_MISSION_STATUS_STOPPING},
      {"restart while uploading",
       [](F& f) {
         f.create({"w1"});
         f.restart();
       },
       v1::WARD_MISSION_STATUS_REJECTED, "upload interrupted by gateway restart",
       v1::FLEET_MISSION_STATUS_ACTIVE},
      {"stop again after a restart",
       [](F& f) {
         f.create({"w1"});
         f.stop();
         f.restart();
         f.stop();
         f.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
       },
       v1::WARD_MISSION_STATUS_STOPPED, "", v1::FLEET_MISSION_STATUS_STOPPED},
      {"routes replaced after the stop",
       [](F& f) {
         f.create({"w1"});
         f.stop();
         f.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
         EXPECT_EQ(f.update({"w1"}).message(), "fleet mission updated");
       },
       v1::WARD_MISSION_STATUS_UPLOADING, "", v1::FLEET_MISSION_STATUS_ACTIVE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig f;
    row.script(f);
    const auto state = f.ward("w1");
    EXPECT_EQ(state.status(), row.ward_status);
    EXPECT_EQ(state.message(), row.ward_message);
    EXPECT_EQ(f.fleet_status(), row.fleet);
    if (!f.wards->missions_sent().empty()) {
      EXPECT_EQ(state.mission_id(), f.wards->last_mission_for("w1").mission_id());
    }
  }
}

TEST_F(FleetMissionTest, CreationRefusalsStoreAndDispatchNothing) {
  v1::CreateFleet fleet;
  fleet.set_name("Alpha");
  const auto fleet_id = rig_.manager->zones.handle_create_fleet(fleet).fleet_id();
  struct Case {
    std::vector<std::string> wards;
    std::string fleet_id;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "fleet-404", "unknown fleet_id: fleet-404"},  // the fleet is checked first
      {{"w1"}, "fleet-404", "unknown fleet_id: fleet-404"},
      {{}, "", "no ward plans in request"},
      {{}, fleet_id, "no ward plans in request"},
  };
  for (const auto& c : cases) {
    const auto ack = rig_.create(c.wards, c.fleet_id);
    EXPECT_EQ(ack.status(), v1::FLEET_MISSION_ACK_STATUS_REJECTED) << c.message;
    EXPECT_EQ(ack.message(), c.message);
    EXPECT_EQ(ack.request_id(), "create");
    EXPECT_EQ(ack.fleet_mission_id(), "");
  }
  const auto twice = rig_.create({"w1", "w1"});
  EXPECT_EQ(twice.status(), v1::FLEET_MISSION_ACK_STATUS_REJECTED);
  EXPECT_THAT(twice.message(), ::testing::StartsWith("internal error: statement failed: UNIQUE"));
  EXPECT_TRUE(rig_.wards->missions_sent().empty());
  EXPECT_EQ(sqlite3_cli(rig_.missions_path, "SELECT count(*) FROM fleet_missions"), "0\n");

  EXPECT_EQ(rig_.create({"w1"}, fleet_id).message(), "fleet mission created");
  EXPECT_EQ(rig_.side.get_fleet_mission(rig_.id)->fleet_id(), fleet_id);
}

TEST_F(FleetMissionTest, CreationHandsEachWardItsMissionAndBroadcastsAfterTheRefusals) {
  rig_.wards->script_upload("w3", Upload::Refuse, "unknown ward_id: w3");
  rig_.transport.take_sent();
  const auto ack = rig_.create({"w3", "w2", "w1"});
  EXPECT_EQ(ack.status(), v1::FLEET_MISSION_ACK_STATUS_ACCEPTED);
  EXPECT_EQ(ack.message(), "fleet mission created");
  EXPECT_THAT(ack.fleet_mission_id(), ::testing::MatchesRegex("fleet-mission-[0-9]+"));

  const auto sent = rig_.transport.take_sent();
  EXPECT_THAT(labels(sent), ElementsAre("event:MISSION_UPLOAD_REJECTED", "fleet_mission"));
  const auto& mission = sent[1].envelope.fleet_mission();
  ASSERT_EQ(mission.ward_states_size(), 3);
  EXPECT_EQ(mission.ward_plans(0).ward_id(), "w1");
  EXPECT_EQ(mission.ward_states(0).status(), v1::WARD_MISSION_STATUS_UPLOADING);
  EXPECT_EQ(mission.ward_states(2).status(), v1::WARD_MISSION_STATUS_REJECTED);
  EXPECT_EQ(mission.ward_states(2).message(), "unknown ward_id: w3");

  ASSERT_EQ(rig_.wards->missions_sent().size(), 3U);
  const auto& first = rig_.wards->missions_sent()[0];  // request order
  EXPECT_EQ(first.ward_id(), "w3");
  EXPECT_THAT(first.mission_id(), ::testing::MatchesRegex(ack.fleet_mission_id() + "-w3-[0-9]+"));
  EXPECT_EQ(first.name(), "survey");
  EXPECT_EQ(first.repeat_count(), 2U);
  EXPECT_EQ(first.items_size(), 1);
  EXPECT_EQ(first.items(0).position().latitude_deg(), 47.1);
}

TEST_F(FleetMissionTest, StopActionsChooseTheCommand) {
  struct Case {
    v1::FleetMissionStopAction action;
    v1::Command::ActionCase expected;
  };
  const std::vector<Case> cases{
      {v1::FLEET_MISSION_STOP_ACTION_UNSPECIFIED, v1::Command::kRtl},
      {v1::FLEET_MISSION_STOP_ACTION_RTL, v1::Command::kRtl},
      {v1::FLEET_MISSION_STOP_ACTION_HOLD, v1::Command::kPauseMission},
      {v1::FLEET_MISSION_STOP_ACTION_LAND, v1::Command::kLand},
      {static_cast<v1::FleetMissionStopAction>(9), v1::Command::kRtl},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.create({"w1"});
    rig.stop(c.action);
    ASSERT_EQ(rig.wards->commands_sent().size(), 1U);
    const auto& command = rig.wards->commands_sent()[0];
    EXPECT_EQ(command.action_case(), c.expected) << c.action;
    EXPECT_EQ(command.ward_id(), "w1");
    EXPECT_THAT(command.command_id(),
                ::testing::MatchesRegex("fleet-mission-stop-" + rig.id + "-w1-[0-9]+"));
    EXPECT_GT(command.timestamp_ms(), 1'600'000'000'000U);
  }
}

TEST_F(FleetMissionTest, StopBroadcastOrderAndCount) {
  rig_.wards->script_command("w2", Cmd::RefuseAtOnce, "ward is busy, retry shortly");
  rig_.create({"w1", "w2"});
  rig_.transport.take_sent();
  const auto ack = rig_.stop();
  EXPECT_EQ(ack.status(), v1::FLEET_MISSION_ACK_STATUS_ACCEPTED);
  EXPECT_EQ(ack.message(), "stop dispatched to 2 ward(s)");
  EXPECT_EQ(ack.fleet_mission_id(), rig_.id);
  // w1 queued; w2 refused inside the dispatch, its FleetMission right behind its ack.
  EXPECT_THAT(labels(rig_.transport.take_sent()),
              ElementsAre("command_ack:COMMAND_STATUS_ACCEPTED", "command_ack:COMMAND_STATUS_REJECTED",
                          "fleet_mission", "fleet_mission"));
  EXPECT_EQ(rig_.fleet_status(), v1::FLEET_MISSION_STATUS_STOPPING);

  // A second stop while w1's command is in flight sends w2 (back to ACTIVE) a new one only.
  rig_.wards->script_command("w2", Cmd::Queue);
  EXPECT_EQ(rig_.stop().message(), "stop dispatched to 1 ward(s)");
  EXPECT_EQ(rig_.wards->commands_sent().size(), 3U);
  EXPECT_EQ(rig_.stop().message(), "no active wards to stop");
  EXPECT_EQ(rig_.wards->commands_sent().size(), 3U);
  rig_.transport.take_sent();

  rig_.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
  EXPECT_THAT(labels(rig_.transport.take_sent()),
              ElementsAre("command_ack:COMMAND_STATUS_SUCCESS", "fleet_mission"));
  EXPECT_EQ(rig_.fleet_status(), v1::FLEET_MISSION_STATUS_STOPPING);
  rig_.finish_stop("w2", v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(rig_.fleet_status(), v1::FLEET_MISSION_STATUS_STOPPED);
  // A repeated outcome for a finished command changes nothing.
  rig_.transport.take_sent();
  rig_.finish_stop("w2", v1::COMMAND_STATUS_REJECTED, "late");
  EXPECT_THAT(labels(rig_.transport.take_sent()), ElementsAre("command_ack:COMMAND_STATUS_REJECTED"));
  EXPECT_EQ(rig_.ward("w2").status(), v1::WARD_MISSION_STATUS_STOPPED);
}

TEST_F(FleetMissionTest, OutcomesOfOtherCommandsAndUploadsChangeNothing) {
  rig_.create({"w1"});
  rig_.transport.take_sent();
  v1::CommandAck foreign;
  foreign.set_command_id("client-cmd-1");
  foreign.set_status(v1::COMMAND_STATUS_SUCCESS);
  rig_.manager->missions.handle_command_outcome(foreign);
  rig_.manager->missions.handle_mission_upload_outcome("w1", "client-mission", true, "");
  rig_.manager->missions.handle_mission_upload_outcome("w9", rig_.wards->last_mission_for("w1").mission_id(),
                                              true, "");
  EXPECT_TRUE(rig_.transport.take_sent().empty());
  EXPECT_EQ(rig_.ward("w1").status(), v1::WARD_MISSION_STATUS_UPLOADING);

  rig_.finish_upload("w1", true);
  EXPECT_THAT(labels(rig_.transport.take_sent()), ElementsAre("fleet_mission"));
}

TEST_F(FleetMissionTest, EditAndRemoveWaitUntilEveryWardIsSettled) {
  rig_.create({"w1", "w2"});
  rig_.finish_upload("w2", true);
  struct Phase {
    const char* name;
    std::function<void()> step;
    bool settled;
  };
  const std::vector<Phase> phases{
      {"uploading and active", [] {}, false},
      {"stopping", [&] { rig_.stop(); }, false},
      {"one stopped, one stopping", [&] { rig_.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS); },
       false},
      {"stopped and stopped", [&] { rig_.finish_stop("w2", v1::COMMAND_STATUS_SUCCESS); }, true},
  };
  for (const auto& phase : phases) {
    phase.step();
    if (phase.settled) break;
    const auto update = rig_.update({"w1"});
    EXPECT_EQ(update.status(), v1::FLEET_MISSION_ACK_STATUS_REJECTED) << phase.name;
    EXPECT_EQ(update.message(), "cannot edit while any ward is still active; stop it first");
    EXPECT_EQ(rig_.remove().message(), "cannot remove while any ward is still active; stop it first")
        << phase.name;
  }
  const auto created_at = rig_.side.get_fleet_mission(rig_.id)->created_at_ms();
  const auto old_mission_id = rig_.ward("w1").mission_id();
  EXPECT_EQ(rig_.update({}).message(), "no ward plans in request");

  rig_.transport.take_sent();
  const auto update = rig_.update({"w1"});
  EXPECT_EQ(update.status(), v1::FLEET_MISSION_ACK_STATUS_ACCEPTED);
  EXPECT_EQ(update.message(), "fleet mission updated");
  EXPECT_THAT(labels(rig_.transport.take_sent()), ElementsAre("fleet_mission"));
  const auto mission = rig_.side.get_fleet_mission(rig_.id);
  EXPECT_EQ(mission->status(), v1::FLEET_MISSION_STATUS_ACTIVE);
  EXPECT_EQ(mission->created_at_ms(), created_at);
  EXPECT_EQ(mission->mission_name(), "survey 2");
  ASSERT_EQ(mission->ward_states_size(), 1);  // w2 left out, dropped
  EXPECT_NE(mission->ward_states(0).mission_id(), old_mission_id);
  EXPECT_EQ(rig_.wards->last_mission_for("w1").repeat_count(), 5U);

  rig_.stop();
  rig_.finish_stop("w1", v1::COMMAND_STATUS_REJECTED, "denied");
  rig_.stop();
  rig_.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
  rig_.transport.take_sent();
  const auto removed = rig_.remove();
  EXPECT_EQ(removed.status(), v1::FLEET_MISSION_ACK_STATUS_ACCEPTED);
  EXPECT_EQ(removed.message(), "fleet mission removed");
  EXPECT_TRUE(rig_.transport.take_sent().empty());
  EXPECT_EQ(rig_.remove().message(), "unknown fleet_mission_id: " + rig_.id);
  EXPECT_EQ(rig_.update({"w1"}).message(), "unknown fleet_mission_id: " + rig_.id);
  EXPECT_EQ(rig_.stop().message(), "unknown fleet_mission_id: " + rig_.id);
  EXPECT_EQ(rig_.stop().fleet_mission_id(), rig_.id);
}

TEST_F(FleetMissionTest, SnapshotSendsMissionsOldestFirstAndSkipsACorruptOne) {
  rig_.create({"w1"});
  const auto first = rig_.id;
  rig_.create({"w2"});
  const auto second = rig_.id;
  rig_.create({"w3"});
  const auto broken = rig_.id;
  rig_.finish_upload("w3", true);
  sqlite3_cli(rig_.missions_path,
              "UPDATE fleet_missions SET created_at_ms = 5 WHERE fleet_mission_id = '" + second +
                  "'; UPDATE fleet_mission_ward_plans SET plan_blob = x'ff' WHERE "
                  "fleet_mission_id = '" + broken + "';");
  rig_.transport.take_sent();
  rig_.restart();
  rig_.manager->missions.send_snapshot(9);
  const auto sent = rig_.transport.take_sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].client, 9U);
  EXPECT_FALSE(sent[0].broadcast);
  EXPECT_EQ(sent[0].envelope.fleet_mission().fleet_mission_id(), second);
  EXPECT_EQ(sent[1].envelope.fleet_mission().fleet_mission_id(), first);

  // A stop of the corrupt one is refused before anything is sent or stored, and says so.
  rig_.id = broken;
  const auto stop = rig_.stop();
  EXPECT_EQ(stop.status(), v1::FLEET_MISSION_ACK_STATUS_REJECTED);
  EXPECT_EQ(stop.message(), "internal error: corrupt ward_plan blob for fleet_mission_id: " + broken);
  EXPECT_TRUE(rig_.wards->commands_sent().empty());
  EXPECT_EQ(rig_.ward("w3").status(), v1::WARD_MISSION_STATUS_ACTIVE);
  EXPECT_EQ(rig_.side.get_ward_states(broken)->size(), 1U);
  // Once its wards are settled, new routes repair it, or it is removed.
  sqlite3_cli(rig_.missions_path, "UPDATE fleet_mission_ward_states SET status = 5;");
  EXPECT_EQ(rig_.update({"w4"}).message(), "fleet mission updated");
  EXPECT_EQ(rig_.side.get_fleet_mission(broken)->ward_plans(0).ward_id(), "w4");
  sqlite3_cli(rig_.missions_path, "UPDATE fleet_mission_ward_plans SET plan_blob = x'ff'; "
                                  "UPDATE fleet_mission_ward_states SET status = 3;");
  EXPECT_EQ(rig_.remove().message(), "fleet mission removed");
}

TEST_F(FleetMissionTest, AStoredCreationIsAcceptedEvenWhenItsReadBackFails) {
  // Every plan written is damaged at once, so the read-back after the creation fails.
  sqlite3_cli(rig_.missions_path,
              "CREATE TRIGGER damage AFTER INSERT ON fleet_mission_ward_plans BEGIN "
              "UPDATE fleet_mission_ward_plans SET plan_blob = x'ff' WHERE rowid = NEW.rowid; END;");
  test_rig::LogCapture log;
  rig_.transport.take_sent();
  const auto ack = rig_.create({"w1"});
  EXPECT_EQ(ack.status(), v1::FLEET_MISSION_ACK_STATUS_ACCEPTED);
  EXPECT_EQ(ack.message(), "fleet mission created");
  EXPECT_FALSE(ack.fleet_mission_id().empty());
  EXPECT_TRUE(log.contains("error create_fleet_mission request 'create' failed: corrupt ward_plan "
                           "blob for fleet_mission_id: " + ack.fleet_mission_id()));
  EXPECT_TRUE(rig_.transport.take_sent().empty());
  EXPECT_EQ(rig_.ward("w1").status(), v1::WARD_MISSION_STATUS_UPLOADING);
}

TEST_F(FleetMissionTest, AStopOutcomeThatCannotBeStoredIsSentAgainByTheNextStop) {
  rig_.create({"w1"});
  rig_.stop();
  sqlite3_cli(rig_.missions_path,
              "CREATE TRIGGER frozen BEFORE UPDATE ON fleet_mission_ward_states BEGIN "
              "SELECT RAISE(ABORT, 'disk I/O error'); END;");
  test_rig::LogCapture log;
  rig_.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
  EXPECT_TRUE(log.contains("error handle_command_outcome for fleet_mission '" + rig_.id +
                           "' ward 'w1' failed: statement failed: disk I/O error"));
  EXPECT_EQ(rig_.ward("w1").status(), v1::WARD_MISSION_STATUS_STOPPING);

  sqlite3_cli(rig_.missions_path, "DROP TRIGGER frozen");
  EXPECT_EQ(rig_.stop().message(), "stop dispatched to 1 ward(s)");
  ASSERT_EQ(rig_.wards->commands_sent().size(), 2U);
  rig_.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(rig_.ward("w1").status(), v1::WARD_MISSION_STATUS_STOPPED);
  EXPECT_EQ(rig_.fleet_status(), v1::FLEET_MISSION_STATUS_STOPPED);
}

TEST_F(FleetMissionTest, AFailedStopLeavesNoCommandBehind) {
  rig_.create({"w1"});
  sqlite3_cli(rig_.missions_path,
              "CREATE TRIGGER frozen BEFORE UPDATE ON fleet_mission_ward_states BEGIN "
              "SELECT RAISE(ABORT, 'disk I/O error'); END;");
  const auto ack = rig_.stop();
  EXPECT_EQ(ack.status(), v1::FLEET_MISSION_ACK_STATUS_REJECTED);
  EXPECT_EQ(ack.message(), "internal error: statement failed: disk I/O error");
  EXPECT_TRUE(rig_.wards->commands_sent().empty());
  sqlite3_cli(rig_.missions_path, "DROP TRIGGER frozen");
  EXPECT_EQ(rig_.stop().message(), "stop dispatched to 1 ward(s)");
}

// A stop that lands while the creation is still handing out the plans (another client's request):
// the wards not yet given their mission are settled without a command and never get it afterwards.
TEST_F(FleetMissionTest, AStopDuringTheCreationReachesOnlyWardsThatGotTheMission) {
  class StopAfterFirstUpload final : public WardDispatcher {
   public:
    StopAfterFirstUpload(Rig& rig) : rig_(rig) {}
    void dispatch_command(const v1::Command& command) override { rig_.wards->dispatch_command(command); }
    std::optional<std::string> dispatch_mission_upload_and_start(const v1::Mission& mission) override {
      auto result = rig_.wards->dispatch_mission_upload_and_start(mission);
      if (!stopped_) {
        stopped_ = true;
        rig_.id = mission.mission_id().substr(0, mission.mission_id().find("-w1-"));
        stop_ack_ = rig_.stop();
      }
      return result;
    }
    bool has_ward(const std::string& ward_id) const override { return rig_.wards->has_ward(ward_id); }
    v1::FleetMissionAck stop_ack_;

   private:
    Rig& rig_;
    bool stopped_ = false;
  } wards(rig_);

  v1::CreateFleetMission request;
  request.set_request_id("create");
  for (const char* w : {"w1", "w2", "w3"}) *request.add_ward_plans() = plan(w);
  EXPECT_EQ(rig_.manager->missions.handle_create_fleet_mission(request, wards).message(), "fleet mission created");

  EXPECT_EQ(wards.stop_ack_.message(), "stop dispatched to 1 ward(s)");
  ASSERT_EQ(rig_.wards->missions_sent().size(), 1U);
  ASSERT_EQ(rig_.wards->commands_sent().size(), 1U);
  EXPECT_EQ(rig_.wards->commands_sent()[0].ward_id(), "w1");
  EXPECT_EQ(rig_.ward("w1").status(), v1::WARD_MISSION_STATUS_STOPPING);
  for (const char* w : {"w2", "w3"}) {
    EXPECT_EQ(rig_.ward(w).status(), v1::WARD_MISSION_STATUS_STOPPED) << w;
    EXPECT_EQ(rig_.ward(w).message(), "stopped before its upload") << w;
  }
  rig_.finish_stop("w1", v1::COMMAND_STATUS_SUCCESS);
  EXPECT_EQ(rig_.fleet_status(), v1::FLEET_MISSION_STATUS_STOPPED);
}

// A stop's outcome comes on its ward's strand, and storing it waits for the disk (here another
// writer holds the database). The strand goes on at once, so the pool thread that also runs the
// other wards' timers is not held, and the outcomes are stored once the disk is free, in the order
// they came.
TEST_F(FleetMissionTest, StopOutcomesAreStoredOffTheWardsThreadsInOrder) {
  rig_.create({"w1", "w2"});
  rig_.stop();
  rig_.transport.take_sent();
  const auto outcome = [&](const std::string& ward) {
    v1::CommandAck ack;
    ack.set_command_id(rig_.wards->last_command_for(ward).command_id());
    ack.set_ward_id(ward);
    ack.set_status(v1::COMMAND_STATUS_SUCCESS);
    return ack;
  };
  WardPool pool(1);
  const auto ward_a = pool.make_strand();
  boost::asio::steady_timer other_wards_timer(pool.make_strand());

  SqliteConnection other_writer(rig_.missions_path);
  other_writer.exec("BEGIN EXCLUSIVE");
  boost::asio::post(ward_a, [&] {
    rig_.manager->missions.queue_command_outcome(outcome("w1"));
    rig_.manager->missions.queue_command_outcome(outcome("w2"));
  });
  std::atomic<bool> fired{false};
  other_wards_timer.expires_after(std::chrono::milliseconds(10));
  other_wards_timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  EXPECT_TRUE(wait_for([&] { return fired.load(); }));
  other_writer.exec("COMMIT");  // the disk is free again: both outcomes were waiting for it

  ASSERT_TRUE(wait_for([&] { return rig_.fleet_status() == v1::FLEET_MISSION_STATUS_STOPPED; }));
  EXPECT_EQ(rig_.ward("w1").status(), v1::WARD_MISSION_STATUS_STOPPED);
  EXPECT_EQ(rig_.ward("w2").status(), v1::WARD_MISSION_STATUS_STOPPED);
  const auto sent = rig_.transport.take_sent();
  ASSERT_THAT(labels(sent), ElementsAre("fleet_mission", "fleet_mission"));
  const auto& first = sent[0].envelope.fleet_mission();
  ASSERT_EQ(first.ward_states_size(), 2);
  EXPECT_EQ(first.ward_states(0).status(), v1::WARD_MISSION_STATUS_STOPPED) << "w1's outcome first";
  EXPECT_EQ(first.ward_states(1).status(), v1::WARD_MISSION_STATUS_STOPPING);
}

}  // namespace
}  // namespace veltraxon::gateway
