/*
 * Drives fleet and zone requests through a real FleetManager that keeps its data in two SQLite
 * files in a temporary folder and sends through a fake transport that records messages. The usual
 * path is to build a protobuf request, call a handler, check the returned ack, then call take_sent
 * to see what was sent. Taking the messages also empties the record, so setup traffic has to be
 * drained before a test counts its own. Some tests also read or damage the database with
 * sqlite3_cli, or capture log lines, to check effects that the ack does not show.
 */
#include "fleet/fleet_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fake_transport.h"
#include "fleet_test_support.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_rig::FakeTransport;
using test_rig::sqlite3_cli;
using test_support::TempDir;

// The altitude is always 120 so that a test can tell a vertex as sent from one as stored: the zone
// test expects 0 in the broadcast.
v1::GeoPoint point(double lat, double lon) {
  v1::GeoPoint p;
  p.set_latitude_deg(lat);
  p.set_longitude_deg(lon);
  p.set_altitude_msl_m(120.0F);
  return p;
}

// Vertex i lies at latitude i and longitude i + 1, so 3 vertices give (0,1), (1,2), (2,3). Fewer
// than 3 make a request that is rejected. The altitude limits stay unset, and tests that need them
// add them afterwards.
v1::CreateZone zone_request(const std::string& request_id, const std::string& name, int vertices) {
  v1::CreateZone request;
  request.set_request_id(request_id);
  request.set_name(name);
  request.set_type(v1::ZONE_TYPE_KEEP_OUT);
  for (int i = 0; i < vertices; ++i) *request.add_vertices() = point(i, i + 1);
  return request;
}

// Payload cases of what the transport carried, in order.
std::vector<int> cases(const std::vector<FakeTransport::Sent>& sent) {
  std::vector<int> out;
  for (const auto& s : sent) out.push_back(static_cast<int>(s.envelope.payload_case()));
  return out;
}

// Member order matters: the paths need dir_, and manager_ needs the paths and the transport.
// Destruction runs in reverse, so the manager goes before the transport and folder it was built
// on.
class FleetManagerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string zones_path_ = (dir_ / "fleet_zones.db").string();
  std::string missions_path_ = (dir_ / "fleet_missions.db").string();
  FakeTransport transport_;
  // Held in an optional so that restart can destroy the manager and build another in the middle of
  // a test.
  std::optional<FleetManager> manager_{std::in_place, transport_, zones_path_, missions_path_};

  // Drains the transport after creating the fleet, so the caller's next take_sent holds only
  // messages from its own calls. Returns the generated id, which differs from the name.
  std::string create_fleet(const std::string& name) {
    v1::CreateFleet request;
    request.set_request_id("setup");
    request.set_name(name);
    const auto ack = manager_->zones.handle_create_fleet(request);
    transport_.take_sent();
    return ack.fleet_id();
  }

  // The old manager is gone before the new one opens the same files, so whatever the new one
  // reports was read from disk. The transport is kept, along with anything not yet taken from it.
  void restart() {
    manager_.reset();
    manager_.emplace(transport_, zones_path_, missions_path_);
  }
};

TEST_F(FleetManagerTest, CreateFleetBroadcastsTheStoredFleetAndAcceptsIt) {
  v1::CreateFleet request;
  request.set_request_id("r1");
  request.set_name("Alpha");
  request.set_description("first");
  const auto ack = manager_->zones.handle_create_fleet(request);
  EXPECT_EQ(ack.request_id(), "r1");
  EXPECT_EQ(ack.status(), v1::FLEET_ACK_STATUS_ACCEPTED);
  EXPECT_EQ(ack.message(), "fleet created");
  // The id is generated, so only its shape is checked; MatchesRegex must match the whole string.
  EXPECT_THAT(ack.fleet_id(), ::testing::MatchesRegex("fleet-[0-9]+"));

  const auto sent = transport_.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].broadcast);
  EXPECT_EQ(sent[0].envelope.fleet().fleet_id(), ack.fleet_id());
  EXPECT_EQ(sent[0].envelope.fleet().name(), "Alpha");
  EXPECT_EQ(sent[0].envelope.fleet().description(), "first");
}

TEST_F(FleetManagerTest, FleetRequestsAnswerAndBroadcastAsSpecified) {
  const auto id = create_fleet("Alpha");
  struct Case {
    const char* name;
    // Calls are stored, not made, while the table is built. They run one by one in the loop, each
    // on the state left by the rows before.
    std::function<v1::FleetAck()> call;
    v1::FleetAckStatus status;
    std::string message;
    std::vector<std::string> broadcast_wards;  // members of the broadcast Fleet; empty: none sent
    bool broadcasts;
  };
  const auto add = [&](const std::string& fleet, const std::string& ward) {
    v1::AddWardToFleet r;
    r.set_request_id("r");
    r.set_fleet_id(fleet);
    r.set_ward_id(ward);
    return manager_->zones.handle_add_ward_to_fleet(r);
  };
  const auto remove = [&](const std::string& fleet, const std::string& ward) {
    v1::RemoveWardFromFleet r;
    r.set_request_id("r");
    r.set_fleet_id(fleet);
    r.set_ward_id(ward);
    return manager_->zones.handle_remove_ward_from_fleet(r);
  };
  const auto rename = [&](const std::string& fleet) {
    v1::RenameFleet r;
    r.set_request_id("r");
    r.set_fleet_id(fleet);
    r.set_name("Bravo");
    return manager_->zones.handle_rename_fleet(r);
  };
  const auto del = [&](const std::string& fleet) {
    v1::DeleteFleet r;
    r.set_request_id("r");
    r.set_fleet_id(fleet);
    return manager_->zones.handle_delete_fleet(r);
  };
  // Row order is part of the test, as all rows share one fleet. Members go {w2}, {w2} again after
  // the repeated add, {w1, w2}, unchanged after removing w9, then {w2}. Repeated adds and removals
  // of non-members are accepted and still broadcast. A delete is accepted without a Fleet
  // broadcast, and it must stay near the end because later calls on that id are rejected.
  const std::vector<Case> table{
      {"add", [&] { return add(id, "w2"); }, v1::FLEET_ACK_STATUS_ACCEPTED, "ward added to fleet",
       {"w2"}, true},
      {"add again", [&] { return add(id, "w2"); }, v1::FLEET_ACK_STATUS_ACCEPTED,
       "ward added to fleet", {"w2"}, true},
      {"add another", [&] { return add(id, "w1"); }, v1::FLEET_ACK_STATUS_ACCEPTED,
       "ward added to fleet", {"w1", "w2"}, true},
      {"remove non-member", [&] { return remove(id, "w9"); }, v1::FLEET_ACK_STATUS_ACCEPTED,
       "ward removed from fleet", {"w1", "w2"}, true},
      {"remove", [&] { return remove(id, "w1"); }, v1::FLEET_ACK_STATUS_ACCEPTED,
       "ward removed from fleet", {"w2"}, true},
      {"rename", [&] { return rename(id); }, v1::FLEET_ACK_STATUS_ACCEPTED, "fleet renamed",
       {"w2"}, true},
      {"rename unknown", [&] { return rename("fleet-0"); }, v1::FLEET_ACK_STATUS_REJECTED,
       "unknown fleet_id: fleet-0", {}, false},
      {"add unknown", [&] { return add("fleet-0", "w"); }, v1::FLEET_ACK_STATUS_REJECTED,
       "unknown fleet_id: fleet-0", {}, false},
      {"remove unknown", [&] { return remove("fleet-0", "w"); }, v1::FLEET_ACK_STATUS_REJECTED,
       "unknown fleet_id: fleet-0", {}, false},
      {"delete", [&] { return del(id); }, v1::FLEET_ACK_STATUS_ACCEPTED, "fleet deleted", {},
       false},
      {"delete again", [&] { return del(id); }, v1::FLEET_ACK_STATUS_REJECTED,
       "unknown fleet_id: " + id, {}, false},
  };
  for (const auto& c : table) {
    const auto ack = c.call();
    EXPECT_EQ(ack.status(), c.status) << c.name;
    EXPECT_EQ(ack.message(), c.message) << c.name;
    EXPECT_EQ(ack.request_id(), "r") << c.name;
    // Rejected requests must carry a fleet id in the ack too.
    EXPECT_FALSE(ack.fleet_id().empty()) << c.name;
    const auto sent = transport_.take_sent();
    if (!c.broadcasts) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because sent[0] below must exist.
    ASSERT_EQ(sent.size(), 1U) << c.name;
    EXPECT_TRUE(sent[0].broadcast);
    // Compares order as well as content: w1 was added after w2 but is expected first.
    EXPECT_THAT(sent[0].envelope.fleet().ward_ids(), ::testing::ElementsAreArray(c.broadcast_wards))
        << c.name;
  }
}

TEST_F(FleetManagerTest, ZoneRequestsAnswerAndBroadcastAsSpecified) {
  const auto too_few = manager_->zones.handle_create_zone(zone_request("r0", "tiny", 2));
  EXPECT_EQ(too_few.status(), v1::ZONE_ACK_STATUS_REJECTED);
  EXPECT_EQ(too_few.message(), "a zone needs at least 3 vertices");
  EXPECT_EQ(too_few.zone_id(), "");
  EXPECT_TRUE(transport_.take_sent().empty());
  // Checks the file itself, so a rejected zone cannot have left a row behind. The tool ends its
  // output with a newline.
  EXPECT_EQ(sqlite3_cli(zones_path_, "SELECT count(*) FROM zones"), "0\n");

  auto request = zone_request("r1", "field", 3);
  // Zero is set explicitly to show that a limit of 0 is kept apart from no limit; the maximum
  // stays unset for contrast.
  request.set_altitude_min_m(0.0F);
  const auto created = manager_->zones.handle_create_zone(request);
  EXPECT_EQ(created.status(), v1::ZONE_ACK_STATUS_ACCEPTED);
  EXPECT_EQ(created.message(), "zone created");
  auto sent = transport_.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  // Refers into sent, so it must not be used once sent is assigned again below.
  const auto& zone = sent[0].envelope.zone();
  EXPECT_EQ(zone.zone_id(), created.zone_id());
  EXPECT_TRUE(zone.has_altitude_min_m());
  EXPECT_EQ(zone.altitude_min_m(), 0.0F);
  EXPECT_FALSE(zone.has_altitude_max_m());
  EXPECT_EQ(zone.vertices(0).altitude_msl_m(), 0.0F);  // the zone as stored, not as sent

  // Sets neither altitude limits nor vertices. The result shows the two are treated differently:
  // the missing minimum clears the stored 0, while the 3 stored vertices stay.
  v1::UpdateZone update;
  update.set_request_id("r2");
  update.set_zone_id(created.zone_id());
  update.set_name("renamed");
  const auto updated = manager_->zones.handle_update_zone(update);
  EXPECT_EQ(updated.message(), "zone updated");
  sent = transport_.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FALSE(sent[0].envelope.zone().has_altitude_min_m());
  EXPECT_EQ(sent[0].envelope.zone().vertices_size(), 3);

  update.set_zone_id("zone-0");
  const auto unknown = manager_->zones.handle_update_zone(update);
  EXPECT_EQ(unknown.status(), v1::ZONE_ACK_STATUS_REJECTED);
  EXPECT_EQ(unknown.message(), "unknown zone_id: zone-0");
  EXPECT_EQ(unknown.zone_id(), "zone-0");

  v1::DeleteZone del;
  del.set_request_id("r3");
  del.set_zone_id(created.zone_id());
  EXPECT_EQ(manager_->zones.handle_delete_zone(del).message(), "zone deleted");
  EXPECT_EQ(manager_->zones.handle_delete_zone(del).message(), "unknown zone_id: " + created.zone_id());
  // Covers three calls at once: the update of an unknown zone, the delete that worked and the
  // repeated delete.
  EXPECT_TRUE(transport_.take_sent().empty());
}

TEST_F(FleetManagerTest, ZonesThatCannotExistAreRefusedAndNothingStored) {
  // This valid zone is the target for the refused updates and the one row expected at the end.
  const auto created = manager_->zones.handle_create_zone(zone_request("ok", "field", 3));
  ASSERT_EQ(created.status(), v1::ZONE_ACK_STATUS_ACCEPTED);
  transport_.take_sent();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Replaces the second vertex, which the messages call vertex 1 because they count from zero.
  const auto vertex = [](double lat, double lon) {
    return [=](v1::CreateZone& r) { *r.mutable_vertices(1) = point(lat, lon); };
  };
  const auto limits = [](float min, float max) {
    // The generic parameter lets one lambda change both CreateZone and UpdateZone.
    return [=](auto& r) {
      r.set_altitude_min_m(min);
      r.set_altitude_max_m(max);
    };
  };
  struct Case {
    std::function<void(v1::CreateZone&)> create;
    std::function<void(v1::UpdateZone&)> update;  // empty: not a field of an update
    std::string message;
  };
  const Case cases[] = {
      {vertex(1000, 8), {}, "vertex 1: latitude_deg 1000 is outside -90 to 90"},
      {vertex(47, -180.5), {}, "vertex 1: longitude_deg -180.5 is outside -180 to 180"},
      {vertex(nan, 8), {}, "vertex 1: latitude_deg is not a finite number"},
      {vertex(47, inf), {}, "vertex 1: longitude_deg is not a finite number"},
      {[](auto& r) { r.set_type(static_cast<v1::ZoneType>(99)); },
       [](auto& r) { r.set_type(static_cast<v1::ZoneType>(99)); }, "zone type 99 is not a known zone type"},
      {limits(120, 30), limits(120, 30), "altitude_min_m 120 is above altitude_max_m 30"},
      {limits(-std::numeric_limits<float>::infinity(), 30), limits(-std::numeric_limits<float>::infinity(), 30),
       "altitude_min_m is not a finite number"},
      {limits(0, std::numeric_limits<float>::quiet_NaN()), limits(0, std::numeric_limits<float>::quiet_NaN()),
       "altitude_max_m is not a finite number"},
  };
  test_rig::LogCapture log;
  for (const auto& c : cases) {
    // Built afresh for each case, so the only flaw is the one that case puts in.
    auto request = zone_request("bad", "bad", 3);
    c.create(request);
    const auto ack = manager_->zones.handle_create_zone(request);
    EXPECT_EQ(ack.status(), v1::ZONE_ACK_STATUS_REJECTED) << c.message;
    EXPECT_EQ(ack.message(), c.message);
    EXPECT_EQ(ack.zone_id(), "");
    EXPECT_TRUE(log.contains("warning create_zone request 'bad' rejected: " + c.message)) << c.message;
    // An empty std::function tests false, which skips the update half for the vertex cases.
    if (c.update) {
      v1::UpdateZone update;
      update.set_request_id("bad-update");
      update.set_zone_id(created.zone_id());
      // A refused update that was still partly applied would show up as this name in the final
      // query.
      update.set_name("changed");
      c.update(update);
      const auto refused = manager_->zones.handle_update_zone(update);
      EXPECT_EQ(refused.status(), v1::ZONE_ACK_STATUS_REJECTED) << c.message;
      EXPECT_EQ(refused.message(), c.message);
    }
  }
  EXPECT_TRUE(transport_.take_sent().empty());
  // One row with its first name and type proves that no bad zone was inserted and no refused
  // update got through.
  EXPECT_EQ(sqlite3_cli(zones_path_, "SELECT name, type FROM zones"), "field|2\n");

  // The edges of the globe and equal altitude limits are places.
  auto corners = zone_request("edge", "edge", 3);
  *corners.mutable_vertices(0) = point(-90, -180);
  *corners.mutable_vertices(1) = point(90, 180);
  limits(50, 50)(corners);
  EXPECT_EQ(manager_->zones.handle_create_zone(corners).message(), "zone created");
}

TEST_F(FleetManagerTest, StoreFailuresBecomeInternalErrorsWithTheirLogLines) {
  const auto id = create_fleet("Alpha");
  // The triggers make every UPDATE and DELETE on fleets fail with a known text. They go in after
  // the fleet is created, so it exists when the handlers run.
  sqlite3_cli(zones_path_,
              "CREATE TRIGGER no_update BEFORE UPDATE ON fleets BEGIN SELECT RAISE(ABORT, 'disk "
              "says no'); END; CREATE TRIGGER no_delete BEFORE DELETE ON fleets BEGIN SELECT "
              "RAISE(ABORT, 'disk says no'); END;");
  test_rig::LogCapture log;
  v1::RenameFleet rename;
  rename.set_request_id("r1");
  rename.set_fleet_id(id);
  const auto renamed = manager_->zones.handle_rename_fleet(rename);
  EXPECT_EQ(renamed.status(), v1::FLEET_ACK_STATUS_REJECTED);
  EXPECT_EQ(renamed.message(), "internal error: statement failed: disk says no");
  EXPECT_EQ(renamed.fleet_id(), id);
  // Both acks carry the "internal error: " prefix, but the log lines checked differ: the rename is
  // an error line without the prefix, the delete a warning that repeats the ack message.
  EXPECT_TRUE(log.contains("error rename_fleet request 'r1' failed: statement failed: disk says no"));

  v1::DeleteFleet del;
  del.set_request_id("r2");
  del.set_fleet_id(id);
  const auto deleted = manager_->zones.handle_delete_fleet(del);
  EXPECT_EQ(deleted.message(), "internal error: statement failed: disk says no");
  EXPECT_TRUE(log.contains(
      "warning delete_fleet request 'r2' rejected: internal error: statement failed: disk says no"));
  EXPECT_TRUE(transport_.take_sent().empty());
}

TEST_F(FleetManagerTest, LogLinesEscapeClientText) {
  test_rig::LogCapture log;
  v1::RenameFleet rename;
  rename.set_request_id("r\nforged line");
  rename.set_fleet_id("x");
  manager_->zones.handle_rename_fleet(rename);
  // The newline in the request id must appear as a backslash and an n, which keeps the entry on
  // one line.
  EXPECT_TRUE(log.contains(
      "warning rename_fleet request 'r\\nforged line' rejected: unknown fleet_id: x"));
}

TEST_F(FleetManagerTest, SnapshotSendsFleetsThenZonesByNameToOneClientAfterARestart) {
  // Empty stores send nothing at all, not even an empty message.
  manager_->zones.send_snapshot(3);
  manager_->missions.send_snapshot(3);
  EXPECT_TRUE(transport_.take_sent().empty());

  // Fleets and zones are each created in the reverse of the expected order, so sending them in
  // creation order would fail.
  create_fleet("bravo");
  create_fleet("Alpha");
  manager_->zones.handle_create_zone(zone_request("r", "zulu", 3));
  manager_->zones.handle_create_zone(zone_request("r", "Yankee", 4));
  transport_.take_sent();
  restart();

  manager_->zones.send_snapshot(3);
  const auto sent = transport_.take_sent();
  ASSERT_EQ(sent.size(), 4U);
  for (const auto& s : sent) {
    EXPECT_FALSE(s.broadcast);
    EXPECT_EQ(s.client, 3U);
  }
  EXPECT_EQ(sent[0].envelope.fleet().name(), "Alpha");
  EXPECT_EQ(sent[1].envelope.fleet().name(), "bravo");
  EXPECT_EQ(sent[2].envelope.zone().name(), "Yankee");
  EXPECT_EQ(sent[3].envelope.zone().name(), "zulu");
}

TEST_F(FleetManagerTest, ASnapshotThatFailsIsLoggedAndNotThrown) {
  create_fleet("Alpha");
  // Another program replaced the vertex table with something the store cannot read.
  sqlite3_cli(zones_path_,
              "DROP TABLE zone_vertices; CREATE VIEW zone_vertices AS SELECT 1 AS x; "
              "INSERT INTO zones VALUES ('zone-1', 'z', 1, NULL, NULL);");
  test_rig::LogCapture log;
  EXPECT_NO_THROW(manager_->zones.send_snapshot(4));
  const auto sent = transport_.take_sent();
  // The fleet went out before the zones failed, and it is not taken back.
  EXPECT_THAT(cases(sent), ElementsAre(v1::Envelope::kFleet));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().level, spdlog::level::err);
  EXPECT_THAT(log.lines().back().text, HasSubstr("send_fleet_zone_snapshot to client 4 failed: "));
}

TEST_F(FleetManagerTest, AMissingFolderMakesConstructionThrow) {
  // SQLite creates a missing file but not a missing folder. The zones path is valid, so the
  // message has to name the missions file.
  EXPECT_THAT([&] { FleetManager bad(transport_, zones_path_, (dir_ / "none/m.db").string()); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StartsWith("failed to open '" + (dir_ / "none/m.db").string() + "': ")));
}

TEST_F(FleetManagerTest, GatewayWarningIsABroadcastEvent) {
  broadcast_gateway_warning(transport_, "DISK_LOW", "little space left");
  const auto sent = transport_.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  const auto& event = sent[0].envelope.event();
  EXPECT_EQ(event.ward_id(), "");
  EXPECT_EQ(event.severity(), v1::SEVERITY_WARNING);
  EXPECT_EQ(event.code(), "DISK_LOW");
  EXPECT_EQ(event.message(), "little space left");
  // The bound catches a zero or a time in seconds: about 1.7 thousand million seconds is far below
  // 1.6 million million.
  EXPECT_GT(event.timestamp_ms(), 1'600'000'000'000U);
}

}  // namespace
}  // namespace veltraxon::gateway
