/*
 * Checks with two tables that MavlinkSource::from_json turns JSON into a Serial or Udp source, or
 * refuses it with an exact text. A source may come as an object tagged by `kind`, or as an array
 * with the tag first and the two fields in fixed order. The texts matter beyond this class, since
 * the activate command passes them on behind its own prefix.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mavlink/mavlink_source.h"

namespace veltraxon_desktop_lib::mavlink {
namespace {

using Serial = MavlinkSource::Serial;
using Udp = MavlinkSource::Udp;

// The numbers include both ends of a range: 4294967295 is the largest u32, and 0 and 65535 are the
// ends of u16. Keys the chosen kind does not know are ignored whatever their type, such as `baud`
// for udp, and `kind` may come last.
TEST(MavlinkSourceJson, AcceptedForms) {
  const struct {
    const char* json;
    MavlinkSource expected;
  } cases[] = {
      {R"({"kind":"serial","port":"/dev/ttyUSB0","baud":57600})", {Serial{"/dev/ttyUSB0", 57600}}},
      {R"({"kind":"udp","host":"0.0.0.0","port":14540})", {Udp{"0.0.0.0", 14540}}},
      {R"({"port":"","baud":4294967295,"extra":[1,2],"kind":"serial"})", {Serial{"", 4294967295u}}},
      {R"({"host":"::","port":0,"kind":"udp","baud":"ignored"})", {Udp{"::", 0}}},
      {R"(["udp","127.0.0.1",65535])", {Udp{"127.0.0.1", 65535}}},
      {R"(["serial","COM3",9600])", {Serial{"COM3", 9600}}},
  };
  for (const auto& c : cases) {
    // parse throws on malformed text, so each row has to be valid JSON.
    const auto result = MavlinkSource::from_json(nlohmann::json::parse(c.json));
    ASSERT_TRUE(result.ok()) << c.json << ": " << result.error();
    EXPECT_EQ(result.value(), c.expected) << c.json;
  }
}

// A number of the wrong sort is an "invalid type", so 57600.0 is refused although it is whole; an
// integer out of range, such as -1 or 65536 for a port, is an "invalid value". For arrays the
// length leaves out the tag: ["udp","h"] counts as 1 and ["serial","a",1,2] as 3.
TEST(MavlinkSourceJson, RefusedFormsNameTheProblem) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"("serial")", "invalid type: string \"serial\", expected internally tagged enum MavlinkSource"},
      {"null", "invalid type: null, expected internally tagged enum MavlinkSource"},
      {"7", "invalid type: integer `7`, expected internally tagged enum MavlinkSource"},
      {R"({"port":"/dev/ttyS0","baud":9600})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"Serial","port":"a","baud":1})", "unknown variant `Serial`, expected `serial` or `udp`"},
      {R"({"kind":"tcp"})", "unknown variant `tcp`, expected `serial` or `udp`"},
      {R"({"kind":"serial","port":"/dev/ttyUSB0"})", "missing field `baud`"},
      {R"({"kind":"udp","port":14540})", "missing field `host`"},
      {R"({"kind":"serial","port":5,"baud":1})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"serial","port":"a","baud":57600.5})", "invalid type: floating point `57600.5`, expected u32"},
      {R"({"kind":"serial","port":"a","baud":57600.0})", "invalid type: floating point `57600.0`, expected u32"},
      {R"({"kind":"serial","port":"a","baud":"57600"})", "invalid type: string \"57600\", expected u32"},
      {R"({"kind":"serial","port":"a","baud":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"serial","port":"a","baud":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"udp","host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"udp","host":"h","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"udp","host":"h","port":null})", "invalid type: null, expected u16"},
      {R"({"kind":"udp","host":true,"port":1})", "invalid type: boolean `true`, expected a string"},
      {R"(["udp","h"])", "invalid length 1, expected struct variant MavlinkSource::Udp with 2 elements"},
      {R"(["serial","a",1,2])", "invalid length 3, expected struct variant MavlinkSource::Serial with 2 elements"},
  };
  for (const auto& c : cases) {
    const auto result = MavlinkSource::from_json(nlohmann::json::parse(c.json));
    // Stops here on an unexpected success, so error() is read only from a refusal.
    ASSERT_FALSE(result.ok()) << c.json;
    EXPECT_EQ(result.error(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace veltraxon_desktop_lib::mavlink
