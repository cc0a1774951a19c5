// How the client's options become the connection's settings: the relay URL,
// the reconnection waits and the ping interval.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strelix/relay_socket.h"
#include "strelix/websocket_url.h"

namespace strelix {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Each row gives the three options and the settings they must become. A zero or negative max_wait
// falls back to 60000 ms. A zero min_wait means the default of 1000 ms, while a negative one turns
// reconnection off, so the 7s beside -1s is ignored. In the last row the ping 4294967296 + 5 keeps
// only 5, and 4294968 s * 1000 = 4294968000 wraps past 4294967296 to 704 ms.
TEST(SocketSettings, FollowTheOptions) {
  struct Case {
    seconds ping, min_wait, max_wait;
    std::int32_t ping_out;
    bool reconnect;
    std::uint32_t min_ms, max_ms;
  } cases[] = {
      {30s, 1s, 60s, 30, true, 1000, 60000},
      {30s, 0s, 0s, 30, true, 1000, 60000},
      {30s, 3s, -5s, 30, true, 3000, 60000},
      {0s, -1s, 7s, 0, false, 1000, 60000},  // no reconnection: the waits stay at their defaults
      {seconds(4294967296LL + 5), seconds(4294968), 2s, 5, true, 704, 2000},  // low 32 bits, 32-bit products
  };
  for (const Case& c : cases) {
    Options options;
    options.ping_interval = c.ping;
    options.reconnect_min_wait = c.min_wait;
    options.reconnect_max_wait = c.max_wait;
    const SocketSettings settings = SocketSettingsFor("ws://relay/ws?x", options);
    EXPECT_EQ(settings.url, "ws://relay/ws?x");
    EXPECT_EQ(settings.handshake_timeout, 10s);
    EXPECT_EQ(settings.ping_interval_seconds, c.ping_out) << c.ping.count();
    EXPECT_EQ(settings.automatic_reconnection, c.reconnect) << c.min_wait.count();
    EXPECT_EQ(settings.min_wait_ms, c.min_ms) << c.min_wait.count();
    EXPECT_EQ(settings.max_wait_ms, c.max_ms) << c.max_wait.count();
  }
}

// The rows cover what the parser fills in or keeps: port 80 or 443 by scheme, a "/" when the path
// is missing, even before a query, and the host's letter case. An IPv6 host loses its brackets in
// host but keeps them in host_header, and the fragment is dropped.
TEST(WebsocketUrl, SplitsSchemeHostPortAndTarget) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, host_header, target;
  } cases[] = {
      {"ws://relay.example/ws?device_id=a&token=b", false, "relay.example", "80", "relay.example",
       "/ws?device_id=a&token=b"},
      {"wss://relay.example:8443/ws", true, "relay.example", "8443", "relay.example:8443", "/ws"},
      {"WSS://Relay.Example", true, "Relay.Example", "443", "Relay.Example", "/"},
      {"ws://127.0.0.1:9000?device_id=a", false, "127.0.0.1", "9000", "127.0.0.1:9000", "/?device_id=a"},
      {"ws://[::1]:9000/ws#frag", false, "::1", "9000", "[::1]:9000", "/ws"},
  };
  for (const Case& c : cases) {
    const std::optional<WebsocketUrl> url = ParseWebsocketUrl(c.url);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->secure, c.secure) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  // Port 0 and 65536 lie just outside the accepted range of 1 to 65535.
  for (const std::string bad : {"http://relay/ws", "relay/ws", "ws://", "ws://:80/", "ws://host:0/", "ws://host:65536",
                                "ws://host:8x/", "ws://user@host/", "ws://[::1/", "ws://[::1]x/"}) {
    EXPECT_FALSE(ParseWebsocketUrl(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace strelix
