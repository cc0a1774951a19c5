/*
 * Checks that fleets, ward memberships and zones survive in a real SQLite file, reading back
 * through the store and through the sqlite3 tool. The fixture holds only the path; each test opens
 * its own store, so it can close, reopen or fail to open one. Unknown ids come back as a returned
 * error text, so EXPECT_FALSE on a call means it succeeded, while SQLite failures are thrown as
 * std::runtime_error. Triggers installed through the tool force such failures in the middle of a
 * write.
 */
#include "fleet/fleet_zone_store.h"

#include <sqlite3.h>

#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet_test_support.h"

namespace veltraxon::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_rig::sqlite3_cli;
using test_support::TempDir;

// One altitude fills both altitude fields, so a nonzero value reveals whether either of them gets
// stored.
veltraxon::v1::GeoPoint point(double lat, double lon, float msl = 0.0F) {
  veltraxon::v1::GeoPoint p;
  p.set_latitude_deg(lat);
  p.set_longitude_deg(lon);
  p.set_altitude_msl_m(msl);
  p.set_altitude_rel_m(msl);
  return p;
}

// The coordinates all differ, so a swapped column or vertex order would show. The 120 on the first
// vertex is there to prove that vertex altitudes are dropped.
const std::vector<veltraxon::v1::GeoPoint> kTriangle{point(1, 2, 120), point(3, 4), point(5, 6)};

class FleetZoneStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = (dir_ / "fleet_zones.db").string();
};

TEST_F(FleetZoneStoreTest, NewFileHasTheFourTablesAndNothingElse) {
  {
    const FleetZoneStore store(path_);
    EXPECT_TRUE(store.list_fleets().empty());
    EXPECT_TRUE(store.list_zones().empty());
  }
  const std::string schema = sqlite3_cli(path_, ".schema");
  EXPECT_THAT(schema, HasSubstr("CREATE TABLE fleets ("));
  EXPECT_THAT(schema, HasSubstr("REFERENCES fleets(fleet_id) ON DELETE CASCADE"));
  EXPECT_THAT(schema, HasSubstr("PRIMARY KEY (fleet_id, ward_id)"));
  EXPECT_THAT(schema, HasSubstr("CREATE TABLE zones ("));
  EXPECT_THAT(schema, HasSubstr("REFERENCES zones(zone_id) ON DELETE CASCADE"));
  EXPECT_THAT(schema, HasSubstr("PRIMARY KEY (zone_id, seq)"));
  // The type column is included so that an added index, view or trigger would fail the test as
  // well as an added table.
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY rowid"),
            "table|fleets\ntable|fleet_wards\ntable|zones\ntable|zone_vertices\n");
}

TEST_F(FleetZoneStoreTest, DataOutlivesTheStoreWithTheSameIds) {
  std::string fleet_id;
  std::string zone_id;
  {
    // The inner scope destroys this store before the next one opens, so what is read later can
    // only have come from the file.
    FleetZoneStore store(path_);
    fleet_id = store.create_fleet("Alpha", "first");
    ASSERT_FALSE(store.add_ward_to_fleet(fleet_id, "sitl-1"));
    zone_id = store.create_zone("Field", veltraxon::v1::ZONE_TYPE_KEEP_IN, kTriangle, 0.0F, 120.5F);
  }
  const FleetZoneStore reopened(path_);
  const auto fleets = reopened.list_fleets();
  ASSERT_EQ(fleets.size(), 1U);
  EXPECT_EQ(fleets[0].fleet_id(), fleet_id);
  EXPECT_EQ(fleets[0].description(), "first");
  EXPECT_THAT(fleets[0].ward_ids(), ElementsAre("sitl-1"));
  const auto zones = reopened.list_zones();
  ASSERT_EQ(zones.size(), 1U);
  EXPECT_EQ(zones[0].zone_id(), zone_id);
  EXPECT_EQ(zones[0].vertices_size(), 3);
}

TEST_F(FleetZoneStoreTest, IdsHaveThePrefixAndNeverRepeat) {
  FleetZoneStore store(path_);
  std::set<std::string> ids;
  // The same name 200 times in a tight loop: an id built from the name or from a bare millisecond
  // clock could repeat here, and the set would end up smaller than 200.
  for (int i = 0; i < 200; ++i) {
    const auto id = store.create_fleet("same", "");
    EXPECT_THAT(id, ::testing::MatchesRegex("fleet-[0-9]+"));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200U);
  EXPECT_THAT(store.create_zone("z", {}, kTriangle, {}, {}), ::testing::MatchesRegex("zone-[0-9]+"));
}

TEST_F(FleetZoneStoreTest, ListsInByteOrderOfNameAndWardId) {
  FleetZoneStore store(path_);
  const auto lower = store.create_fleet("alpha", "");
  const auto upper = store.create_fleet("Bravo", "");
  for (const char* ward : {"b", "a", "A"}) ASSERT_FALSE(store.add_ward_to_fleet(lower, ward));
  store.create_zone("zulu", {}, kTriangle, {}, {});
  store.create_zone("Yankee", {}, kTriangle, {}, {});

  const auto fleets = store.list_fleets();
  ASSERT_EQ(fleets.size(), 2U);
  // Upper-case letters have lower byte values ('B' is 0x42, 'a' is 0x61), so "Bravo" sorts before
  // "alpha" and ward "A" before "a". A case-insensitive order would put alpha first.
  EXPECT_EQ(fleets[0].fleet_id(), upper);
  EXPECT_EQ(fleets[1].fleet_id(), lower);
  EXPECT_THAT(fleets[1].ward_ids(), ElementsAre("A", "a", "b"));
  const auto zones = store.list_zones();
  ASSERT_EQ(zones.size(), 2U);
  EXPECT_EQ(zones[0].name(), "Yankee");
}

TEST_F(FleetZoneStoreTest, MembershipIsASetAndOnlyTheFleetMustExist) {
  FleetZoneStore store(path_);
  const auto id = store.create_fleet("Alpha", "");
  EXPECT_FALSE(store.add_ward_to_fleet(id, "w1"));
  // Adding a member again is neither an error nor a second row, and removing a ward that is not a
  // member also succeeds. Only an unknown fleet id gives an error.
  EXPECT_FALSE(store.add_ward_to_fleet(id, "w1"));
  EXPECT_FALSE(store.remove_ward_from_fleet(id, "not-a-member"));
  EXPECT_EQ(sqlite3_cli(path_, "SELECT count(*) FROM fleet_wards"), "1\n");
  EXPECT_FALSE(store.rename_fleet(id, "Alpha", ""));  // unchanged values still match the row
}

TEST_F(FleetZoneStoreTest, UnknownIdsComeBackAsErrorTextsAndWriteNothing) {
  FleetZoneStore store(path_);
  const std::string ghost = "fleet-404";
  // The call is held as a function so that each case runs inside the loop, where a failure is
  // labelled with its name. The lambdas refer to the local store, which outlives them.
  struct Case {
    const char* name;
    std::function<FleetZoneStore::ErrorText()> call;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"rename", [&] { return store.rename_fleet(ghost, "n", "d"); }, "unknown fleet_id: fleet-404"},
      {"delete", [&] { return store.delete_fleet(ghost); }, "unknown fleet_id: fleet-404"},
      {"add", [&] { return store.add_ward_to_fleet(ghost, "w"); }, "unknown fleet_id: fleet-404"},
      {"remove", [&] { return store.remove_ward_from_fleet(ghost, "w"); },
       "unknown fleet_id: fleet-404"},
      {"update zone", [&] { return store.update_zone("zone-9", "n", {}, {}, {}); },
       "unknown zone_id: zone-9"},
      {"delete zone", [&] { return store.delete_zone("zone-9"); }, "unknown zone_id: zone-9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
  // Foreign keys are on: an orphan membership was not written by "add".
  EXPECT_EQ(sqlite3_cli(path_, "SELECT count(*) FROM fleet_wards"), "0\n");
}

TEST_F(FleetZoneStoreTest, DeletesCascadeToMembershipsAndVertices) {
  FleetZoneStore store(path_);
  const auto fleet = store.create_fleet("Alpha", "");
  ASSERT_FALSE(store.add_ward_to_fleet(fleet, "w1"));
  const auto zone = store.create_zone("z", {}, kTriangle, {}, {});
  EXPECT_FALSE(store.delete_fleet(fleet));
  EXPECT_FALSE(store.delete_zone(zone));
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT (SELECT count(*) FROM fleet_wards), "
                        "(SELECT count(*) FROM zone_vertices)"),
            "0|0\n");
  EXPECT_EQ(store.delete_zone(zone), "unknown zone_id: " + zone);
}

TEST_F(FleetZoneStoreTest, ZoneLimitsKeepTheirPresenceAndVerticesOnlyLatLon) {
  FleetZoneStore store(path_);
  // A lower limit of 0 is a real limit and must not be read back as absent; the second zone passes
  // {} to cover the truly absent case.
  store.create_zone("a-with", veltraxon::v1::ZONE_TYPE_KEEP_OUT, kTriangle, 0.0F, 33.3F);
  // The type is kept as a plain number, so the value 7 comes back as 7.
  store.create_zone("b-without", static_cast<veltraxon::v1::ZoneType>(7), kTriangle, {}, {});
  const auto zones = store.list_zones();
  ASSERT_EQ(zones.size(), 2U);
  EXPECT_TRUE(zones[0].has_altitude_min_m());
  EXPECT_EQ(zones[0].altitude_min_m(), 0.0F);
  // Exact comparison is right here although 33.3 has no exact binary form: widening a float to
  // SQLite's 8-byte REAL and narrowing it again loses nothing.
  EXPECT_EQ(zones[0].altitude_max_m(), 33.3F);  // the float written comes back exactly
  EXPECT_EQ(zones[0].type(), veltraxon::v1::ZONE_TYPE_KEEP_OUT);
  EXPECT_EQ(zones[0].vertices(0).latitude_deg(), 1.0);
  // The input vertex had 120 in both altitude fields; only latitude and longitude are stored, so
  // both read as 0.
  EXPECT_EQ(zones[0].vertices(0).altitude_msl_m(), 0.0F);
  EXPECT_EQ(zones[0].vertices(0).altitude_rel_m(), 0.0F);
  EXPECT_EQ(zones[0].vertices(2).longitude_deg(), 6.0);
  EXPECT_FALSE(zones[1].has_altitude_min_m());
  EXPECT_FALSE(zones[1].has_altitude_max_m());
  EXPECT_EQ(static_cast<int>(zones[1].type()), 7);
}

TEST_F(FleetZoneStoreTest, UpdateZoneReplacesLimitsAndKeepsVertices) {
  FleetZoneStore store(path_);
  const auto id = store.create_zone("z", {}, kTriangle, 10.0F, 20.0F);
  // An empty limit means "no limit", not "leave as it is": the 10 and 20 set at creation are
  // cleared. Vertices are not part of this call and stay.
  EXPECT_FALSE(store.update_zone(id, "renamed", veltraxon::v1::ZONE_TYPE_KEEP_IN, {}, {}));
  const auto zones = store.list_zones();
  ASSERT_EQ(zones.size(), 1U);
  EXPECT_EQ(zones[0].name(), "renamed");
  EXPECT_FALSE(zones[0].has_altitude_min_m());
  EXPECT_FALSE(zones[0].has_altitude_max_m());
  EXPECT_EQ(zones[0].vertices_size(), 3);
}

TEST_F(FleetZoneStoreTest, AZoneWithoutVerticesIsStored) {
  FleetZoneStore store(path_);
  store.create_zone("empty", {}, {}, {}, {});
  ASSERT_EQ(store.list_zones().size(), 1U);
  EXPECT_EQ(store.list_zones()[0].vertices_size(), 0);
}

TEST_F(FleetZoneStoreTest, TextIsKeptWholeWithNulBytes) {
  FleetZoneStore store(path_);
  // The explicit length is needed because building a string from a plain literal stops at the
  // first NUL, giving "al".
  const std::string name("al\0pha", 6);
  const std::string ward("w\0x", 3);
  const auto id = store.create_fleet(name, std::string("d\0", 2));
  ASSERT_FALSE(store.add_ward_to_fleet(id, ward));
  const auto fleets = store.list_fleets();
  ASSERT_EQ(fleets.size(), 1U);
  EXPECT_EQ(fleets[0].name(), name);
  EXPECT_EQ(fleets[0].description(), std::string("d\0", 2));
  EXPECT_THAT(fleets[0].ward_ids(), ElementsAre(ward));
  // SQLite's length() on text counts only up to the first NUL and would give 2 here; the cast to
  // BLOB makes it count all 6 bytes.
  EXPECT_EQ(sqlite3_cli(path_, "SELECT length(CAST(name AS BLOB)) FROM fleets"), "6\n");
}

TEST_F(FleetZoneStoreTest, AFailedVertexInsertLeavesNoPartOfTheZone) {
  FleetZoneStore store(path_);
  // Vertices are numbered from 0, so the trigger refuses the third one of kTriangle. By then the
  // zone and two vertices have been inserted, and the 0|0 below shows that they were rolled back
  // together.
  sqlite3_cli(path_,
              "CREATE TRIGGER refuse_third BEFORE INSERT ON zone_vertices WHEN NEW.seq = 2 "
              "BEGIN SELECT RAISE(ABORT, 'vertex refused'); END;");
  try {
    store.create_zone("z", {}, kTriangle, {}, {});
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "statement failed: vertex refused");
  }
  EXPECT_EQ(sqlite3_cli(path_,
                        "SELECT (SELECT count(*) FROM zones), (SELECT count(*) FROM zone_vertices)"),
            "0|0\n");
  // The store is usable again: no transaction was left open.
  const auto two = std::vector<veltraxon::v1::GeoPoint>(kTriangle.begin(), kTriangle.begin() + 2);
  EXPECT_NO_THROW(store.create_zone("two", {}, two, {}, {}));
  EXPECT_EQ(store.list_zones().size(), 1U);
}

TEST_F(FleetZoneStoreTest, AFailedWriteIsThrownWithSqlitesMessage) {
  FleetZoneStore store(path_);
  const auto id = store.create_fleet("Alpha", "");
  sqlite3_cli(path_,
              "CREATE TRIGGER refuse_rename BEFORE UPDATE ON fleets "
              "BEGIN SELECT RAISE(ABORT, 'read-only fleets'); END;");
  // EXPECT_THROW checks only the exception's type, so the inner handler checks the text and then
  // rethrows for the outer check.
  EXPECT_THROW(
      {
        try {
          store.rename_fleet(id, "B", "");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "statement failed: read-only fleets");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(store.list_fleets()[0].name(), "Alpha");
}

TEST_F(FleetZoneStoreTest, OpeningInAMissingFolderThrowsWithThePath) {
  // SQLite creates a missing database file but not missing directories, so the open itself fails.
  const std::string bad = (dir_ / "no/such/dir/fleet_zones.db").string();
  try {
    FleetZoneStore store(bad);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("failed to open '" + bad + "': "));
    EXPECT_THAT(error.what(), HasSubstr("unable to open database file"));
  }
}

TEST_F(FleetZoneStoreTest, AWriteWaitsForAnOutsideReaderInsteadOfFailing) {
  FleetZoneStore store(path_);
  store.create_fleet("Alpha", "");
  // An outside reader holds a shared lock (as the sqlite3 tool or a backup would) and lets go a
  // little later; the write must wait for it rather than fail with "database is locked".
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock; the SELECT acquires the shared lock, and the open transaction holds
  // it until COMMIT.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM fleets;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The 300 ms hold must stay shorter than the time the store waits on a busy database, or the
  // write below would fail.
  std::jthread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_NO_THROW(store.create_fleet("Bravo", ""));
  // The thread still uses the reader connection until it ends, so it must be joined before the
  // connection is closed.
  release.join();
  sqlite3_close(reader);
  EXPECT_EQ(store.list_fleets().size(), 2U);
}

}  // namespace
}  // namespace veltraxon::gateway
