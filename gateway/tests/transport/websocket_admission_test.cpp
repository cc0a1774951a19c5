// Which connection gets a place, and which one gives its own up, as the websocket server asks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/websocket_admission.h"

namespace veltraxon::gateway {
namespace {

using Held = WebsocketAdmission::Held;
// Hands WebsocketAdmission a made-up list of held connections and a newcomer's address, then
// compares the whole decision: admitted or not, which held connection gives way, the refusal text
// and the HTTP status. No socket is opened. The helpers build the list from runs of equal entries,
// and the order of those runs matters, because the decision names the connection to replace by its
// index.
constexpr std::size_t kMax = WebsocketAdmission::kMaxConnections;
// The refusal texts in the table spell these limits out as 128 and 16 and do not follow the
// constants.
constexpr std::size_t kShare = WebsocketAdmission::kMaxPerAddress;

// make_address throws on a malformed literal, so a typo in the table cannot pass as some other
// address.
boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

// `count` connections from `address`, upgraded or still in their handshake.
std::vector<Held> from(const char* address, std::size_t count, bool in_handshake = false) {
  return std::vector<Held>(count, Held{ip(address), in_handshake});
}

// Appends and keeps the order, so an index into the sum counts through the first operand before
// the second.
std::vector<Held> operator+(std::vector<Held> first, const std::vector<Held>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct Case {
  const char* name;
  bool limit_per_address;
  std::vector<Held> held;
  const char* newcomer;
  bool admitted;
  // Index into held, or nullopt when nobody has to go.
  std::optional<std::size_t> replaces;
  const char* refusal = "";
  unsigned status = 0;
};

TEST(WebsocketAdmissionTest, PlacesGoToNewcomersAsTheRulesSay) {
  // In the third row 5 sessions, 2 handshakes and 121 more make 128, so the place at index 5, the
  // first handshake, is given up. At the per-address share no handshake gives way: 15 sessions and
  // 1 handshake make 16, and the newcomer gets 429 although the server is far from full. In the
  // last row 127 and 1 fill the server, so the answer is 503 even though that address holds only 1
  // of its 16.
  const std::vector<Case> cases = {
      {"a free place", false, from("127.0.0.1", kMax - 1), "127.0.0.1", true, std::nullopt},
      {"full of sessions", false, from("127.0.0.1", kMax), "127.0.0.1", false, std::nullopt,
       "128 connections are open", 503},
      {"full, the oldest handshake gives way", false,
       from("127.0.0.1", 5) + from("127.0.0.1", 2, true) + from("127.0.0.1", kMax - 7, true),
       "127.0.0.1", true, 5},
      {"without the share, one remote address may fill every place", false,
       from("192.0.2.7", kMax - 1), "192.0.2.7", true, std::nullopt},
      {"a remote address at its share", true, from("192.0.2.7", kShare), "192.0.2.7", false,
       std::nullopt, "it holds 16 connections already (at most 16 per address)", 429},
      {"a remote address at its share is refused while one of them is still in its upgrade", true,
       from("192.0.2.8", 1, true) + from("192.0.2.7", kShare - 1) + from("192.0.2.7", 1, true),
       "192.0.2.7", false, std::nullopt, "it holds 16 connections already (at most 16 per address)", 429},
      {"another address still gets in", true, from("192.0.2.7", kShare), "192.0.2.9", true,
       std::nullopt},
      {"loopback is not limited", true, from("127.0.0.1", kMax - 1), "127.0.0.1", true,
       std::nullopt},
      {"nor is ::1", true, from("::1", kMax - 1), "::1", true, std::nullopt},
      {"within its share, a full server still refuses", true,
       from("127.0.0.1", kMax - 1) + from("192.0.2.7", 1), "192.0.2.7", false, std::nullopt,
       "128 connections are open", 503},
  };
  for (const Case& c : cases) {
    const auto decision = WebsocketAdmission(c.limit_per_address).admit(c.held, ip(c.newcomer));
    EXPECT_EQ(decision.admit, c.admitted) << c.name;
    EXPECT_EQ(decision.replaces, c.replaces) << c.name;
    EXPECT_EQ(decision.refusal, c.refusal) << c.name;
    EXPECT_EQ(decision.status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace veltraxon::gateway
