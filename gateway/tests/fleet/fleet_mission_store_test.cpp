/*
 * Drives the mission store through its public calls on a real SQLite file in a temporary
 * directory, and checks results both through the store's own reads and through the sqlite3 tool,
 * which sees what was committed. The tool also plants data while the store is open, such as chosen
 * creation times and a damaged plan blob. Most tests create a mission, move its ward states, then
 * check what depends on those states. Update and delete calls return an optional error text, so
 * EXPECT_FALSE on them means success, while transition_ward_state and finalize_stop return true
 * when they wrote something.
 */
#include "fleet/fleet_mission_store.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet_test_support.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using ::testing::HasSubstr;
using test_rig::sqlite3_cli;
using test_support::TempDir;

// Items differ on purpose: item i gets latitude 47 + i and speed 5 + i, so plan("w2", 3) holds
// latitudes 47, 48, 49 and speeds 5, 6, 7. A lost or reordered item therefore changes the
// serialized bytes.
v1::WardMissionPlan plan(const std::string& ward_id, int items = 1) {
  v1::WardMissionPlan p;
  p.set_ward_id(ward_id);
  for (int i = 0; i < items; ++i) {
    auto* item = p.add_items();
    item->mutable_position()->set_latitude_deg(47.0 + i);
    item->set_speed_m_s(5.0F + static_cast<float>(i));
  }
  return p;
}

// The ward id selects the row to write and the rest are its new values. Message and mission id
// default to empty for tests that only care about the status.
v1::WardMissionState state(const std::string& ward_id, v1::WardMissionStatus status,
                           const std::string& message = "", const std::string& mission_id = "") {
  v1::WardMissionState s;
  s.set_ward_id(ward_id);
  s.set_status(status);
  s.set_message(message);
  s.set_mission_id(mission_id);
  return s;
}

// Keeps the order in which the mission lists its states, so one matcher can check both membership
// and order.
std::vector<std::string> ward_ids_of_states(const v1::FleetMission& mission) {
  std::vector<std::string> ids;
  for (const auto& s : mission.ward_states()) ids.push_back(s.ward_id());
  return ids;
}

class FleetMissionStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: the path is built from the directory and the store opens that path.
  // Destruction runs in reverse, so the store is gone before its directory object.
  TempDir dir_;
  std::string path_ = (dir_ / "fleet_missions.db").string();
  FleetMissionStore store_{path_};
};

TEST_F(FleetMissionStoreTest, NewFileHasTheThreeTables) {
  EXPECT_TRUE(store_.list_fleet_missions().empty());
  const std::string schema = sqlite3_cli(path_, ".schema");
  EXPECT_THAT(schema, HasSubstr("CREATE TABLE fleet_missions ("));
  EXPECT_THAT(schema, HasSubstr("plan_blob BLOB NOT NULL"));
  EXPECT_THAT(schema, HasSubstr("REFERENCES fleet_missions(fleet_mission_id) ON DELETE CASCADE"));
  // The name filter drops SQLite's internal entries, such as the automatic indexes behind primary
  // keys, and rowid order lists the tables as they were created.
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY rowid"),
            "fleet_missions\nfleet_mission_ward_plans\nfleet_mission_ward_states\n");
}

TEST_F(FleetMissionStoreTest, ACreatedMissionReadsBackWholeInWardOrder) {
  // 4294967295 does not fit a signed 32-bit integer, so binding or reading the column as one would
  // bring back -1.
  const auto max = std::numeric_limits<std::uint32_t>::max();
  // The plans go in as w2, w1 and are expected back as w1, w2, so the order comes from the ward id
  // and not from the argument list.
  const auto id = store_.create_fleet_mission("fleet-1", "survey", max, {plan("w2", 3), plan("w1")});
  EXPECT_THAT(id, ::testing::MatchesRegex("fleet-mission-[0-9]+"));
  const auto mission = store_.get_fleet_mission(id);
  ASSERT_TRUE(mission);
  EXPECT_EQ(mission->fleet_mission_id(), id);
  EXPECT_EQ(mission->fleet_id(), "fleet-1");
  EXPECT_EQ(mission->mission_name(), "survey");
  EXPECT_EQ(mission->repeat_count(), max);
  EXPECT_EQ(mission->status(), v1::FLEET_MISSION_STATUS_ACTIVE);
  // A clock value in seconds is around 1.7 billion and would fall far below this bound, so the
  // check also pins the unit to milliseconds.
  EXPECT_GT(mission->created_at_ms(), 1'600'000'000'000U);
  ASSERT_EQ(mission->ward_plans_size(), 2);
  EXPECT_EQ(mission->ward_plans(0).ward_id(), "w1");
  EXPECT_EQ(mission->ward_plans(1).SerializeAsString(), plan("w2", 3).SerializeAsString());
  EXPECT_THAT(ward_ids_of_states(*mission), ::testing::ElementsAre("w1", "w2"));
  // Creating the mission also creates one state per planned ward, blank until something updates
  // it.
  for (const auto& s : mission->ward_states()) {
    EXPECT_EQ(s.status(), v1::WARD_MISSION_STATUS_UNSPECIFIED);
    EXPECT_EQ(s.message(), "");
    EXPECT_EQ(s.mission_id(), "");
  }
  // 64-bit columns are read as 64-bit.
  EXPECT_EQ(sqlite3_cli(path_, "SELECT repeat_count FROM fleet_missions"), "4294967295\n");
}

TEST_F(FleetMissionStoreTest, AnEmptyPlanIsAnEmptyBlob) {
  // A default message serializes to zero bytes. SQLite stores NULL when a blob is bound from a
  // null pointer, which the NOT NULL column would refuse, so the empty plan has to arrive as a
  // blob of length 0.
  const auto id = store_.create_fleet_mission("", "m", 0, {v1::WardMissionPlan()});
  EXPECT_EQ(sqlite3_cli(path_, "SELECT typeof(plan_blob), length(plan_blob) FROM "
                               "fleet_mission_ward_plans"),
            "blob|0\n");
  const auto mission = store_.get_fleet_mission(id);
  ASSERT_TRUE(mission);
  ASSERT_EQ(mission->ward_plans_size(), 1);
  EXPECT_EQ(mission->ward_plans(0).ByteSizeLong(), 0U);
}

TEST_F(FleetMissionStoreTest, TwoPlansForOneWardLeaveTheDatabaseAsItWas) {
  // The second w1 breaks the unique key after the mission itself has been accepted as input; the
  // count of 0 shows that no mission row stays behind without its plans.
  EXPECT_THAT([&] { store_.create_fleet_mission("", "m", 0, {plan("w1"), plan("w1")}); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("statement failed: UNIQUE")));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT count(*) FROM fleet_missions"), "0\n");

  const auto id = store_.create_fleet_mission("", "before", 1, {plan("w1")});
  // Gives w1 a state that a fresh row would not have. If the failed update below had kept any of
  // its replacement work, ACTIVE and "m1" would be lost.
  ASSERT_FALSE(store_.update_ward_state(id, state("w1", v1::WARD_MISSION_STATUS_ACTIVE, "", "m1")));
  EXPECT_THROW(store_.update_ward_plans(id, "after", 2, {plan("w2"), plan("w2")}),
               std::runtime_error);
  const auto mission = store_.get_fleet_mission(id);
  ASSERT_TRUE(mission);
  EXPECT_EQ(mission->mission_name(), "before");
  EXPECT_EQ(mission->ward_states(0).status(), v1::WARD_MISSION_STATUS_ACTIVE);
  EXPECT_EQ(mission->ward_states(0).mission_id(), "m1");
  // The store is usable again.
  EXPECT_FALSE(store_.update_ward_plans(id, "after", 2, {plan("w2")}));
}

TEST_F(FleetMissionStoreTest, UpdateReplacesPlansAndStatesAndKeepsIdentity) {
  const auto id = store_.create_fleet_mission("fleet-7", "m", 0, {plan("w1"), plan("w2")});
  // Moves the ward state and then the mission status away from their initial values, so that the
  // resets done by the update are visible.
  ASSERT_FALSE(store_.update_ward_state(id, state("w1", v1::WARD_MISSION_STATUS_STOPPED, "x", "m1")));
  ASSERT_FALSE(store_.set_status(id, v1::FLEET_MISSION_STATUS_STOPPED));
  const auto before = store_.get_fleet_mission(id);

  EXPECT_FALSE(store_.update_ward_plans(id, "m2", 4, {plan("w3"), plan("w1")}));
  const auto after = store_.get_fleet_mission(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->fleet_id(), "fleet-7");
  EXPECT_EQ(after->created_at_ms(), before->created_at_ms());
  EXPECT_EQ(after->mission_name(), "m2");
  EXPECT_EQ(after->repeat_count(), 4U);
  EXPECT_EQ(after->status(), v1::FLEET_MISSION_STATUS_ACTIVE);
  // w2 is not in the new plans, so its state is gone. w1 is in both lists but still starts over:
  // its STOPPED status and "m1" are cleared, as they belong to the replaced plan.
  EXPECT_THAT(ward_ids_of_states(*after), ::testing::ElementsAre("w1", "w3"));
  EXPECT_EQ(after->ward_states(0).status(), v1::WARD_MISSION_STATUS_UNSPECIFIED);
  EXPECT_EQ(after->ward_states(0).mission_id(), "");

  EXPECT_EQ(store_.update_ward_plans("fleet-mission-0", "m", 0, {plan("w1")}),
            "unknown fleet_mission_id: fleet-mission-0");
}

TEST_F(FleetMissionStoreTest, UnknownRowsComeBackAsErrorTexts) {
  const auto id = store_.create_fleet_mission("", "m", 0, {plan("w1")});
  EXPECT_EQ(store_.set_status("nope", v1::FLEET_MISSION_STATUS_STOPPED),
            "unknown fleet_mission_id: nope");
  // The text names both ids because the lookup is by the pair: here the mission exists and only
  // the ward is unknown.
  EXPECT_EQ(store_.update_ward_state(id, state("w9", v1::WARD_MISSION_STATUS_ACTIVE)),
            "unknown fleet_mission_id/ward_id: " + id + "/w9");
  // Still one row, so updating an unknown ward does not insert a state for it.
  EXPECT_EQ(sqlite3_cli(path_, "SELECT count(*) FROM fleet_mission_ward_states"), "1\n");
  // Reads report an unknown mission as an empty optional, not as an error text.
  EXPECT_FALSE(store_.get_fleet_mission("nope"));
  EXPECT_FALSE(store_.get_ward_states("nope"));
  // Writing the value a row already has still counts as found.
  EXPECT_FALSE(store_.set_status(id, v1::FLEET_MISSION_STATUS_ACTIVE));
  EXPECT_FALSE(store_.update_ward_state(id, state("w1", v1::WARD_MISSION_STATUS_UNSPECIFIED)));
}

TEST_F(FleetMissionStoreTest, DeleteCascadesAndASecondDeleteIsUnknown) {
  const auto id = store_.create_fleet_mission("", "m", 0, {plan("w1"), plan("w2")});
  EXPECT_FALSE(store_.delete_fleet_mission(id));
  // SQLite enforces foreign keys per connection and normally leaves them off, so ON DELETE CASCADE
  // in the schema works only if the store's connection has switched them on.
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT (SELECT count(*) FROM fleet_mission_ward_plans), "
                        "(SELECT count(*) FROM fleet_mission_ward_states)"),
            "0|0\n");
  EXPECT_EQ(store_.delete_fleet_mission(id), "unknown fleet_mission_id: " + id);
}

TEST_F(FleetMissionStoreTest, ListsOldestFirstAndRouteUpdatesDoNotMove) {
  const auto a = store_.create_fleet_mission("", "a", 0, {plan("w1")});
  const auto b = store_.create_fleet_mission("", "b", 0, {plan("w1")});
  const auto c = store_.create_fleet_mission("", "c", 0, {plan("w1")});
  // Missions created back to back can share a millisecond, so the times are set by hand: b 100, c
  // 200, a 300. The expected order b, c, a then differs from both creation order and name order.
  sqlite3_cli(path_, "UPDATE fleet_missions SET created_at_ms = 300 WHERE fleet_mission_id = '" + a +
                         "'; UPDATE fleet_missions SET created_at_ms = 100 WHERE fleet_mission_id = '" +
                         b + "'; UPDATE fleet_missions SET created_at_ms = 200 WHERE "
                         "fleet_mission_id = '" + c + "';");
  // Replacing the plans and the name keeps the creation time of 100, so the mission stays first in
  // the list as "b2".
  ASSERT_FALSE(store_.update_ward_plans(b, "b2", 0, {plan("w2")}));
  std::vector<std::string> order;
  for (const auto& mission : store_.list_fleet_missions()) order.push_back(mission.mission_name());
  EXPECT_THAT(order, ::testing::ElementsAre("b2", "c", "a"));
}

TEST_F(FleetMissionStoreTest, ACorruptPlanFailsItsReadButNotTheOthers) {
  const auto good = store_.create_fleet_mission("", "good", 0, {plan("w1")});
  const auto bad = store_.create_fleet_mission("", "bad", 0, {plan("w1"), plan("w2")});
  // Each of these four bytes has its varint continuation bit set, so the first protobuf tag never
  // ends and parsing must fail. Only w2 is damaged; one bad plan is enough to fail the whole
  // mission's read.
  sqlite3_cli(path_, "UPDATE fleet_mission_ward_plans SET plan_blob = x'ffffffff' WHERE "
                     "fleet_mission_id = '" + bad + "' AND ward_id = 'w2'");
  // Has to exist before the list call, since that is where the skipped mission is logged. Reading
  // the mission directly throws instead.
  test_rig::LogCapture log;
  EXPECT_THAT([&] { store_.get_fleet_mission(bad); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "corrupt ward_plan blob for fleet_mission_id: " + bad));
  const auto listed = store_.list_fleet_missions();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].fleet_mission_id(), good);
  EXPECT_TRUE(log.contains("error skipping fleet mission '" + bad +
                           "' in the list: corrupt ward_plan blob for fleet_mission_id: " + bad));
  // Writes that do not read plans still work on it, and it can be deleted.
  EXPECT_FALSE(store_.set_status(bad, v1::FLEET_MISSION_STATUS_STOPPED));
  EXPECT_FALSE(store_.update_ward_state(bad, state("w1", v1::WARD_MISSION_STATUS_STOPPED)));
  ASSERT_TRUE(store_.get_ward_states(bad));
  // Ward states are read without touching the plan blobs, so both come back even though one plan
  // cannot be parsed.
  EXPECT_EQ(store_.get_ward_states(bad)->size(), 2U);
  EXPECT_FALSE(store_.delete_fleet_mission(bad));
}

TEST_F(FleetMissionStoreTest, UploadOutcomeMatchesTheOldestUploadingStateOnly) {
  const auto older = store_.create_fleet_mission("", "older", 0, {plan("w1"), plan("w2")});
  const auto newer = store_.create_fleet_mission("", "newer", 0, {plan("w1")});
  // Both missions have w1 uploading under the same mission id "m", so only age can tell them
  // apart. Setting the time to 1 makes the older one certain even if both were created in the same
  // millisecond.
  sqlite3_cli(path_, "UPDATE fleet_missions SET created_at_ms = 1 WHERE fleet_mission_id = '" +
                         older + "'");
  ASSERT_FALSE(store_.update_ward_state(older, state("w1", v1::WARD_MISSION_STATUS_UPLOADING, "", "m")));
  ASSERT_FALSE(store_.update_ward_state(newer, state("w1", v1::WARD_MISSION_STATUS_UPLOADING, "", "m")));
  ASSERT_FALSE(store_.update_ward_state(older, state("w2", v1::WARD_MISSION_STATUS_STOPPING, "", "m2")));

  // An outcome that matches no uploading state yields an empty result and changes nothing, whether
  // the mission id is wrong or the ward has moved on.
  EXPECT_FALSE(store_.apply_upload_outcome("w1", "other", true, ""));
  EXPECT_FALSE(store_.apply_upload_outcome("w2", "m2", true, ""));  // no longer UPLOADING
  // The result is the id of the fleet mission that was changed. This moves older's w1 to REJECTED,
  // so the next outcome for the same ward and mission id falls through to newer.
  EXPECT_EQ(store_.apply_upload_outcome("w1", "m", false, "Timeout"), older);
  EXPECT_EQ(store_.get_ward_state(older, "w1")->status(), v1::WARD_MISSION_STATUS_REJECTED);
  EXPECT_EQ(store_.get_ward_state(older, "w1")->message(), "Timeout");
  EXPECT_EQ(store_.get_ward_state(older, "w1")->mission_id(), "m");
  EXPECT_EQ(store_.get_ward_state(older, "w2")->status(), v1::WARD_MISSION_STATUS_STOPPING);
  // On success the given text is not stored; the message stays empty.
  EXPECT_EQ(store_.apply_upload_outcome("w1", "m", true, "ignored"), newer);
  EXPECT_EQ(store_.get_ward_state(newer, "w1")->status(), v1::WARD_MISSION_STATUS_ACTIVE);
  EXPECT_EQ(store_.get_ward_state(newer, "w1")->message(), "");
}

TEST_F(FleetMissionStoreTest, TransitionWritesOnlyFromTheExpectedState) {
  const auto id = store_.create_fleet_mission("", "m", 0, {plan("w1")});
  ASSERT_FALSE(store_.update_ward_state(id, state("w1", v1::WARD_MISSION_STATUS_STOPPING, "", "m1")));
  const auto rejected = state("w1", v1::WARD_MISSION_STATUS_REJECTED, "busy", "m1");
  // The last argument is the status the row must have now. The row is STOPPING, not UPLOADING, so
  // nothing is written and a late upload rejection cannot overwrite a stop in progress.
  EXPECT_FALSE(store_.transition_ward_state(id, rejected, v1::WARD_MISSION_STATUS_UPLOADING));
  EXPECT_EQ(store_.get_ward_state(id, "w1")->status(), v1::WARD_MISSION_STATUS_STOPPING);
  EXPECT_TRUE(store_.transition_ward_state(id, rejected, v1::WARD_MISSION_STATUS_STOPPING));
  EXPECT_EQ(store_.get_ward_state(id, "w1")->message(), "busy");
}

TEST_F(FleetMissionStoreTest, FinalizeStopsOnlyASettledStoppingMission) {
  const auto id = store_.create_fleet_mission("", "m", 0, {plan("w1"), plan("w2")});
  // STOPPED and REJECTED both count as settled, so only the mission's own status holds back the
  // first finalize_stop below.
  ASSERT_FALSE(store_.update_ward_state(id, state("w1", v1::WARD_MISSION_STATUS_STOPPED)));
  ASSERT_FALSE(store_.update_ward_state(id, state("w2", v1::WARD_MISSION_STATUS_REJECTED)));
  // Settled but ACTIVE (for instance just re-planned): left alone.
  EXPECT_FALSE(store_.finalize_stop(id));
  EXPECT_EQ(store_.get_fleet_mission(id)->status(), v1::FLEET_MISSION_STATUS_ACTIVE);
  ASSERT_FALSE(store_.set_status(id, v1::FLEET_MISSION_STATUS_STOPPING));
  // One ward still STOPPING is enough to keep the mission from being finalized, although w1 has
  // settled.
  ASSERT_FALSE(store_.update_ward_state(id, state("w2", v1::WARD_MISSION_STATUS_STOPPING)));
  EXPECT_FALSE(store_.finalize_stop(id));
  ASSERT_FALSE(store_.update_ward_state(id, state("w2", v1::WARD_MISSION_STATUS_STOPPED)));
  EXPECT_TRUE(store_.finalize_stop(id));
  EXPECT_EQ(store_.get_fleet_mission(id)->status(), v1::FLEET_MISSION_STATUS_STOPPED);
}

TEST_F(FleetMissionStoreTest, SettlingAfterARestartReleasesWaitingWards) {
  const auto a = store_.create_fleet_mission("", "a", 0, {plan("w1"), plan("w2"), plan("w3")});
  ASSERT_FALSE(store_.update_ward_state(a, state("w1", v1::WARD_MISSION_STATUS_STOPPING, "", "m1")));
  ASSERT_FALSE(store_.update_ward_state(a, state("w2", v1::WARD_MISSION_STATUS_UPLOADING, "", "m2")));
  ASSERT_FALSE(store_.update_ward_state(a, state("w3", v1::WARD_MISSION_STATUS_ACTIVE, "", "m3")));
  // b was stopping and every ward already settled when the gateway went down.
  const auto b = store_.create_fleet_mission("", "b", 0, {plan("w1")});
  ASSERT_FALSE(store_.set_status(b, v1::FLEET_MISSION_STATUS_STOPPING));
  ASSERT_FALSE(store_.update_ward_state(b, state("w1", v1::WARD_MISSION_STATUS_UPLOADING, "", "m4")));

  // The three are a/w1, a/w2 and b/w1. The ACTIVE a/w3 is left alone, and b's own change to
  // STOPPED is not counted.
  EXPECT_EQ(store_.settle_interrupted(), 3);
  const auto w1 = store_.get_ward_state(a, "w1");
  // An interrupted stop goes back to ACTIVE and keeps its mission id, while an interrupted upload
  // ends as REJECTED.
  EXPECT_EQ(w1->status(), v1::WARD_MISSION_STATUS_ACTIVE);
  EXPECT_EQ(w1->message(), "stop interrupted by gateway restart");
  EXPECT_EQ(w1->mission_id(), "m1");
  EXPECT_EQ(store_.get_ward_state(a, "w2")->status(), v1::WARD_MISSION_STATUS_REJECTED);
  EXPECT_EQ(store_.get_ward_state(a, "w2")->message(), "upload interrupted by gateway restart");
  EXPECT_EQ(store_.get_ward_state(a, "w3")->message(), "");
  // b was STOPPING and its only ward is now settled, so the same call also completes the mission's
  // stop.
  EXPECT_EQ(store_.get_fleet_mission(b)->status(), v1::FLEET_MISSION_STATUS_STOPPED);
  // A second run finds nothing left in UPLOADING or STOPPING, so repeating the call is harmless.
  EXPECT_EQ(store_.settle_interrupted(), 0);
}

}  // namespace
}  // namespace veltraxon::gateway
