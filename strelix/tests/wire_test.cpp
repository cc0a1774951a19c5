// The relay protocol's text frames and the relay error codes, through the shared library.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>
#include <strelix/error.h>
#include <strelix/wire.h>

namespace strelix {
namespace {

// A frame of that type and nothing else; `mistyped` names the keys it carried
// with a type they may not have.
WireMessage Frame(std::string type, std::vector<std::string> mistyped = {}) {
  // Fields not set here keep their defaults, so an expected message built from this one also
  // states which fields must stay unset.
  WireMessage message{.type = std::move(type)};
  message.mistyped = std::move(mistyped);
  return message;
}

// Decode has two ways to refuse. A top-level field of the wrong type or out of range is left unset
// and its key listed in `mistyped`, while the rest of the frame stands. A missing or non-string
// type, a wrongly typed member inside a peer, or text that is not exactly one JSON value loses the
// whole frame.
TEST(WireMessageDecode, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // Empty when the whole frame must be refused.
    std::optional<WireMessage> expected;
  };
  WireMessage welcome = Frame("welcome");
  welcome.protocol_version = 1;
  welcome.peers = std::vector<WirePeer>{{"peer-1", "a2V5"}};

  WireMessage mixed_peers = Frame("welcome");
  // The input array has four elements: 7 and "x" are dropped, the two objects stay in order.
  // Skipped elements do not put "peers" into `mistyped`.
  mixed_peers.peers = std::vector<WirePeer>{{"a", "k"}, {"", "k2"}};

  WireMessage empty_peers = Frame("welcome");
  // Set but empty, which must differ from a plain Frame("welcome") where no list was given.
  empty_peers.peers = std::vector<WirePeer>{};

  WireMessage max_version = Frame("welcome");
  // The largest value that fits. Cut to 32 bits, 4294967296 would turn into 0 and 4294967297 into
  // 1, a version that looks valid, so the table wants both left unset.
  max_version.protocol_version = std::numeric_limits<std::uint32_t>::max();

  WireMessage full = Frame("pair_complete");
  full.device_id = "dev";
  full.static_key = "sk";
  full.code = "123456";
  full.expires_in = 300;
  full.peer_id = "cloud";
  full.peer_static_key = "psk";
  full.online = true;
  full.message = "caf\xc3\xa9";

  // 1.0 and 1e0 equal 1 but are parsed as floating point, hence unset. The last case is an
  // ordinary literal because a raw string would keep \xff as four characters instead of one bad
  // byte.
  const Case cases[] = {
      {"welcome with a peer",
       R"({"type":"welcome","protocol_version":1,"peers":[{"id":"peer-1","static_key":"a2V5"}]})", welcome},
      {"only a type", R"( {"type":"ping"} )", Frame("ping")},
      {"every field, unknown keys ignored",
       R"({"type":"pair_complete","device_id":"dev","static_key":"sk","code":"123456","expires_in":300,)"
       R"("peer_id":"cloud","peer_static_key":"psk","online":true,"message":"caf\u00e9","extra":[1]})",
       full},
      {"peers: non-objects skipped, missing id empty",
       R"({"type":"welcome","peers":[7,"x",{"id":"a","static_key":"k"},{"static_key":"k2"}]})", mixed_peers},
      {"peers: empty array present", R"({"type":"welcome","peers":[]})", empty_peers},
      {"peers: not an array is absent", R"({"type":"welcome","peers":{"id":"a"}})", Frame("welcome", {"peers"})},
      {"version 2^32-1", R"({"type":"welcome","protocol_version":4294967295})", max_version},
      {"version 2^32 is absent", R"({"type":"welcome","protocol_version":4294967296})",
       Frame("welcome", {"protocol_version"})},
      {"version 2^32+1 is absent, never 1", R"({"type":"welcome","protocol_version":4294967297})",
       Frame("welcome", {"protocol_version"})},
      {"version 2^64-1 is absent", R"({"type":"welcome","protocol_version":18446744073709551615})",
       Frame("welcome", {"protocol_version"})},
      {"version beyond 64 bits is absent", R"({"type":"welcome","protocol_version":18446744073709551616})",
       Frame("welcome", {"protocol_version"})},
      {"version 1.0 is absent", R"({"type":"welcome","protocol_version":1.0})", Frame("welcome", {"protocol_version"})},
      {"version 1e0 is absent", R"({"type":"welcome","protocol_version":1e0})", Frame("welcome", {"protocol_version"})},
      {"version -1 is absent", R"({"type":"welcome","protocol_version":-1})", Frame("welcome", {"protocol_version"})},
      {"version string is absent", R"({"type":"welcome","protocol_version":"1"})",
       Frame("welcome", {"protocol_version"})},
      {"online 1 is absent", R"({"type":"peer_status","online":1})", Frame("peer_status", {"online"})},
      {"code 7 is absent", R"({"type":"error","code":7})", Frame("error", {"code"})},
      {"expires_in negative is absent", R"({"type":"pair_code","expires_in":-5})", Frame("pair_code", {"expires_in"})},
      {"type a number", R"({"type":5})", std::nullopt},
      {"no type", R"({"code":"x"})", std::nullopt},
      {"an array", R"([{"type":"welcome"}])", std::nullopt},
      {"a string", R"("welcome")", std::nullopt},
      {"not JSON", "welcome", std::nullopt},
      {"empty text", "", std::nullopt},
      {"trailing garbage", R"({"type":"ping"} x)", std::nullopt},
      {"two values", R"({"type":"ping"}{"type":"ping"})", std::nullopt},
      {"a comment", R"({"type":"ping"} // note)", std::nullopt},
      {"peer id null", R"({"type":"welcome","peers":[{"id":null,"static_key":"k"}]})", std::nullopt},
      {"peer static_key a number", R"({"type":"welcome","peers":[{"id":"a","static_key":5}]})", std::nullopt},
      {"peer id an object", R"({"type":"welcome","peers":[{"id":{},"static_key":"k"}]})", std::nullopt},
      {"invalid UTF-8", "{\"type\":\"p\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<WireMessage> decoded = WireMessage::Decode(c.text);
    // A mismatch leaves the test here, so below this line `expected` holds a value whenever
    // `decoded` does.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected);
    }
  }
}

// The expected texts are exact: keys come in alphabetical order whatever the order of assignment,
// and unset fields are left out.
TEST(WireMessageEncode, Cases) {
  WireMessage everything = Frame("welcome");
  everything.protocol_version = 1;
  everything.device_id = "d";
  // Only keys are sorted; the peers keep their order, b before a.
  everything.peers = std::vector<WirePeer>{{"b", "k"}, {"a", ""}};
  everything.static_key = "s";
  // An empty string is still a set field and is written as "code":"", just as a false `online` is
  // written.
  everything.code = "";
  everything.expires_in = 60;
  everything.peer_id = "p";
  everything.peer_static_key = "q";
  everything.online = false;
  // The blank after \x01 is needed: without it the letters c, a and f would be read as further hex
  // digits of the escape.
  everything.message = "say \"hi\"\\\n\x01 caf\xc3\xa9";

  WireMessage no_peers = Frame("welcome");
  no_peers.peers = std::vector<WirePeer>{};

  const std::pair<WireMessage, std::string> cases[] = {
      {WireMessage::PairAccept("123456"), R"({"code":"123456","type":"pair_accept"})"},
      {WireMessage::PairRequest(), R"({"type":"pair_request"})"},
      {WireMessage::Ping(), R"({"type":"ping"})"},
      {WireMessage::AnnounceKey("a2V5"), R"({"static_key":"a2V5","type":"announce_key"})"},
      {no_peers, R"({"peers":[],"type":"welcome"})"},
      {everything,
       R"({"code":"","device_id":"d","expires_in":60,"message":"say \"hi\"\\\n\u0001 café","online":false,)"
       R"("peer_id":"p","peer_static_key":"q","peers":[{"id":"b","static_key":"k"},{"id":"a","static_key":""}],)"
       R"("protocol_version":1,"static_key":"s","type":"welcome"})"},
  };
  for (const auto& [message, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message.Encode(), text);
    // Decode returns an optional, and an empty one never equals a message, so a refused frame
    // fails here too.
    EXPECT_EQ(WireMessage::Decode(message.Encode()), message);
  }
}

TEST(WireMessageEncode, InvalidUtf8Throws) {
  // The byte ff cannot occur in UTF-8. PairAccept takes it, and the JSON library throws when the
  // text is written, so a caller passing on unchecked input must expect the exception.
  EXPECT_THROW(WireMessage::PairAccept("12\xff").Encode(), nlohmann::json::type_error);
}

// Codes match exactly: another case, a trailing blank, an empty or an unknown code all give
// kServer.
TEST(ErrorForCode, MapsRelayCodes) {
  const std::pair<std::string, ErrorCode> cases[] = {
      {"invalid_code", ErrorCode::kInvalidCode}, {"code_expired", ErrorCode::kCodeExpired},
      {"already_paired", ErrorCode::kAlreadyPaired}, {"peer_offline", ErrorCode::kPeerOffline},
      {"rate_limited", ErrorCode::kRateLimited}, {"malformed", ErrorCode::kMalformed},
      {"key_mismatch", ErrorCode::kKeyMismatch}, {"INVALID_CODE", ErrorCode::kServer},
      {"", ErrorCode::kServer}, {"invalid_code ", ErrorCode::kServer}, {"boom", ErrorCode::kServer},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    const Error error = ErrorForCode(code, "relay says " + code);
    EXPECT_EQ(error.code(), expected);
    EXPECT_EQ(std::string(error.what()), "relay says " + code);
  }
  // An empty text stays empty; no default wording takes its place, even for a known code.
  EXPECT_EQ(std::string(ErrorForCode("malformed", "").what()), "");
  // Pins the number itself, which a new enumerator placed ahead of this one could shift.
  EXPECT_EQ(static_cast<int>(ErrorCode::kPinMismatch), 16);
}

}  // namespace
}  // namespace strelix
