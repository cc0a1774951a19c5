// Text frames of the desktop's relay client: the writer's exact bytes and the strict reader.
#include <gtest/gtest.h>

#include <string>

#include "relay/wire.h"

namespace veltraxon_desktop_lib::strelix::wire {
namespace {

// gtest's ASSERT macros need a function returning void, so this helper uses EXPECT and hands back
// an empty message on failure. The caller's own checks then still run.
WireMessage decoded(const std::string& text) {
  auto parsed = WireMessage::decode(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
  return parsed.ok() ? parsed.value() : WireMessage{};
}

// Text that decodes without an error fails the test here, and the empty string returned then keeps
// the caller's comparison going.
std::string decode_error(const std::string& text) {
  auto parsed = WireMessage::decode(text);
  EXPECT_FALSE(parsed.ok()) << text;
  return parsed.ok() ? std::string() : parsed.error();
}

TEST(WireMessageEncode, ConstructedFramesAreCompact) {
  EXPECT_EQ(WireMessage::ping().encode(), R"({"type":"ping"})");
  EXPECT_EQ(WireMessage::pair_accept("12 34").encode(), R"({"type":"pair_accept","code":"12 34"})");
  // An empty code is still a present field, so the key is written.
  EXPECT_EQ(WireMessage::pair_accept("").encode(), R"({"type":"pair_accept","code":""})");
  EXPECT_EQ(WireMessage::announce_key("a+b/c=").encode(), R"({"type":"announce_key","static_key":"a+b/c="})");
}

TEST(WireMessageEncode, KeysInFieldOrderAndBackAgain) {
  WireMessage full;
  full.type = "t";
  full.protocol_version = 1;
  full.device_id = "d";
  full.peers = std::vector<WirePeer>{{"p1", "k1"}, {"p2", "k2"}};
  full.static_key = "s";
  full.code = "c";
  // The largest 64-bit unsigned value. A detour through a double would round it to
  // 18446744073709551616, so the writer and the reader must both keep it an integer.
  full.expires_in = 18446744073709551615ULL;
  full.peer_id = "p";
  full.peer_static_key = "ps";
  full.online = true;
  full.message = "m";
  // The keys follow the order in which the fields are set above, and that is also the order of the
  // array form. Moving a field changes both forms.
  const std::string text = full.encode();
  EXPECT_EQ(text,
            R"({"type":"t","protocol_version":1,"device_id":"d","peers":[{"id":"p1","static_key":"k1"},)"
            R"({"id":"p2","static_key":"k2"}],"static_key":"s","code":"c","expires_in":18446744073709551615,)"
            R"("peer_id":"p","peer_static_key":"ps","online":true,"message":"m"})");
  // Decoding the text and comparing whole messages catches a field that only one direction
  // handles.
  EXPECT_EQ(decoded(text), full);

  WireMessage status;
  status.type = "peer_status";
  // Presence decides whether a key is written, not the value: a false that is set still appears,
  // while the unset fields leave no trace.
  status.online = false;
  EXPECT_EQ(status.encode(), R"({"type":"peer_status","online":false})");

  WireMessage empty_list;
  empty_list.type = "welcome";
  // emplace() sets the optional to an empty list, which is written as [] and so differs from a
  // list that was never set.
  empty_list.peers.emplace();
  EXPECT_EQ(empty_list.encode(), R"({"type":"welcome","peers":[]})");
}

TEST(WireMessageEncode, EscapesOnlyWhatJsonRequires) {
  WireMessage frame = WireMessage::pair_accept(std::string("q\"b\\t\tc\x01/\x7f\xc3\xa9"));
  EXPECT_EQ(frame.encode(), "{\"type\":\"pair_accept\",\"code\":\"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\"}");
}

TEST(WireMessageDecode, OptionalFieldsAndNulls) {
  const WireMessage welcome = decoded(R"({"type":"welcome","protocol_version":1,"peers":[]})");
  // An empty list and a missing one must stay distinguishable after decoding, so has_value() is
  // checked before the content.
  ASSERT_TRUE(welcome.peers.has_value());
  EXPECT_TRUE(welcome.peers->empty());
  EXPECT_EQ(welcome.protocol_version, 1U);
  EXPECT_FALSE(decoded(R"({"type":"welcome","protocol_version":1})").peers.has_value());

  // A null for an optional field reads the same as a missing key.
  EXPECT_FALSE(decoded(R"({"type":"peer_status","online":null})").online.has_value());
  // Keys may come in any order, and a false stays a set value.
  EXPECT_EQ(decoded(R"({"online":false,"type":"peer_status"})").online, false);
  // Unknown keys are skipped whatever their value, and even a repeated one is no error. Repeating
  // a known key is refused, as the cases further down show.
  EXPECT_EQ(decoded(R"({"type":"x","extra":1,"extra":{"a":[null]}})").type, "x");
  EXPECT_EQ(decoded(R"({"type":""})").type, "");
  EXPECT_EQ(decoded("  {\"type\":\"ping\"} \n\t\r ").type, "ping");
  // The raw literal leaves the escapes for the reader. The surrogate pair d83d de00 joins into the
  // single code point U+1F600, which takes four UTF-8 bytes.
  EXPECT_EQ(decoded(R"({"type":"a\u00e9\ud83d\ude00\n"})").type, "a\xc3\xa9\xf0\x9f\x98\x80\n");

  // A peer may be an object, with its keys in any order and unknown ones ignored, or an array
  // holding the id first and the static key second. Both forms can stand in one list.
  const WireMessage peers = decoded(R"({"type":"welcome","peers":[{"static_key":"k","id":"a","x":[1]},["b","k2"]]})");
  ASSERT_TRUE(peers.peers.has_value());
  EXPECT_EQ(*peers.peers, (std::vector<WirePeer>{{"a", "k"}, {"b", "k2"}}));
}

TEST(WireMessageDecode, NumbersWithinTheirRange) {
  // 4294967295 is the top of the 32-bit range. One more is refused in the VersionAboveU32 case.
  EXPECT_EQ(decoded(R"({"type":"welcome","protocol_version":4294967295})").protocol_version, 4294967295U);
  EXPECT_EQ(decoded(R"({"type":"pair_code","expires_in":18446744073709551615})").expires_in,
            18446744073709551615ULL);
}

TEST(WireMessageDecode, TheArrayForm) {
  // The array form has no keys, so each of the 11 fields needs its place, with null for an unset
  // one. The type comes first.
  const WireMessage ping = decoded(R"(["ping",null,null,null,null,null,null,null,null,null,null])");
  EXPECT_EQ(ping, WireMessage::ping());
  // Counting from zero, place 5 is the code and place 6 the expiry, matching the field order of
  // the encoder.
  const WireMessage code = decoded(R"(["pair_code",null,null,null,null,"123",300,null,null,null,null])");
  EXPECT_EQ(code.code, "123");
  EXPECT_EQ(code.expires_in, 300U);
}

struct Refused {
  const char* name;
  const char* text;
  const char* error;  // the whole text or, ending in '*', its beginning
};

// Test names and failure messages show the text, not the struct's bytes.
void PrintTo(const Refused& refused, std::ostream* out) {
  *out << ::testing::PrintToString(std::string(refused.text));
}

// Each refused text becomes a test of its own, so one wrong message does not hide the others.
class WireMessageRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(WireMessageRefused, WithTheReadersText) {
  const std::string expected = GetParam().error;
  const std::string error = decode_error(GetParam().text);
  // back() needs a string that is not empty, so every case must give at least "*".
  if (expected.back() == '*') {
    // Only the part before the star is compared. For "*" alone that is nothing, so any error will
    // do as long as decoding fails.
    EXPECT_EQ(error.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << error;
  } else {
    EXPECT_EQ(error, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireMessageRefused,
    ::testing::Values(
        Refused{"NoType", R"({"protocol_version":1})", "missing field `type` at line 1 column 22"},
        Refused{"TypeKeyInOtherCase", R"({"Type":"ping"})", "missing field `type` at line 1 column 15"},
        Refused{"NullType", R"({"type":null})", "invalid type: null, expected a string*"},
        Refused{"NumberType", R"({"type":7})", "invalid type: integer `7`, expected a string*"},
        Refused{"NumberForBoolean", R"({"type":"peer_status","online":1})", "invalid type: integer `1`, expected a boolean*"},
        Refused{"DuplicateCodeAfterNull", R"({"type":"error","code":null,"code":"malformed"})", "duplicate field `code`*"},
        Refused{"DuplicateType", R"({"type":"a","type":"b"})", "duplicate field `type`*"},
        Refused{"VersionAboveU32", R"({"type":"welcome","protocol_version":4294967296})", "invalid value: integer `4294967296`, expected u32*"},
        Refused{"NegativeVersion", R"({"type":"welcome","protocol_version":-1})", "invalid value: integer `-1`, expected u32*"},
        Refused{"VersionWithDecimalPoint", R"({"type":"welcome","protocol_version":1.0})", "invalid type: floating point `1.0`, expected u32*"},
        Refused{"VersionWithExponent", R"({"type":"welcome","protocol_version":1e2})", "invalid type: floating point `1e2`, expected u32*"},
        Refused{"VersionAsString", R"({"type":"welcome","protocol_version":"1"})", "invalid type: string \"1\", expected u32*"},
        Refused{"PeersAsObject", R"({"type":"welcome","peers":{}})", "invalid type: map, expected a sequence*"},
        Refused{"PeerWithoutStaticKey", R"({"type":"welcome","peers":[{"id":"a"}]})", "missing field `static_key`*"},
        Refused{"PeerWithoutId", R"({"type":"welcome","peers":[{}]})", "missing field `id`*"},
        Refused{"PeerWithDuplicateId", R"({"type":"welcome","peers":[{"id":"a","id":"b","static_key":"k"}]})", "duplicate field `id`*"},
        Refused{"PeerWithNullId", R"({"type":"welcome","peers":[{"id":null,"static_key":"k"}]})", "invalid type: null, expected a string*"},
        Refused{"PeerAsNumber", R"({"type":"welcome","peers":[7]})", "invalid type: integer `7`, expected struct WirePeer*"},
        Refused{"PeerArrayTooShort", R"({"type":"welcome","peers":[["a"]]})", "invalid length 1, expected struct WirePeer with 2 elements*"},
        Refused{"PeerArrayTooLong", R"({"type":"welcome","peers":[["a","b","c"]]})", "trailing characters*"},
        Refused{"MessageArrayTooShort", R"(["ping"])", "invalid length 1, expected struct WireMessage with 11 elements at line 1 column 8"},
        Refused{"MessageArrayTooLong", R"(["ping",null,null,null,null,null,null,null,null,null,null,null])", "trailing characters*"},
        Refused{"TrailingCharacters", R"({"type":"ping"}x)", "trailing characters at line 1 column 16"},
        Refused{"StringDocument", R"("ping")", "invalid type: string \"ping\", expected struct WireMessage*"},
        Refused{"NumberDocument", "12", "invalid type: integer `12`, expected struct WireMessage*"},
        Refused{"BooleanDocument", "true", "invalid type: boolean `true`, expected struct WireMessage*"},
        Refused{"NullDocument", "null", "invalid type: null, expected struct WireMessage*"},
        Refused{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        Refused{"BrokenArrayInUnknownField", R"({"type":"x","extra":[1,}])", "*"},
        Refused{"MisspelledLiteral", R"({"type":"x","extra":tru})", "expected ident*"},
        Refused{"TrailingComma", R"({"type":"x",})", "trailing comma*"},
        Refused{"ControlCharacterInString", "{\"type\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Refused{"InvalidUtf8", "{\"type\":\"\xff\"}", "invalid unicode code point*"},
        Refused{"LoneSurrogateEscape", R"({"type":"\ud800"})", "unexpected end of hex escape*"},
        Refused{"ErrorPositionOnLaterLine", "{\n\"type\":\"x\",\n\"online\":2}", "invalid type: integer `2`, expected a boolean at line 3 column 10"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(WireMessageDecode, DeepNestingIsRefusedNotFollowed) {
  // The nesting sits under an unknown key, so the depth limit has to hold for skipped values too.
  // A reader that recursed into all 100000 levels could exhaust the stack.
  const std::string deep = R"({"type":"x","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The first 25 characters are the message and the space after it. The position that follows is
  // left open.
  EXPECT_EQ(decode_error(deep).substr(0, 25), "recursion limit exceeded ");
}

}  // namespace
}  // namespace veltraxon_desktop_lib::strelix::wire
