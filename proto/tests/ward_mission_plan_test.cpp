// The fleet-mission database stores every ward's route as the binary encoding of its
// WardMissionPlan. These bytes are frozen: plans written by earlier builds must still read back,
// and new builds must write the same bytes.

#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "veltraxon/v1/fleet.pb.h"

namespace {

using veltraxon::proto_test::from_hex;
using veltraxon::proto_test::to_hex;
using veltraxon::v1::MissionItem;
using veltraxon::v1::WardMissionPlan;

// A take-off, a waypoint with every item field set and a final return to launch without position.
// clang-format off
constexpr const char* kStoredPlan =
    "0A 06 77 61 72 64 2D 32 "                               // ward_id "ward-2"
    "12 1B 10 02 "                                           // item: seq 0 (absent), TAKEOFF
      "1A 17 09 71 1F B9 35 E9 B2 47 40 11 A3 C9 C5 18 58 17 21 40 25 00 00 20 41 "
    "12 2C 08 01 10 01 "                                     // item: seq 1, WAYPOINT
      "1A 17 09 D0 44 D8 F0 F4 B2 47 40 11 81 26 C2 86 A7 17 21 40 25 00 00 CC 41 "
      "25 00 00 C0 40 2D 00 00 20 40 35 00 00 C0 3F "        // speed 6, hold 2.5, acceptance 1.5
    "12 04 08 02 10 04";                                     // item: seq 2, RTL
// clang-format on

WardMissionPlan plan_of_three_items() {
  WardMissionPlan plan;
  plan.set_ward_id("ward-2");

  MissionItem& takeoff = *plan.add_items();
  takeoff.set_seq(0);
  takeoff.set_action(veltraxon::v1::MISSION_ACTION_TAKEOFF);
  takeoff.mutable_position()->set_latitude_deg(47.397742);
  takeoff.mutable_position()->set_longitude_deg(8.545594);
  takeoff.mutable_position()->set_altitude_rel_m(10.0F);

  MissionItem& waypoint = *plan.add_items();
  waypoint.set_seq(1);
  waypoint.set_action(veltraxon::v1::MISSION_ACTION_WAYPOINT);
  waypoint.mutable_position()->set_latitude_deg(47.3981);
  waypoint.mutable_position()->set_longitude_deg(8.5462);
  waypoint.mutable_position()->set_altitude_rel_m(25.5F);
  waypoint.set_speed_m_s(6.0F);
  waypoint.set_hold_time_s(2.5F);
  waypoint.set_acceptance_radius_m(1.5F);

  MissionItem& rtl = *plan.add_items();
  rtl.set_seq(2);
  rtl.set_action(veltraxon::v1::MISSION_ACTION_RTL);
  return plan;
}

TEST(WardMissionPlanStorage, WritesTheFrozenBytes) {
  EXPECT_EQ(to_hex(plan_of_three_items().SerializeAsString()), to_hex(from_hex(kStoredPlan)));
}

TEST(WardMissionPlanStorage, ReadsStoredBytesBackWithEveryField) {
  WardMissionPlan stored;
  ASSERT_TRUE(stored.ParseFromString(from_hex(kStoredPlan)));
  std::string differences;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&differences);
  EXPECT_TRUE(differ.Compare(plan_of_three_items(), stored)) << differences;
  EXPECT_FALSE(stored.items(2).has_position());
}

}  // namespace
