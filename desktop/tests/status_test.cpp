/*
 * Checks how lines of the gateway's output become a connection status, and how two UTF-8 helpers
 * repair and shorten text. from_log_line judges a line by itself, while OutputStatus is fed the
 * lines of a run in order and remembers whether the relay is connected. An empty optional means
 * that the line reports no status. The tests walk through tables of input and expected result and
 * need no running gateway.
 */
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utf8.h"
#include "sidecar/status.h"

namespace veltraxon_desktop_lib::sidecar::status {
namespace {

TEST(FromLogLine, MatchesTheStatusWordsIgnoringAsciiCase) {
  // When a line has words for both states, Connected wins, as in "loaded, then connected to
  // relay". Failed and lost connections count as Running, because the gateway itself is still up.
  // The space in "transport: relay" is part of the match.
  const struct {
    const char* line;
    std::optional<ConnectionStatus> expected;
  } cases[] = {
      {"[info] transport: relay (wss://r/ws), credentials from 'gateway/config/relay_credentials.yaml'",
       ConnectionStatus::Running},
      {"TRANSPORT: RELAY", ConnectionStatus::Running},
      {"loaded 1 ward(s) from 'gateway/config/fleet_state.yaml'", ConnectionStatus::Running},
      {"mission uploaded", ConnectionStatus::Running},
      {"Connected To Relay", ConnectionStatus::Connected},
      {"loaded, then connected to relay", ConnectionStatus::Connected},
      {"relay transport connected to wss://r/ws (device_id=d-1)", ConnectionStatus::Connected},
      {"[info] relay transport reconnected to wss://r/ws", ConnectionStatus::Connected},
      {"relay transport failed to connect to wss://r/ws: refused", ConnectionStatus::Running},
      {"[warn] relay transport lost connection to wss://r/ws: connection closed", ConnectionStatus::Running},
      {"", std::nullopt},
      {"transport:relay", std::nullopt},
      // Only A-Z fold: the Kelvin sign is not a K, and a dotted capital I is not an i.
      {"LOADED \xE2\x84\xAA", ConnectionStatus::Running},
      {"LOAD\xC4\xB0NG", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_log_line(c.line), c.expected) << c.line;
}

TEST(OutputStatus, ConnectedHoldsUntilTheRelayConnectionIsLost) {
  using S = ConnectionStatus;
  // After Connected, progress lines that would mean Running on their own give no status, so they
  // cannot hide the connection. Only the line about the lost connection brings Running back, and
  // from then on progress lines count again. Running may be reported twice in a row: an empty
  // result does not stand for "unchanged".
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::optional<S>>> lines;
  } cases[] = {
      {"progress after the connection keeps Connected",
       {{"[info] transport: relay (wss://r/ws), credentials from 'c'", S::Running},
        {"[info] relay transport connected to wss://r/ws (device_id=d)", S::Connected},
        {"[info] loaded 1 ward(s) from 'gateway/config/fleet_state.yaml'", std::nullopt},
        {"[info] mission uploaded", std::nullopt},
        {"[info] websocket frame", std::nullopt}}},
      {"a lost connection is Running until the reconnection",
       {{"[info] relay transport connected to wss://r/ws (device_id=d)", S::Connected},
        {"[warn] relay transport lost connection to wss://r/ws: connection closed", S::Running},
        {"[info] loaded 1 ward(s)", S::Running},
        {"[info] relay transport reconnected to wss://r/ws", S::Connected}}},
      {"a failed first connection and its retries",
       {{"[error] relay transport failed to connect to wss://r/ws: refused", S::Running},
        {"[info] relay transport retrying the connection to wss://r/ws in 1 s", S::Running},
        {"[info] loaded 0 ward(s)", S::Running}}},
      {"a gateway that fell back to the local websocket transport never shows Connected",
       {{"[error] transport: relay but gateway.yaml has no relay.url set; falling back to websocket", S::Running},
        {"[info] websocket server listening on ws://127.0.0.1:8765", std::nullopt},
        {"[info] loaded 1 ward(s)", S::Running}}},
  };
  for (const auto& c : cases) {
    // Every case needs a fresh object, since a connection remembered from the previous case would
    // suppress its Running lines.
    OutputStatus status;
    for (const auto& [line, expected] : c.lines) EXPECT_EQ(status.on_line(line), expected) << c.name << ": " << line;
  }
}

TEST(ConnectionStatusText, IsTheJsonString) {
  // These words are the payloads of the sidecar-status events, so renaming one changes what the
  // listeners receive.
  EXPECT_EQ(to_string(ConnectionStatus::NotActivated), "not_activated");
  EXPECT_EQ(to_string(ConnectionStatus::Starting), "starting");
  EXPECT_EQ(to_string(ConnectionStatus::Running), "running");
  EXPECT_EQ(to_string(ConnectionStatus::Connected), "connected");
  EXPECT_EQ(to_string(ConnectionStatus::Exited), "exited");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  // Each bad sequence becomes U+FFFD, the bytes EF BF BD. E2 82 is the valid beginning of a longer
  // character and so counts once, whereas C0 can never begin one and the AF after it is an error
  // of its own. Some literals are split because a hex escape swallows every hex digit that
  // follows: \xFF and b would otherwise run together.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated at the end: one replacement
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                  // truncated before a character
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three errors
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8_lossy(c.in), c.out);
}

TEST(ShortenUtf8, CutsAfterTheLimitInCharactersWithAnEllipsis) {
  const std::string euro = "\xE2\x82\xAC";
  // Text of exactly the limit stays as it is, without an ellipsis.
  EXPECT_EQ(platform::shorten_utf8("abc", 3), "abc");
  EXPECT_EQ(platform::shorten_utf8("abcd", 3), "abc\xE2\x80\xA6");
  // Each euro sign takes three bytes, so a limit counted in bytes would keep just one of them.
  EXPECT_EQ(platform::shorten_utf8(euro + euro + euro + euro, 3), euro + euro + euro + "\xE2\x80\xA6");
  // 300 one-byte characters and the three bytes of the ellipsis make 303: the ellipsis comes on
  // top of the limit.
  EXPECT_EQ(platform::shorten_utf8(std::string(1000, 'x'), 300).size(), 303u);
}

}  // namespace
}  // namespace veltraxon_desktop_lib::sidecar::status
