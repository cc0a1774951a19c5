#include <gtest/gtest.h>

#include "platform/utf8.h"
#include "sidecar/status.h"

namespace veltraxon_desktop_lib::sidecar::status {
namespace {

TEST(FromLogLine, MatchesTheStatusWordsIgnoringAsciiCase) {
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
      {"relay transport failed to connect to wss://r/ws: refused", std::nullopt},
      {"", std::nullopt},
      {"transport:relay", std::nullopt},
      // Only A-Z fold: the Kelvin sign is not a K, and a dotted capital I is not an i.
      {"LOADED \xE2\x84\xAA", ConnectionStatus::Running},
      {"LOAD\xC4\xB0NG", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_log_line(c.line), c.expected) << c.line;
}

TEST(ConnectionStatusText, IsTheJsonString) {
  EXPECT_EQ(to_string(ConnectionStatus::NotActivated), "not_activated");
  EXPECT_EQ(to_string(ConnectionStatus::Starting), "starting");
  EXPECT_EQ(to_string(ConnectionStatus::Running), "running");
  EXPECT_EQ(to_string(ConnectionStatus::Connected), "connected");
  EXPECT_EQ(to_string(ConnectionStatus::Exited), "exited");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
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

}  // namespace
}  // namespace veltraxon_desktop_lib::sidecar::status
