/*
 * Exercises the two halves of the field mapper: loading a mapping from YAML, and applying it to a
 * JSON document to produce a protobuf report. A mapping ties report field names to dotted paths in
 * the document. Loading either returns a mapping or logs an error and returns nothing; applying
 * returns a report or warns and returns nothing when a required field is unusable, while optional
 * fields are dropped silently. Most apply tests start from mapping_with and base_document, whose
 * paths and keys match, and then change one value so that the outcome depends on it alone.
 */
#include "herald/herald_field_mapper.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log_capture.h"
#include "support/temp_dir.h"

namespace veltraxon::gateway {
namespace {

using nlohmann::json;
using test_rig::LogCapture;
using test_support::TempDir;

// The first four fields are the required ones. The time is in seconds here, so the mapper has to
// scale it to milliseconds.
constexpr const char* kYardTags = R"(source_name: yard_tags
entity_class: ENTITY_CLASS_GROUND_VEHICLE
timestamp_unit: unix_seconds
fields:
  entity_id: device.serial
  timestamp_ms: fix.time
  latitude_deg: fix.lat
  longitude_deg: fix.lon
  battery_remaining_pct: power.level
  num_satellites: fix.sats
  health_ok: status.ok
)";

// Starts from the four required paths that fit base_document. Entries in fields replace a path of
// the same name or add a new one, so {{"entity_id", "a.b"}} changes where the id is read and
// leaves the other three alone.
HeraldFieldMapping mapping_with(std::map<std::string, std::string> fields,
                                std::string unit = "unix_ms") {
  HeraldFieldMapping mapping;
  mapping.source_name = "src";
  mapping.timestamp_unit = std::move(unit);
  mapping.fields = {{"entity_id", "id"}, {"timestamp_ms", "t"}, {"latitude_deg", "lat"},
                    {"longitude_deg", "lon"}};
  for (auto& [name, path] : fields) {
    mapping.fields[name] = path;
  }
  return mapping;
}

// The short keys must stay in step with the paths set in mapping_with; otherwise tests would fail
// on a missing required field instead of the value they vary.
json base_document() { return {{"id", "e1"}, {"t", 1000}, {"lat", 10.5}, {"lon", -20.25}}; }

TEST(HeraldFieldMapper, WorkedExampleGivesTheGoldenReport) {
  const TempDir dir;
  LogCapture log;
  const auto mapping = HeraldFieldMapper::load_mapping(dir.write("yard.yaml", kYardTags));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->source_name, "yard_tags");
  EXPECT_EQ(mapping->entity_class, herald::v0::ENTITY_CLASS_GROUND_VEHICLE);
  EXPECT_EQ(mapping->timestamp_unit, "unix_seconds");

  // The types are mixed on purpose: a numeric serial becomes text and a numeric string serves as
  // latitude, but "7 " with its trailing space is no number and "yes" is no boolean.
  const json document = json::parse(R"({
    "device": {"serial": 4012},
    "fix": {"time": 1710074096, "lat": "48.1372", "lon": 11.5756, "sats": "7 "},
    "power": {"level": 87.5},
    "status": {"ok": "yes"}
  })");
  const auto report = HeraldFieldMapper::apply(*mapping, document);
  ASSERT_TRUE(report);

  herald::v0::Herald expected;
  expected.set_entity_id("4012");
  expected.set_entity_class(herald::v0::ENTITY_CLASS_GROUND_VEHICLE);
  expected.set_source("yard_tags");
  // 1710074096 seconds * 1000.
  expected.set_timestamp_ms(1710074096000ULL);
  expected.mutable_position()->set_latitude_deg(48.1372);
  expected.mutable_position()->set_longitude_deg(11.5756);
  expected.mutable_battery()->set_remaining_pct(87.5F);
  // The path is mapped but its value is unusable, which reads as false; an unmapped health_ok
  // reads as true.
  expected.set_health_ok(false);
  // Comparing the serialized bytes also catches fields that were set but are not expected.
  EXPECT_EQ(report->SerializeAsString(), expected.SerializeAsString()) << report->DebugString();
  EXPECT_TRUE(report->has_battery());
  // The satellite count was the only GPS value and was dropped, so the gps message is not created
  // at all.
  EXPECT_FALSE(report->has_gps());
  EXPECT_TRUE(log.lines().empty());

  // Without the fix object: no report and the timestamp warning.
  json partial = document;
  // This removes the coordinates and satellite count as well, yet the warning is about the
  // timestamp.
  partial.erase("fix");
  EXPECT_FALSE(HeraldFieldMapper::apply(*mapping, partial));
  EXPECT_EQ(log.count(spdlog::level::warn,
                      "Herald mapped source 'yard_tags': payload missing numeric timestamp at path "
                      "'fix.time'"),
            1U);
}

TEST(HeraldFieldMapper, BadMappingFilesAreRefusedWithTheirFirstProblem) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string line;  // the one error line expected
  };
  const std::string fields =
      "fields: {entity_id: a, timestamp_ms: b, latitude_deg: c, longitude_deg: d}\n";
  // Where a file has two faults, the table fixes which is reported: the unit before the class, and
  // latitude before longitude. A list under fields is reported like absent fields, whereas a list
  // as a single path counts as a parse failure.
  const Case cases[] = {
      {"no source", "entity_class: ENTITY_CLASS_VTOL\n" + fields, "has no source_name"},
      {"fields is a list", "source_name: s\nfields: [a, b]\n", "(source 's') has no fields map"},
      {"no fields", "source_name: s\n", "(source 's') has no fields map"},
      {"bad unit and class", "source_name: s\ntimestamp_unit: ms\nentity_class: X\n" + fields,
       "has unrecognized timestamp_unit 'ms' (expected unix_ms or unix_seconds)"},
      {"class as number", "source_name: s\nentity_class: 5\n" + fields,
       "(source 's') has unrecognized entity_class '5'"},
      {"class in lower case", "source_name: s\nentity_class: entity_class_vtol\n" + fields,
       "has unrecognized entity_class 'entity_class_vtol'"},
      {"no coordinates", "source_name: s\nfields: {entity_id: a, timestamp_ms: b}\n",
       "has no field mapping for required field 'latitude_deg'"},
      {"not YAML", "source_name: [unclosed\n", "failed to parse Herald mapping config"},
      {"scalar root", "just text\n", "failed to parse Herald mapping config"},
      {"source is a map", "source_name: {a: 1}\n" + fields, "failed to parse Herald mapping config"},
      {"path is a list", "source_name: s\nfields: {entity_id: [x]}\n",
       "failed to parse Herald mapping config"},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(HeraldFieldMapper::load_mapping(dir.write("m.yaml", c.yaml))) << c.name;
    // This has to be an ASSERT, because the next lines index the first entry.
    ASSERT_EQ(log.lines().size(), 1U) << c.name;
    EXPECT_EQ(log.lines()[0].level, spdlog::level::err) << c.name;
    EXPECT_NE(log.lines()[0].text.find(c.line), std::string::npos) << c.name << ": "
                                                                   << log.lines()[0].text;
  }
  LogCapture log;
  // Unlike a missing gateway config, a missing mapping file is an error.
  EXPECT_FALSE(HeraldFieldMapper::load_mapping((dir.path() / "missing.yaml").string()));
  EXPECT_TRUE(log.has(spdlog::level::err, "failed to parse Herald mapping config"));
}

TEST(HeraldFieldMapper, EmptyValuesReadAsNullAndLaterKeysWin) {
  const TempDir dir;
  // Covers an empty source name, an unknown top-level key, a repeated field, a required field with
  // no path and a field name the report does not know.
  const auto mapping = HeraldFieldMapper::load_mapping(dir.write(
      "m.yaml",
      "source_name:\nextra: ignored\nfields:\n  entity_id: a\n  entity_id: b\n  timestamp_ms:\n"
      "  latitude_deg: c\n  longitude_deg: d\n  custom: e\n"));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->source_name, "null");
  EXPECT_EQ(mapping->fields.at("entity_id"), "b");
  // The required-field check passes because the key is present; its path is then literally "null".
  EXPECT_EQ(mapping->fields.at("timestamp_ms"), "null");
  EXPECT_EQ(mapping->fields.at("custom"), "e");
  EXPECT_EQ(mapping->timestamp_unit, "unix_ms");
  EXPECT_EQ(mapping->entity_class, herald::v0::ENTITY_CLASS_UNSPECIFIED);
}

TEST(HeraldFieldMapper, PathsWalkNestedObjectsOnly) {
  struct Case {
    const char* path;
    json document;
    // Without a value, the whole report must be refused, since entity_id is required.
    std::optional<std::string> id;
  };
  // Dots always separate keys, so a key that itself contains a dot cannot be reached. A leading or
  // doubled dot produces an empty key, which is looked up as such, but a trailing dot adds
  // nothing: "a." reads the same value as "a".
  const Case cases[] = {
      {"a.b", {{"a", {{"b", "nested"}}}}, "nested"},
      {"a.b", {{"a.b", "dotted key"}}, std::nullopt},
      {"a.0", {{"a", {"zero"}}}, std::nullopt},  // no array elements
      {".a", {{"", {{"a", "empty key"}}}}, "empty key"},
      {"a.", {{"a", "trailing dot"}}, "trailing dot"},
      {"a..b", {{"a", {{"", {{"b", "double dot"}}}}}}, "double dot"},
      {"a.b", {{"a", "not an object"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto document = c.document;
    // Fills in the other required fields so that only the id path decides the result.
    document["t"] = 1;
    document["lat"] = 1;
    document["lon"] = 1;
    const auto report = HeraldFieldMapper::apply(mapping_with({{"entity_id", c.path}}), document);
    ASSERT_EQ(report.has_value(), c.id.has_value()) << c.path;
    if (report) {
      EXPECT_EQ(report->entity_id(), *c.id) << c.path;
    }
  }
  // The empty path names the whole document, which then fails as an object for the others.
  LogCapture log;
  HeraldFieldMapping whole = mapping_with({});
  whole.fields["entity_id"] = "";
  EXPECT_FALSE(HeraldFieldMapper::apply(whole, json("just-an-id")));
  // The complaint names the timestamp and not the id, so the empty path did yield the string.
  EXPECT_TRUE(log.has(spdlog::level::warn, "payload missing numeric timestamp at path 't'"));
}

TEST(HeraldFieldMapper, EntityIdsAreStringsOrNumbersAsJsonText) {
  struct Case {
    json value;
    std::optional<std::string> id;
  };
  // Numbers keep their JSON spelling, so 4012 and 4012.0 give different ids. Strings are used
  // without their quotes.
  const Case cases[] = {
      {4012, "4012"}, {4012.0, "4012.0"}, {-7, "-7"}, {"x y", "x y"},
      {true, std::nullopt}, {nullptr, std::nullopt}, {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto document = base_document();
    document["id"] = c.value;
    const auto report = HeraldFieldMapper::apply(mapping_with({}), document);
    ASSERT_EQ(report.has_value(), c.id.has_value()) << c.value.dump();
    if (report) {
      EXPECT_EQ(report->entity_id(), *c.id);
    } else {
      // A null that is present counts as the wrong type, not as a missing value.
      EXPECT_TRUE(log.has(spdlog::level::warn,
                          "Herald mapped source 'src': entity_id at path 'id' is not a string or number"));
    }
  }
}

TEST(HeraldFieldMapper, TimestampsConvertByUnitAndRefuseWhatDoesNotFit) {
  struct Case {
    json value;
    const char* unit;
    std::optional<std::uint64_t> expected;
  };
  // Values pass through a double and are cut to whole milliseconds: 123.9 gives 123, and
  // 1710074096.5 seconds gives 1710074096500. The largest 64-bit integer rounds up to 2^64 as a
  // double and no longer fits. A string must be numeric to its very end, so "42 " is refused
  // although " 42" is accepted. 1e300 seconds is still finite after scaling but far beyond 64
  // bits.
  const Case cases[] = {
      {123.9, "unix_ms", 123},
      {"1710074096000", "unix_ms", 1710074096000ULL},
      {" 42", "unix_ms", 42},  // leading white space, as strtod reads it
      {"0x10", "unix_ms", 16},
      {1710074096.5, "unix_seconds", 1710074096500ULL},
      {18446744073709551615ULL, "unix_ms", std::nullopt},  // 2^64 as a double
      {"42ms", "unix_ms", std::nullopt},
      {"42 ", "unix_ms", std::nullopt},
      {"", "unix_ms", std::nullopt},
      {"nan", "unix_ms", std::nullopt},
      {"inf", "unix_ms", std::nullopt},
      {"1e400", "unix_ms", std::nullopt},
      {-5, "unix_ms", std::nullopt},
      {1e300, "unix_seconds", std::nullopt},
      {true, "unix_ms", std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto document = base_document();
    document["t"] = c.value;
    const auto report = HeraldFieldMapper::apply(mapping_with({}, c.unit), document);
    ASSERT_EQ(report.has_value(), c.expected.has_value()) << c.value.dump();
    if (report) {
      EXPECT_EQ(report->timestamp_ms(), *c.expected) << c.value.dump();
    } else {
      // Negative, oversized and non-numeric values share this wording, even though a value is
      // present at the path.
      EXPECT_TRUE(log.has(spdlog::level::warn, "payload missing numeric timestamp at path 't'"));
    }
  }
}

TEST(HeraldFieldMapper, CoordinatesAreRequiredAndMustBeOnTheGlobe) {
  struct Case {
    const char* key;
    json value;
    const char* problem;  // empty: accepted
  };
  // The limits themselves are accepted, and a numeric string is held to the same range as a
  // number.
  const Case cases[] = {
      {"lat", -90, ""},
      {"lat", 90.0001, "latitude_deg 90.0001 at path 'lat' is outside -90 to 90"},
      {"lat", "abc", "payload missing numeric latitude_deg at path 'lat'"},
      {"lon", 180, ""},
      {"lon", "-180.5", "longitude_deg -180.5 at path 'lon' is outside -180 to 180"},
      {"lon", nullptr, "payload missing numeric longitude_deg at path 'lon'"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto document = base_document();
    // The key names the document entry, not the report field: "lat" is where mapping_with points
    // latitude_deg.
    document[c.key] = c.value;
    // Stays empty when the report is accepted, which the comparison below relies on.
    std::string problem;
    const auto report = HeraldFieldMapper::apply(mapping_with({}), document, &problem);
    const bool ok = std::string_view(c.problem).empty();
    EXPECT_EQ(report.has_value(), ok) << c.key << " " << c.value.dump();
    // The sender's answer and the log line name the same problem.
    EXPECT_EQ(problem, c.problem);
    if (!ok) {
      EXPECT_EQ(log.count(spdlog::level::warn, std::string("Herald mapped source 'src': ") + c.problem), 1U)
          << c.problem;
    }
  }
}

TEST(HeraldFieldMapper, OptionalFieldsAreTakenWhenUsableAndSkippedOtherwise) {
  // "pct" is mapped but not present in the document, so battery is built from the voltage alone.
  const auto mapping = mapping_with({{"altitude_msl_m", "alt"},
                                     {"battery_voltage_v", "volts"},
                                     {"battery_remaining_pct", "pct"},
                                     {"num_satellites", "sats"},
                                     {"health_ok", "ok"}});
  auto document = base_document();
  document["alt"] = "519.5";
  document["volts"] = 12.5;
  // Cut to 7, not rounded to 8.
  document["sats"] = 7.9;
  document["ok"] = true;
  auto report = HeraldFieldMapper::apply(mapping, document);
  ASSERT_TRUE(report);
  EXPECT_FLOAT_EQ(report->position().altitude_msl_m(), 519.5F);
  ASSERT_TRUE(report->has_battery());
  EXPECT_FLOAT_EQ(report->battery().voltage_v(), 12.5F);
  // The battery message exists because of the voltage; the missing percentage is left at its
  // default.
  EXPECT_EQ(report->battery().remaining_pct(), 0.0F);
  ASSERT_TRUE(report->has_gps());
  EXPECT_EQ(report->gps().num_satellites(), 7U);
  EXPECT_TRUE(report->health_ok());
  EXPECT_FALSE(report->has_velocity());
  EXPECT_EQ(report->position().altitude_rel_m(), 0.0F);

  // Unusable optional values: skipped silently, never a failure.
  LogCapture log;
  document["alt"] = 1e300;        // beyond a float
  document["volts"] = "12 V";
  document["sats"] = 5e9;         // beyond 32 bits
  // Only a JSON boolean counts; the number 1 is not read as true.
  document["ok"] = 1;
  document.erase("pct");
  report = HeraldFieldMapper::apply(mapping, document);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->position().altitude_msl_m(), 0.0F);
  // No battery value is usable now, so the message is left out instead of being sent with zeros.
  EXPECT_FALSE(report->has_battery());
  EXPECT_FALSE(report->has_gps());
  EXPECT_FALSE(report->health_ok());
  EXPECT_TRUE(log.lines().empty());

  // Without a health_ok path the report is healthy.
  report = HeraldFieldMapper::apply(mapping_with({}), base_document());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->health_ok());
}

TEST(HeraldFieldMapper, WarningsEscapeWhatTheSenderControls) {
  LogCapture log;
  HeraldFieldMapping mapping = mapping_with({});
  mapping.source_name = "evil\nsource";
  // The path does not occur in the document, which forces a warning that contains both the source
  // name and the path.
  mapping.fields["entity_id"] = "x\r\ny";
  EXPECT_FALSE(HeraldFieldMapper::apply(mapping, base_document()));
  // Exactly one entry, with the line breaks turned into visible escapes; in the expected text each
  // doubled backslash stands for a single one.
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_EQ(log.lines()[0].text,
            "Herald mapped source 'evil\\nsource': payload missing entity_id at path 'x\\r\\ny'");
}

}  // namespace
}  // namespace veltraxon::gateway
