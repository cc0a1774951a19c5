/*
 * These tests feed Herald reports into a HeraldWardManager and check what it sends and logs. A
 * fake transport records the messages, a fake dispatcher holds the MAVLink ward ids, and a log
 * capture keeps the log lines. A typical test ingests a report, checks the result code, then
 * drains the transport with take_sent() so that the next check sees only newer messages. Most
 * tests share a fixture that publishes every report. The two about forgetting and coalescing build
 * their own manager, because they depend on real time limits.
 */
#include "herald/herald_ward_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "fake_ward_dispatcher.h"
#include "log_capture.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using test_rig::FakeTransport;
using test_rig::FakeWardDispatcher;
using test_rig::LogCapture;
using Envelope = veltraxon::v1::Envelope;

// Builds a report that is accepted as it stands, so each test changes only the part it is about.
// Velocity, battery and GPS are left unset, which the presence checks rely on. The class is a
// plain int so that numbers outside the enum can be passed too.
herald::v0::Herald report(const std::string& id, int entity_class = herald::v0::ENTITY_CLASS_MULTIROTOR) {
  herald::v0::Herald message;
  message.set_entity_id(id);
  message.set_entity_class(static_cast<herald::v0::EntityClass>(entity_class));
  message.set_timestamp_ms(1'700'000'000'123ULL);
  message.mutable_position()->set_latitude_deg(48.1372);
  message.mutable_position()->set_longitude_deg(11.5756);
  message.mutable_position()->set_altitude_msl_m(519.5F);
  message.mutable_position()->set_altitude_rel_m(12.25F);
  message.set_health_ok(true);
  return message;
}

// Every report published at once, so that each one's messages can be looked at.
constexpr HeraldWardLimits kPublishEveryReport{.min_state_interval = std::chrono::milliseconds(0)};

// The manager is built from both fakes, so they must be declared before it: members are
// initialised in declaration order and destroyed in reverse, which keeps the fakes alive for as
// long as the manager.
class HeraldWardManagerTest : public ::testing::Test {
 protected:
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards, kPublishEveryReport};
  LogCapture log;
};

// Reads the manager's table through its public snapshot. Whatever was sent before is thrown away
// first, so callers must look at earlier messages before calling this. The ids come back in the
// order they were sent, which lets a test compare both content and order.
std::vector<std::string> known_ids(HeraldWardManager& herald, FakeTransport& transport) {
  transport.take_sent();
  herald.send_known_wards(1);
  std::vector<std::string> ids;
  for (const auto& sent : transport.take_sent()) {
    ids.push_back(sent.envelope.ward_info().ward_id());
  }
  return ids;
}

TEST_F(HeraldWardManagerTest, FirstReportAnnouncesTheWardThenEveryReportPublishesItsState) {
  ASSERT_EQ(herald.ingest(report("tag-1", herald::v0::ENTITY_CLASS_LIVESTOCK_TAG)), IngestResult::Accepted);
  auto sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_TRUE(sent[0].broadcast && sent[1].broadcast);
  // The payload kind is asserted before the payload is read, since a protobuf getter for a oneof
  // member that isn't set returns default values instead of failing.
  ASSERT_EQ(sent[0].envelope.payload_case(), Envelope::kWardInfo);
  const auto& info = sent[0].envelope.ward_info();
  EXPECT_EQ(info.ward_id(), "tag-1");
  EXPECT_EQ(info.ward_class(), veltraxon::v1::WARD_CLASS_LIVESTOCK_TAG);
  EXPECT_EQ(info.autopilot(), "");
  EXPECT_EQ(info.firmware_version(), "");
  EXPECT_EQ(info.mavlink_system_id(), 0U);
  EXPECT_EQ(info.origin(), veltraxon::v1::WARD_ORIGIN_HARDWARE);

  ASSERT_EQ(sent[1].envelope.payload_case(), Envelope::kWardState);
  const auto& state = sent[1].envelope.ward_state();
  EXPECT_EQ(state.ward_id(), "tag-1");
  EXPECT_EQ(state.timestamp_ms(), 1'700'000'000'123ULL);
  EXPECT_DOUBLE_EQ(state.position().latitude_deg(), 48.1372);
  EXPECT_DOUBLE_EQ(state.position().longitude_deg(), 11.5756);
  EXPECT_FLOAT_EQ(state.position().altitude_msl_m(), 519.5F);
  EXPECT_FLOAT_EQ(state.position().altitude_rel_m(), 12.25F);
  EXPECT_TRUE(state.health_ok());
  EXPECT_TRUE(state.connected());
  // The report carried none of these three, and they must stay absent rather than arrive as zeros.
  EXPECT_FALSE(state.has_velocity() || state.has_battery() || state.has_gps());

  // A later report with another class: only its state, and the first class stays.
  ASSERT_EQ(herald.ingest(report("tag-1", herald::v0::ENTITY_CLASS_VTOL)), IngestResult::Accepted);
  sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].envelope.payload_case(), Envelope::kWardState);
  // A snapshot holds announcements only, so one known ward gives one message, and that message
  // shows which class the table kept.
  herald.send_known_wards(3);
  sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].envelope.ward_info().ward_class(), veltraxon::v1::WARD_CLASS_LIVESTOCK_TAG);
}

TEST_F(HeraldWardManagerTest, EntityClassesMapToWardClasses) {
  // Besides the known classes 0 to 7, the table tries 12 and -3, which have no counterpart. They
  // must be accepted as unspecified, not refused.
  const std::pair<int, veltraxon::v1::WardClass> cases[] = {
      {0, veltraxon::v1::WARD_CLASS_UNSPECIFIED},  {1, veltraxon::v1::WARD_CLASS_MULTIROTOR},
      {2, veltraxon::v1::WARD_CLASS_FIXED_WING},   {3, veltraxon::v1::WARD_CLASS_VTOL},
      {4, veltraxon::v1::WARD_CLASS_HELICOPTER},   {5, veltraxon::v1::WARD_CLASS_GROUND},
      {6, veltraxon::v1::WARD_CLASS_LIVESTOCK_TAG}, {7, veltraxon::v1::WARD_CLASS_GENERIC_TRACKER},
      {12, veltraxon::v1::WARD_CLASS_UNSPECIFIED}, {-3, veltraxon::v1::WARD_CLASS_UNSPECIFIED},
  };
  for (const auto& [entity_class, ward_class] : cases) {
    // Each case needs its own id. The class is fixed by a ward's first report, and a repeated id
    // would produce no announcement to check.
    const std::string id = "class-" + std::to_string(entity_class);
    ASSERT_EQ(herald.ingest(report(id, entity_class)), IngestResult::Accepted);
    const auto sent = transport.take_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].envelope.ward_info().ward_class(), ward_class) << entity_class;
  }
}

TEST_F(HeraldWardManagerTest, OptionalPartsFollowPresenceNotValue) {
  auto message = report("gps-zero");
  // Position differs from the other parts: although it is removed here, the published state still
  // has one, with latitude 0.0.
  message.clear_position();
  // Calling the mutable accessor is enough to mark the submessage as present, even though no field
  // in it is set.
  message.mutable_gps();  // present, all zero
  message.mutable_battery()->set_voltage_v(12.5F);
  message.mutable_battery()->set_remaining_pct(80.0F);
  message.mutable_velocity()->set_north_m_s(1.0F);
  message.mutable_velocity()->set_east_m_s(-2.0F);
  message.mutable_velocity()->set_down_m_s(0.5F);
  message.set_health_ok(false);
  message.add_tags("b");
  message.add_tags("a");
  (*message.mutable_metadata())["secret"] = "x";
  message.set_org_id("org");
  message.set_source("src");
  ASSERT_EQ(herald.ingest(message), IngestResult::Accepted);
  const auto sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 2U);
  const auto& state = sent[1].envelope.ward_state();
  ASSERT_TRUE(state.has_position());
  EXPECT_EQ(state.position().latitude_deg(), 0.0);
  ASSERT_TRUE(state.has_gps());
  EXPECT_EQ(state.gps().fix_type(), veltraxon::v1::GPS_FIX_TYPE_UNSPECIFIED);
  EXPECT_EQ(state.gps().num_satellites(), 0U);
  EXPECT_FLOAT_EQ(state.battery().voltage_v(), 12.5F);
  EXPECT_FLOAT_EQ(state.battery().remaining_pct(), 80.0F);
  EXPECT_FLOAT_EQ(state.velocity().north_m_s(), 1.0F);
  EXPECT_FLOAT_EQ(state.velocity().east_m_s(), -2.0F);
  EXPECT_FLOAT_EQ(state.velocity().down_m_s(), 0.5F);
  EXPECT_FALSE(state.health_ok());
  // An unhealthy ward still counts as connected; the two flags are independent.
  EXPECT_TRUE(state.connected());
  // Tags keep the order of the report, so "b" stays ahead of "a" and nothing sorts them.
  ASSERT_EQ(state.tags_size(), 2);
  EXPECT_EQ(state.tags(0), "b");
  EXPECT_EQ(state.tags(1), "a");
  // Nothing of metadata, source or org id reaches clients.
  EXPECT_EQ(sent[1].envelope.SerializeAsString().find("secret"), std::string::npos);
  EXPECT_EQ(sent[1].envelope.SerializeAsString().find("org"), std::string::npos);
}

TEST_F(HeraldWardManagerTest, MavlinkWardIdsAreRefusedEvenForFormerHeraldWards) {
  ASSERT_EQ(herald.ingest(report("drone-7")), IngestResult::Accepted);
  transport.take_sent();
  // drone-7 becomes a MAVLink ward only after Herald has already announced it. Its next report
  // must still be refused, so the collision check has to run on every report and not just on the
  // first.
  wards.add_ward("drone-7");
  wards.add_ward("sitl-1");

  EXPECT_EQ(herald.ingest(report("sitl-1")), IngestResult::RejectedMavlinkCollision);
  EXPECT_EQ(herald.ingest(report("drone-7")), IngestResult::RejectedMavlinkCollision);
  EXPECT_TRUE(transport.sent().empty());
  EXPECT_EQ(log.count(spdlog::level::err,
                      "rejected Herald message for entity_id 'sitl-1': already a MAVLink ward_id"),
            1U);

  // The old announcement stays in every snapshot; the refused id was never added.
  herald.send_known_wards(9);
  const auto sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].envelope.ward_info().ward_id(), "drone-7");
}

// The ids go in as b, A, a and come out as A (65), a (97), b (98), so the order is neither arrival
// nor case-insensitive. An empty table sends nothing at all.
TEST_F(HeraldWardManagerTest, SnapshotGoesToOneClientInByteOrder) {
  herald.send_known_wards(4);
  EXPECT_TRUE(transport.sent().empty());

  for (const char* id : {"b", "A", "a"}) {
    ASSERT_EQ(herald.ingest(report(id)), IngestResult::Accepted);
  }
  transport.take_sent();
  herald.send_known_wards(4);
  const auto sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 3U);
  const char* expected[] = {"A", "a", "b"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(sent[i].broadcast);
    EXPECT_EQ(sent[i].client, 4U);
    EXPECT_EQ(sent[i].envelope.ward_info().ward_id(), expected[i]);
  }
}

TEST_F(HeraldWardManagerTest, EntityIdsMustBeNonEmptyAndShort) {
  EXPECT_EQ(herald.ingest(report("")), IngestResult::RejectedInvalidEntityId);
  // The limit is inclusive: 128 characters pass and 129 are refused.
  EXPECT_EQ(herald.ingest(report(std::string(129, 'x'))), IngestResult::RejectedInvalidEntityId);
  EXPECT_TRUE(transport.sent().empty());
  EXPECT_EQ(herald.ingest(report(std::string(128, 'x'))), IngestResult::Accepted);
  // A hostile id cannot forge log lines.
  EXPECT_EQ(herald.ingest(report(std::string(200, '\n'))), IngestResult::RejectedInvalidEntityId);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
  }
}

// The table holds kMaxHeraldWards ids, and the expected log text spells that number out as 10000,
// so the two must change together.
TEST_F(HeraldWardManagerTest, AFullTableRefusesNewIdsWhileEveryWardWasHeardRecently) {
  for (std::size_t i = 0; i < HeraldWardManager::kMaxHeraldWards; ++i) {
    ASSERT_EQ(herald.ingest(report("w" + std::to_string(i))), IngestResult::Accepted);
  }
  transport.take_sent();
  EXPECT_FALSE(herald.can_admit("one-too-many"));
  // A known id takes no new slot, so a full table still admits it and goes on publishing its
  // state.
  EXPECT_TRUE(herald.can_admit("w17"));
  EXPECT_EQ(herald.ingest(report("one-too-many")), IngestResult::RejectedTableFull);
  EXPECT_TRUE(transport.sent().empty());
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "rejected Herald message for entity_id 'one-too-many': already 10000 Herald "
                      "wards known"));
  EXPECT_EQ(herald.ingest(report("w17")), IngestResult::Accepted);
  EXPECT_EQ(transport.take_sent().size(), 1U);
}

TEST(HeraldWardTable, AFullTableForgetsTheWardHeardFromLeastRecentlyOnceItFellSilent) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardLimits limits = kPublishEveryReport;
  limits.max_wards = 3;
  // Short enough to keep the test quick, yet it is a real delay, so the steps below poll rather
  // than expect a result at once.
  limits.forget_after = std::chrono::milliseconds(50);
  HeraldWardManager herald(transport, wards, limits);
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(herald.ingest(report(id)), IngestResult::Accepted);
  }
  // Order from least to most recently heard is now b, c, a. Without this report a would be the one
  // to go.
  ASSERT_EQ(herald.ingest(report("a")), IngestResult::Accepted);  // b is now the least recent

  // Until b has been silent long enough the table stays full; then b makes room.
  ASSERT_TRUE(test_rig::wait_for([&] { return herald.can_admit("d"); }));
  ASSERT_EQ(herald.ingest(report("d")), IngestResult::Accepted);
  // Only b is gone. c may have been silent long enough as well, but a ward is dropped to make room
  // for a new one, and one slot was needed.
  EXPECT_EQ(known_ids(herald, transport), (std::vector<std::string>{"a", "c", "d"}));

  // b reporting again is a new ward: announced once more, in place of the next silent one (c).
  ASSERT_TRUE(test_rig::wait_for([&] { return herald.ingest(report("b")) == IngestResult::Accepted; }));
  const auto sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].envelope.ward_info().ward_id(), "b");
  EXPECT_EQ(sent[1].envelope.ward_state().ward_id(), "b");
  EXPECT_EQ(known_ids(herald, transport), (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(HeraldWardManagerTest, PositionsThatNameNoPlaceAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double latitude;
    double longitude;
    float altitude;
    const char* problem;  // nullptr: accepted
  };
  const Case cases[] = {
      {"latitude 1000", 1000, 8, 0, "latitude_deg 1000 is outside -90 to 90"},
      {"latitude -90.5", -90.5, 8, 0, "latitude_deg -90.5 is outside -90 to 90"},
      {"NaN latitude", nan, 8, 0, "latitude_deg is not a finite number"},
      {"longitude 181", 47, 181, 0, "longitude_deg 181 is outside -180 to 180"},
      {"infinite longitude", 47, -inf, 0, "longitude_deg is not a finite number"},
      {"infinite altitude", 47, 8, static_cast<float>(inf), "altitude_msl_m is not a finite number"},
      {"the corners", -90, 180, -400, nullptr},
  };
  for (const auto& c : cases) {
    // The case name doubles as the entity id, which ties the expected log line to its case.
    auto message = report(c.name);
    message.mutable_position()->set_latitude_deg(c.latitude);
    message.mutable_position()->set_longitude_deg(c.longitude);
    message.mutable_position()->set_altitude_msl_m(c.altitude);
    log.clear();
    if (c.problem == nullptr) {
      EXPECT_EQ(herald.ingest(message), IngestResult::Accepted) << c.name;
      EXPECT_FALSE(transport.take_sent().empty());
      continue;
    }
    EXPECT_EQ(herald.ingest(message), IngestResult::RejectedInvalidPosition) << c.name;
    // The static check must give the same wording that ingest logs, so both are compared with one
    // string.
    EXPECT_EQ(HeraldWardManager::position_problem(message).value_or(""), c.problem);
    EXPECT_EQ(log.count(spdlog::level::warn, std::string("entity_id '") + c.name + "': " + c.problem), 1U)
        << c.name;
    EXPECT_TRUE(transport.take_sent().empty()) << c.name;
  }
}

TEST(HeraldWardStates, FastReportsAreCoalescedTheLatestWinningAndNoneHeldBack) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald(transport, wards);  // at most one WardState per 100 ms and ward
  // Reads the record without draining it, because the wait below calls this repeatedly and the
  // later checks need the whole history.
  const auto states_of = [&](const std::string& id) {
    std::vector<std::uint64_t> stamps;
    for (const auto& sent : transport.sent()) {
      if (sent.envelope.has_ward_state() && sent.envelope.ward_state().ward_id() == id) {
        stamps.push_back(sent.envelope.ward_state().timestamp_ms());
      }
    }
    return stamps;
  };

  constexpr std::uint64_t kReports = 2000;
  const auto begin = std::chrono::steady_clock::now();
  for (std::uint64_t i = 1; i <= kReports; ++i) {
    for (const char* id : {"fast-a", "fast-b"}) {
      auto message = report(id);
      // The timestamp is the report's number, so a published stamp tells which report it came
      // from.
      message.set_timestamp_ms(i);
      ASSERT_EQ(herald.ingest(message), IngestResult::Accepted);
    }
  }
  const auto burst_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  // The last report of each ward is published, without a further report to push it out.
  ASSERT_TRUE(test_rig::wait_for([&] {
    const auto a = states_of("fast-a");
    const auto b = states_of("fast-b");
    return !a.empty() && a.back() == kReports && !b.empty() && b.back() == kReports;
  }));
  for (const char* id : {"fast-a", "fast-b"}) {
    const auto stamps = states_of(id);
    EXPECT_EQ(stamps.front(), 1U) << "the first report goes out at once";
    // A burst of 250 ms allows 250 / 100 + 2 = 4 states: at about 0, 100 and 200 ms, plus the last
    // one after the burst.
    EXPECT_LE(stamps.size(), static_cast<std::size_t>(burst_ms / 100 + 2)) << id;
    // An older report must never be published after a newer one.
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << id;
  }
}

TEST_F(HeraldWardManagerTest, RacingFirstReportsAnnounceOnce) {
  constexpr int kThreads = 8;
  constexpr int kReports = 50;
  {
    // The threads join when this vector is destroyed at the end of the block, so the counting
    // below starts only after every report is in.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this] {
        for (int i = 0; i < kReports; ++i) {
          // All threads start with shared-0 and go through the same five ids, which makes them
          // compete for each first report.
          EXPECT_EQ(herald.ingest(report("shared-" + std::to_string(i % 5))), IngestResult::Accepted);
        }
      });
    }
  }
  std::size_t infos = 0;
  std::size_t states = 0;
  for (const auto& entry : transport.sent()) {
    infos += entry.envelope.has_ward_info() ? 1 : 0;
    states += entry.envelope.has_ward_state() ? 1 : 0;
  }
  EXPECT_EQ(infos, 5U);
  // With no minimum interval nothing is coalesced, so 8 threads with 50 reports each must give 400
  // states.
  EXPECT_EQ(states, static_cast<std::size_t>(kThreads * kReports));
}

}  // namespace
}  // namespace veltraxon::gateway
