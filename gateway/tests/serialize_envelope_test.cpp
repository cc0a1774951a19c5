/*
 * Checks that serialize_envelope yields the bare protobuf encoding of an Envelope and that parsing
 * those bytes gives the same message back. One test pins exact bytes, one covers the empty
 * message, and one sends three filled messages through parse() and compares them field by field.
 */
#include "serialize_envelope.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace {

using veltraxon::gateway::serialize_envelope;
using veltraxon::v1::Envelope;

Envelope parse(const std::vector<std::uint8_t>& frame) {
  Envelope envelope;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return an Envelope.
  EXPECT_TRUE(envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
  return envelope;
}

TEST(SerializeEnvelope, FrameIsThePlainEncodingWithNothingAround) {
  Envelope envelope;
  envelope.mutable_create_fleet()->set_name("a");
  // The whole vector is compared, so a length prefix or a trailing byte would fail. The bytes also
  // depend on the field numbers of create_fleet and name.
  EXPECT_EQ(serialize_envelope(envelope), (std::vector<std::uint8_t>{0xAA, 0x01, 0x03, 0x12, 0x01, 0x61}));
}

// An Envelope without payload is a frame of zero bytes, and that frame still reads as such.
TEST(SerializeEnvelope, EnvelopeWithoutPayloadIsAnEmptyFrame) {
  const std::vector<std::uint8_t> frame = serialize_envelope(Envelope{});
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(parse(frame).payload_case(), Envelope::PAYLOAD_NOT_SET);
}

TEST(SerializeEnvelope, RoundTripKeepsEveryValue) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  Envelope state;
  auto& ward = *state.mutable_ward_state();
  ward.set_ward_id("sim-1");
  ward.set_timestamp_ms(1765958400123);
  ward.mutable_position()->set_latitude_deg(47.397742);
  ward.mutable_position()->set_altitude_msl_m(nan);
  ward.mutable_velocity();  // present with all fields zero
  ward.mutable_battery()->set_remaining_pct(nan);
  ward.mutable_gps()->set_fix_type(static_cast<veltraxon::v1::GpsFixType>(9));
  ward.add_tags("Zürich");
  // An empty element still counts: if it were dropped, one tag would come back instead of two.
  ward.add_tags("");

  Envelope mission;
  auto& fleet_mission = *mission.mutable_fleet_mission();
  fleet_mission.set_fleet_mission_id("fleet-mission-1765958400123456789");
  fleet_mission.set_repeat_count(2);
  auto& plan = *fleet_mission.add_ward_plans();
  plan.set_ward_id("w1");
  plan.add_items()->set_action(veltraxon::v1::MISSION_ACTION_TAKEOFF);
  plan.add_items()->mutable_position()->set_altitude_rel_m(25.5F);
  fleet_mission.add_ward_states()->set_status(veltraxon::v1::WARD_MISSION_STATUS_REJECTED);
  fleet_mission.set_created_at_ms(1765958400123);

  Envelope zone;
  zone.mutable_update_zone()->set_altitude_max_m(0.0F);

  google::protobuf::util::DefaultFieldComparator comparator;
  // NaN is unequal to itself, so without this the altitude and battery values would be reported as
  // differences even after a perfect round trip.
  comparator.set_treat_nan_as_equal(true);
  for (const Envelope* original : {&state, &mission, &zone}) {
    const std::vector<std::uint8_t> frame = serialize_envelope(*original);
    // Zero bytes parse without error, so an empty frame is stopped here rather than showing up
    // later as a list of lost fields.
    ASSERT_FALSE(frame.empty());
    const Envelope back = parse(frame);
    std::string differences;
    google::protobuf::util::MessageDifferencer differ;
    differ.set_field_comparator(&comparator);
    // Must come before Compare, which fills the string as it runs.
    differ.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differ.Compare(*original, back)) << differences;
  }
}

}  // namespace
