// The Herald report as outside position sources send it: protobuf binary, or protobuf JSON read
// with the parser's default options (unknown keys and enum names refused).

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "herald/v0/herald.pb.h"
#include "hex.h"

namespace {

using herald::v0::Herald;
using veltraxon::proto_test::from_hex;
using veltraxon::proto_test::to_hex;

Herald from_text(std::string_view text) {
  Herald report;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &report)) << text;
  return report;
}

// `expected` is the report in text format, or nothing when the input must be refused. The
// comparison sees presence: an empty `gps {}` differs from no gps at all.
struct ReportCase {
  std::string_view input;
  std::optional<std::string_view> expected;
};

void expect_decoded(const ReportCase& c, bool decoded, const Herald& report) {
  if (!c.expected) {
    EXPECT_FALSE(decoded) << c.input << " must be refused";
    return;
  }
  ASSERT_TRUE(decoded) << c.input;
  std::string differences;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&differences);
  EXPECT_TRUE(differ.Compare(from_text(*c.expected), report)) << c.input << "\n" << differences;
}

// clang-format off
const ReportCase kBinaryCases[] = {
  {"", ""},  // nothing present, velocity, battery and gps included
  {"3A 00", "gps {}"},  // a fix of zero satellites is not the same as no fix information
  {"2A 00 32 00", "velocity {} battery {}"},
  {"22 00", "position {}"},
  {"0A 01 FF", std::nullopt},           // entity_id not UTF-8
  {"4A 01 FF", std::nullopt},           // source
  {"5A 01 FF", std::nullopt},           // one of the tags
  {"62 01 FF", std::nullopt},           // org_id
  {"52 03 0A 01 FF", std::nullopt},     // a metadata key
  {"52 05 0A 00 12 01 FF", std::nullopt},  // a metadata value
  {"3A 05 08 07", std::nullopt},        // gps runs past the report
};

const ReportCase kJsonCases[] = {
  {R"({"entityId":"tracker-7"})", R"(entity_id: "tracker-7")"},
  {R"({"entity_id":"tracker-7"})", R"(entity_id: "tracker-7")"},
  {R"({"entityId":"tracker-7","speed":3})", std::nullopt},
  {R"({"gps":{"satellites":7}})", std::nullopt},
  {R"({"entityClass":"ENTITY_CLASS_LIVESTOCK_TAG"})", "entity_class: ENTITY_CLASS_LIVESTOCK_TAG"},
  {R"({"entityClass":6})", "entity_class: ENTITY_CLASS_LIVESTOCK_TAG"},
  {R"({"entityClass":"ENTITY_CLASS_SUBMARINE"})", std::nullopt},
  {R"({"entityClass":"entity_class_livestock_tag"})", std::nullopt},
  {R"({"timestampMs":"1765958400123"})", "timestamp_ms: 1765958400123"},
  {R"({"timestampMs":1765958400123})", "timestamp_ms: 1765958400123"},
  {R"({"gps":{}})", "gps {}"},
  {R"({"timestampMs":"soon"})", std::nullopt},
  {R"({"entityId":)", std::nullopt},
  {"not json", std::nullopt},
  {R"({"entityId":"cow-17","timestampMs":"1765958400123","entityClass":"ENTITY_CLASS_LIVESTOCK_TAG",
      "position":{"latitudeDeg":47.5,"longitude_deg":8.25,"altitudeMslM":410.5},
      "velocity":{"northMS":1.5,"east_m_s":0.25,"downMS":-0.5},
      "battery":{"voltageV":3.75,"remainingPct":87.5},
      "gps":{"numSatellites":9,"hdop":0.75},
      "healthOk":true,"source":"farm","metadata":{"fw":"2.1"},"tags":["cow","north-field"],"orgId":"org-1"})",
   R"(entity_id: "cow-17" timestamp_ms: 1765958400123 entity_class: ENTITY_CLASS_LIVESTOCK_TAG
      position { latitude_deg: 47.5 longitude_deg: 8.25 altitude_msl_m: 410.5 }
      velocity { north_m_s: 1.5 east_m_s: 0.25 down_m_s: -0.5 }
      battery { voltage_v: 3.75 remaining_pct: 87.5 }
      gps { num_satellites: 9 hdop: 0.75 }
      health_ok: true source: "farm" metadata { key: "fw" value: "2.1" } tags: "cow" tags: "north-field"
      org_id: "org-1")"},
};
// clang-format on

TEST(HeraldBinary, DecodesWithPresenceOrRefusesAsAWhole) {
  for (const ReportCase& c : kBinaryCases) {
    Herald report;
    const bool decoded = report.ParseFromString(from_hex(c.input));
    expect_decoded(c, decoded, report);
  }
}

TEST(HeraldBinary, UnlistedEntityClassIsKept) {
  Herald report;
  ASSERT_TRUE(report.ParseFromString(from_hex("18 09")));
  EXPECT_EQ(static_cast<int>(report.entity_class()), 9);
}

TEST(HeraldBinary, PresentSubMessagesAreWrittenEvenWhenEmpty) {
  Herald report;
  report.mutable_gps();
  EXPECT_EQ(to_hex(report.SerializeAsString()), "3A 00");
  report.clear_gps();
  report.mutable_velocity();
  report.mutable_battery();
  EXPECT_EQ(to_hex(report.SerializeAsString()), "2A 00 32 00");
}

TEST(HeraldJson, DefaultParserAcceptsBothNamesAndRefusesUnknownKeys) {
  for (const ReportCase& c : kJsonCases) {
    Herald report;
    const bool decoded = google::protobuf::util::JsonStringToMessage(std::string(c.input), &report).ok();
    expect_decoded(c, decoded, report);
  }
}

}  // namespace
