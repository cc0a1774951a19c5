// Mission-file import: ground-station files as their programs write them, the refusals, and the
// imported mission's way to the simulated vehicle.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"
#include "wards/ward_events.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::LogCapture;
using test_rig::TestWard;
using test_rig::wait_for;
using test_support::free_udp_port;
using test_support::SimVehicle;

// Wraps file content in the upload message the importer takes. The ward id is fixed to "ward-a",
// and the tests below rely on it: it comes back in the mission id's prefix, in the mission's ward
// id and in the rejection log line.
v1::MissionFileUpload file(v1::MissionFileFormat format, std::string content) {
  v1::MissionFileUpload upload;
  upload.set_ward_id("ward-a");
  upload.set_format(format);
  upload.set_raw_content(std::move(content));
  return upload;
}

// A QGroundControl plan: take-off, two waypoints (the first holding 5 s within 2 m), a timed loiter.
const char* const kQgcPlan = R"({
    "fileType": "Plan",
    "geoFence": {
        "circles": [],
        "polygons": [],
        "version": 2
    },
    "groundStation": "QGroundControl",
    "mission": {
        "cruiseSpeed": 15,
        "firmwareType": 12,
        "globalPlanAltitudeMode": 1,
        "hoverSpeed": 5,
        "items": [
            {
                "AMSLAltAboveTerrain": null,
                "Altitude": 15,
                "AltitudeMode": 1,
                "autoContinue": true,
                "command": 22,
                "doJumpId": 1,
                "frame": 3,
                "params": [1.5, 0, 0, null, 47.3977421, 8.5455938, 15],
                "type": "SimpleItem"
            },
            {
                "AMSLAltAboveTerrain": null,
                "Altitude": 20,
                "AltitudeMode": 1,
                "autoContinue": true,
                "command": 16,
                "doJumpId": 2,
                "frame": 3,
                "params": [5, 2, 0, null, 47.3985012, 8.5461123, 20],
                "type": "SimpleItem"
            },
            {
                "AMSLAltAboveTerrain": null,
                "Altitude": 20,
                "AltitudeMode": 1,
                "autoContinue": true,
                "command": 16,
                "doJumpId": 3,
                "frame": 3,
                "params": [0, 0, 0, null, 47.3989876, 8.5449871, 20],
                "type": "SimpleItem"
            },
            {
                "AMSLAltAboveTerrain": null,
                "Altitude": 20,
                "AltitudeMode": 1,
                "autoContinue": true,
                "command": 19,
                "doJumpId": 4,
                "frame": 3,
                "params": [10, 0, 0, null, 47.3979, 8.5452, 20],
                "type": "SimpleItem"
            }
        ],
        "plannedHomePosition": [47.3977419, 8.5455938, 488.0],
        "vehicleType": 2,
        "version": 2
    },
    "rallyPoints": {
        "points": [],
        "version": 2
    },
    "version": 1
}
)";

// A Mission Planner waypoint list with its home row, CRLF line ends and a final return to launch.
const char* const kWaypointList =
    "QGC WPL 110\r\n"
    "0\t1\t0\t16\t0\t0\t0\t0\t47.397742\t8.545594\t488.000000\t1\r\n"
    "1\t0\t3\t22\t0.000000\t0.000000\t0.000000\t0.000000\t47.397742\t8.545594\t10.000000\t1\r\n"
    "2\t0\t3\t16\t0.000000\t0.000000\t0.000000\t0.000000\t47.398100\t8.546000\t10.000000\t1\r\n"
    "3\t0\t3\t21\t0.000000\t0.000000\t0.000000\t0.000000\t47.398300\t8.546200\t0.000000\t1\r\n"
    "4\t0\t3\t20\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t1\r\n";

// The connection here is never bound to a vehicle, so an import can only be refused. Format 0 is
// refused for itself, before the missing link is noticed. Formats 1 and 7 both get "ward not
// connected", so the link is checked before anything that would tell these two apart.
TEST(MissionImporterOffline, ChecksTheFormatFirst) {
  // Declared before the connection that is given it, so it is destroyed after that connection.
  HostLookupPool host_lookups;
  WardConnection connection(WardConnection::create_shared_core(), host_lookups, "udp://:1", std::nullopt);
  MissionImporter importer(connection);
  struct Case {
    // A plain int, cast at the call, so that a case can hold any number without naming an
    // enumerator.
    int format;
    std::string error;
  };
  for (const auto& [format, error] : {Case{0, "mission file format unspecified"},
                                      Case{1, "mission file import failed: ward not connected"},
                                      Case{7, "mission file import failed: ward not connected"}}) {
    // Every case carries the same well-formed plan, so the differing errors come from the format
    // and the link, not from the content.
    const auto result = importer.import(file(static_cast<v1::MissionFileFormat>(format), kQgcPlan));
    EXPECT_FALSE(result.mission);
    EXPECT_EQ(result.error, error) << format;
  }
}

// Gives each test its own port, simulated vehicle and ward, already bound. Members are built in
// the order they are declared and destroyed in reverse: the ward goes first, then the vehicle,
// then the log capture.
class MissionImporterOnSim : public ::testing::Test {
 protected:
  MissionImporterOnSim() : sim_(port_), ward_(port_) {}
  // Binding happens here and not in the constructor because ASSERT_TRUE returns from its function,
  // which a constructor does not allow. If the binding fails, gtest skips the test body, so no
  // test imports over a missing link.
  void SetUp() override { ASSERT_TRUE(test_rig::bind_vehicle(ward_.connection)); }

  // Must stay declared above sim_ and ward_: the constructor hands its value to both, and
  // declaration order decides that it is set by then.
  int port_ = free_udp_port();
  LogCapture log_;
  SimVehicle sim_;
  TestWard ward_;
};

TEST_F(MissionImporterOnSim, ImportsAQGroundControlPlan) {
  // Taken before the import, because the mission id ends in a wall-clock time in milliseconds that
  // must not be earlier than this.
  const auto before = wall_clock_ms();
  const auto result = ward_.importer.import(file(v1::MISSION_FILE_FORMAT_QGC_PLAN, kQgcPlan));
  ASSERT_TRUE(result.mission) << result.error;
  EXPECT_TRUE(result.error.empty());
  const auto& mission = *result.mission;
  const std::string prefix = "imported-ward-a-";
  // rfind with position 0 matches only at the start of the id. It is an ASSERT so that substr and
  // stoull below work on an id that has the prefix.
  ASSERT_EQ(mission.mission_id().rfind(prefix, 0), 0U);
  EXPECT_GE(std::stoull(mission.mission_id().substr(prefix.size())), before);
  EXPECT_EQ(mission.ward_id(), "ward-a");
  EXPECT_TRUE(mission.name().empty());
  EXPECT_EQ(mission.repeat_count(), 0U);
  ASSERT_EQ(mission.items_size(), 4);

  // The expected actions follow the plan's commands in file order: 22, 16, 16 and 19.
  const std::vector<v1::MissionAction> actions{v1::MISSION_ACTION_TAKEOFF, v1::MISSION_ACTION_WAYPOINT,
                                               v1::MISSION_ACTION_WAYPOINT, v1::MISSION_ACTION_HOLD};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mission.items(i).action(), actions[static_cast<std::size_t>(i)]) << i;
    // The plan's cruiseSpeed of 15 and hoverSpeed of 5 are not carried into the items; their speed
    // stays 0.
    EXPECT_EQ(mission.items(i).speed_m_s(), 0.0F);
    EXPECT_EQ(mission.items(i).position().altitude_msl_m(), 0.0F);
  }
  const auto& waypoint = mission.items(1);
  // The expected value is written as a whole number of 1e-7 degrees divided back: 47.3985012 in
  // the plan is 473985012 / 1e7. Comparing as doubles catches any loss of digits on the way.
  EXPECT_DOUBLE_EQ(waypoint.position().latitude_deg(), 473985012 / 1e7);
  EXPECT_DOUBLE_EQ(waypoint.position().longitude_deg(), 85461123 / 1e7);
  EXPECT_EQ(waypoint.position().altitude_rel_m(), 20.0F);
  // The second item's params begin with 5 and 2: the first becomes the hold time, the second the
  // acceptance radius.
  EXPECT_EQ(waypoint.hold_time_s(), 5.0F);
  EXPECT_EQ(waypoint.acceptance_radius_m(), 2.0F);
  EXPECT_EQ(mission.items(0).hold_time_s(), 1.5F) << "a takeoff's first parameter lands there too";
  EXPECT_EQ(mission.items(3).hold_time_s(), 10.0F);
  EXPECT_TRUE(log_.has(spdlog::level::info, "mission_raw plugin created"));

  // The imported mission takes the ordinary upload road.
  ward_.mission.enqueue_upload(mission);
  std::optional<WardMission::UploadResult> uploaded;
  // The lambda stores each poll's result in uploaded, so the one that ends the wait is still there
  // to check. The ASSERT keeps the optional from being dereferenced empty after a timeout.
  ASSERT_TRUE(wait_for([&] { return (uploaded = ward_.mission.take_upload_result()).has_value(); }, 30s));
  EXPECT_EQ(uploaded->result, WardMission::Result::Success);
  // All four items count here, as this plan has no return to launch at its end.
  EXPECT_EQ(ward_.mission.get_progress().total_items(), 4U);
}

TEST_F(MissionImporterOnSim, ImportsAMissionPlannerList) {
  const auto result = ward_.importer.import(file(v1::MISSION_FILE_FORMAT_MISSION_PLANNER_WPL, kWaypointList));
  ASSERT_TRUE(result.mission) << result.error;
  const auto& mission = *result.mission;
  // The file has five rows after its version line. Row 0 is the home position, so row 1 becomes
  // item 0 and row 4 becomes item 3.
  ASSERT_EQ(mission.items_size(), 4) << "the home row is not an item";
  EXPECT_EQ(mission.items(0).action(), v1::MISSION_ACTION_TAKEOFF);
  EXPECT_EQ(mission.items(1).action(), v1::MISSION_ACTION_WAYPOINT);
  EXPECT_EQ(mission.items(2).action(), v1::MISSION_ACTION_LAND);
  EXPECT_EQ(mission.items(3).action(), v1::MISSION_ACTION_RTL);
  EXPECT_NEAR(mission.items(1).position().latitude_deg(), 47.3981, 1e-7);
  EXPECT_EQ(mission.items(1).position().altitude_rel_m(), 10.0F);

  // Its final return to launch is the gateway's to send: three items reach the vehicle.
  ward_.mission.enqueue_upload(mission);
  std::optional<WardMission::UploadResult> uploaded;
  ASSERT_TRUE(wait_for([&] { return (uploaded = ward_.mission.take_upload_result()).has_value(); }, 30s));
  EXPECT_EQ(uploaded->result, WardMission::Result::Success);
  EXPECT_EQ(ward_.mission.get_progress().total_items(), 3U);
}

// Files the gateway cannot fly refuse the whole import; the first bad item names itself, its
// command before its frame. Sequence numbers count the mission items from 0 (the home row is
// not one).
TEST_F(MissionImporterOnSim, RefusesWhatItCannotFly) {
  // The version line and the home row, which together are a readable list without a single item.
  // Used alone it gives "imported mission has no items", not a parse error.
  const std::string header = "QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\t47.397742\t8.545594\t488\t1\n";
  // A row that is accepted, put ahead of the bad one. The bad row is numbered 2 in the file but
  // reported as seq 1, which shows that the count leaves out the home row.
  const std::string takeoff = "1\t0\t3\t22\t0\t0\t0\t0\t47.3977\t8.5456\t10\t1\n";
  struct Case {
    v1::MissionFileFormat format;
    std::string content;
    std::string error;
  };
  // The first case fails on its command and the second on its frame alone, since command 16 is
  // supported. The third has command 178 in frame 2 and is reported for the command. The last two
  // cannot be parsed: one lacks the version line, the other is JSON without its closing brace.
  const std::vector<Case> cases{
      {v1::MISSION_FILE_FORMAT_MISSION_PLANNER_WPL, header + takeoff + "2\t0\t3\t18\t2\t0\t0\t0\t47.3980\t8.5460\t10\t1\n",
       "unsupported command 18 in imported mission at seq 1"},
      {v1::MISSION_FILE_FORMAT_MISSION_PLANNER_WPL, header + takeoff + "2\t0\t0\t16\t0\t0\t0\t0\t47.3980\t8.5460\t500\t1\n",
       "unsupported coordinate frame 0 in imported mission at seq 1"},
      {v1::MISSION_FILE_FORMAT_MISSION_PLANNER_WPL, header + takeoff + "2\t0\t2\t178\t1\t5\t-1\t0\t0\t0\t0\t1\n",
       "unsupported command 178 in imported mission at seq 1"},
      {v1::MISSION_FILE_FORMAT_MISSION_PLANNER_WPL, header, "imported mission has no items"},
      {v1::MISSION_FILE_FORMAT_MISSION_PLANNER_WPL, "not a waypoint list",
       "failed to parse mission file: Failed To Parse Mission Planner Plan"},
      {v1::MISSION_FILE_FORMAT_QGC_PLAN, "{\"fileType\": \"Plan\"", "failed to parse mission file: Failed To Parse Qgc Plan"},
  };
  for (const auto& [format, content, error] : cases) {
    const auto result = ward_.importer.import(file(format, content));
    // EXPECT rather than ASSERT, so one wrong case does not hide the rest; the expected error
    // names the case.
    EXPECT_FALSE(result.mission) << error;
    EXPECT_EQ(result.error, error);
  }
  // The log line carries the ward and the bare parser reason, while the returned error puts
  // "failed to parse mission file: " before the same reason.
  EXPECT_TRUE(log_.has(spdlog::level::err, "mission file import rejected for ward-a: Failed To Parse Qgc Plan"));
}

}  // namespace
}  // namespace veltraxon::gateway
