// Golden frames of the client protocol: the exact bytes clients exchange with the gateway, and
// which frames the gateway's parser must accept or refuse.

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "veltraxon/v1/envelope.pb.h"

namespace {

using veltraxon::proto_test::from_hex;
using veltraxon::proto_test::to_hex;
using veltraxon::v1::Envelope;

// One hex frame with its expected outcome. The payload case is compared just when the frame
// decodes, so rows that expect a refusal leave it at its default.
struct ParseCase {
  std::string_view name;
  std::string_view frame;  // hex
  bool decodes;
  Envelope::PayloadCase payload = Envelope::PAYLOAD_NOT_SET;
};

// clang-format off
const ParseCase kParseCases[] = {
  {"empty frame", "", true, Envelope::PAYLOAD_NOT_SET},
  {"empty ward_info", "0A 00", true, Envelope::kWardInfo},
  {"create_fleet named a", "AA 01 03 12 01 61", true, Envelope::kCreateFleet},
  {"create_fleet name not UTF-8", "AA 01 03 12 01 FF", false},
  {"retired field 29 is no case", "EA 01 00", true, Envelope::PAYLOAD_NOT_SET},
  {"known number with another wire type is no case", "08 01", true, Envelope::PAYLOAD_NOT_SET},
  {"event then command: the later case wins", "1A 00 52 00", true, Envelope::kCommand},
  {"command then event: the later case wins", "52 00 1A 00", true, Envelope::kEvent},
  {"event with unlisted severity 7", "1A 02 18 07", true, Envelope::kEvent},
  {"ward_state tag FF (repeated, nested)", "12 03 5A 01 FF", false},
  {"fleet ward_ids entry FF (repeated)", "8A 01 03 22 01 FF", false},
  {"fleet-mission plan ward_id FF (two levels down)", "82 02 05 22 03 0A 01 FF", false},
  {"mission file raw_content FF", "7A 03 1A 01 FF", false},
  {"length runs past the frame", "0A 05 00", false},
  {"length runs past the enclosing message", "AA 01 02 12 05 61 61 61 61 61", false},
  {"truncated varint", "AA", false},
  {"wire type 6", "0E", false},
  {"wire type 7", "0F", false},
  {"zero tag", "00", false},
  {"end-group tag that closes nothing", "0C", false},
};
// clang-format on

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name << " [" << c.frame << "]"; }

class EnvelopeParse : public ::testing::TestWithParam<ParseCase> {};

// A bad byte in a nested message makes the parse of the whole envelope fail. An unknown field
// number, or a known one with another wire type, is kept as an unknown field instead, so those
// rows decode but select no payload.
TEST_P(EnvelopeParse, DecodesOrRefusesAsAWhole) {
  const ParseCase& c = GetParam();
  const std::string bytes = from_hex(c.frame);
  Envelope envelope;
  const bool decoded = envelope.ParseFromString(bytes);
  // Stops on the wrong outcome, since the payload case would say nothing useful after it.
  ASSERT_EQ(decoded, c.decodes) << c.name << ": " << c.frame;
  if (decoded) {
    EXPECT_EQ(envelope.payload_case(), c.payload) << c.name;
  }
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and the names
// within a suite must differ. "wire type 6" becomes "wire_type_6"; two rows that differ in
// punctuation alone would collide. The cast keeps isalnum defined for negative char values.
std::string case_name(const ::testing::TestParamInfo<ParseCase>& info) {
  std::string name;
  for (const char ch : info.param.name) name += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Frames, EnvelopeParse, ::testing::ValuesIn(kParseCases), case_name);

// `build` fills a fresh envelope. `frame` is compared as text, so it must be spelled as to_hex
// writes it: upper case, with one blank between bytes.
struct EncodeCase {
  std::string_view name;
  std::function<void(Envelope&)> build;
  std::string_view frame;  // hex
};

// How to read a row: in AA 01 03 12 01 61 the varint AA 01 is 42 + 128 = 170 = 21 * 8 + 2, field
// 21 with a length. 03 is that length, 12 is field 2 with a length, 01 its length and 61 the
// letter a.
const EncodeCase kEncodeCases[] = {
    {"empty ward_info", [](Envelope& e) { e.mutable_ward_info(); }, "0A 00"},
    {"create_fleet named a", [](Envelope& e) { e.mutable_create_fleet()->set_name("a"); }, "AA 01 03 12 01 61"},
    // An explicitly present 0.0 limit is written; an absent one is not.
    {"create_zone floor present at 0.0",
     [](Envelope& e) { e.mutable_create_zone()->set_altitude_min_m(0.0F); }, "D2 01 05 2D 00 00 00 00"},
    {"create_zone without limits", [](Envelope& e) { e.mutable_create_zone(); }, "D2 01 00"},
    // NaN is a value like any other and travels; 0.0 is the default and is left out.
    {"position altitude NaN",
     [](Envelope& e) {
       // The usual float quiet NaN is 7FC00000, written low byte first as 00 00 C0 7F. The tag 1D
       // before it is 3 * 8 + 5: field 3, four fixed bytes.
       e.mutable_ward_state()->mutable_position()->set_altitude_msl_m(std::numeric_limits<float>::quiet_NaN());
     },
     "12 07 1A 05 1D 00 00 C0 7F"},
    {"position altitude 0.0",
     [](Envelope& e) { e.mutable_ward_state()->mutable_position()->set_altitude_msl_m(0.0F); }, "12 02 1A 00"},
    // Sub-messages are written when present, even empty.
    {"ward_state velocity present but zero", [](Envelope& e) { e.mutable_ward_state()->mutable_velocity(); },
     "12 02 22 00"},
};

TEST(EnvelopeEncode, GoldenFrames) {
  for (const EncodeCase& c : kEncodeCases) {
    Envelope envelope;
    c.build(envelope);
    EXPECT_EQ(to_hex(envelope.SerializeAsString()), c.frame) << c.name;
  }
}

// Reads frames like the encoded ones to show that presence, and not just the bytes, survives the
// trip.
TEST(EnvelopeEncode, GoldenFramesReadBackWithTheirValues) {
  // The five bytes are the tag 2D (field 5, fixed 32 bits) and four zero bytes. The field is
  // optional, so a zero on the wire still counts as present.
  Envelope zone;
  ASSERT_TRUE(zone.ParseFromString(from_hex("D2 01 05 2D 00 00 00 00")));
  ASSERT_TRUE(zone.create_zone().has_altitude_min_m());
  EXPECT_EQ(zone.create_zone().altitude_min_m(), 0.0F);
  EXPECT_FALSE(zone.create_zone().has_altitude_max_m());

  // An empty sub-message selects the payload case while both limits stay absent, which differs
  // from a limit of 0.0.
  Envelope no_limits;
  ASSERT_TRUE(no_limits.ParseFromString(from_hex("D2 01 00")));
  EXPECT_EQ(no_limits.payload_case(), Envelope::kCreateZone);
  EXPECT_FALSE(no_limits.create_zone().has_altitude_min_m());
  EXPECT_FALSE(no_limits.create_zone().has_altitude_max_m());

  Envelope nan;
  ASSERT_TRUE(nan.ParseFromString(from_hex("12 07 1A 05 1D 00 00 C0 7F")));
  // NaN is unequal to itself, so an equality check would fail even on the right value.
  EXPECT_TRUE(std::isnan(nan.ward_state().position().altitude_msl_m()));

  // The altitude has no presence: left out of the frame, it reads as 0.0. The position around it
  // does have presence and is reported as set.
  Envelope zero;
  ASSERT_TRUE(zero.ParseFromString(from_hex("12 02 1A 00")));
  EXPECT_TRUE(zero.ward_state().has_position());
  EXPECT_EQ(zero.ward_state().position().altitude_msl_m(), 0.0F);
  EXPECT_FALSE(zero.ward_state().has_velocity());

  Envelope fleet;
  ASSERT_TRUE(fleet.ParseFromString(from_hex("AA 01 03 12 01 61")));
  EXPECT_EQ(fleet.create_fleet().name(), "a");
  // The frame carries no request_id; an absent proto3 string reads as empty.
  EXPECT_EQ(fleet.create_fleet().request_id(), "");
}

// A retired case number is neither a payload nor lost: the bytes survive a round trip.
TEST(EnvelopeUnknownFields, RetiredField29IsKeptButUnused) {
  Envelope envelope;
  // EA 01 is 106 + 128 = 234 = 29 * 8 + 2, so this is field 29 with a length, and the length is 0.
  ASSERT_TRUE(envelope.ParseFromString(from_hex("EA 01 00")));
  EXPECT_EQ(envelope.payload_case(), Envelope::PAYLOAD_NOT_SET);
  // Unknown fields are reached through reflection; the generated accessors cover just the fields
  // in the schema.
  const auto& unknown = envelope.GetReflection()->GetUnknownFields(envelope);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 29);
  EXPECT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED);
  EXPECT_EQ(to_hex(envelope.SerializeAsString()), "EA 01 00");
}

// Enum fields are open: a number the schema does not list is kept, not reset to 0.
TEST(EnvelopeOpenEnums, UnlistedNumbersArePreserved) {
  Envelope event;
  // Event is field 3 and severity its field 3: 18 is 3 * 8 + 0, a varint, followed by the value 7.
  // The schema's severities end at 4.
  ASSERT_TRUE(event.ParseFromString(from_hex("1A 02 18 07")));
  EXPECT_EQ(static_cast<int>(event.event().severity()), 7);
  EXPECT_EQ(to_hex(event.SerializeAsString()), "1A 02 18 07");

  Envelope state;  // ward_state { gps { fix_type: 9 } }
  ASSERT_TRUE(state.ParseFromString(from_hex("12 04 3A 02 08 09")));
  // The listed fix types end at 4. The cast to int compares the raw number, for which no
  // enumerator exists.
  EXPECT_EQ(static_cast<int>(state.ward_state().gps().fix_type()), 9);

  Envelope zone;  // create_zone { type: 7 }
  ASSERT_TRUE(zone.ParseFromString(from_hex("D2 01 02 18 07")));
  EXPECT_EQ(static_cast<int>(zone.create_zone().type()), 7);
}

}  // namespace
