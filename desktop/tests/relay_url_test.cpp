// The relay URL as the client connects to it, and the device's query.
#include <gtest/gtest.h>

#include "relay/client.h"
#include "relay/url.h"

namespace veltraxon_desktop_lib::strelix {
namespace {

TEST(NormaliseUrl, ParsesAsBrowsersDoAndMapsHttpSchemes) {
  // Each row pins one parsing rule. http and https become ws and wss, the scheme's default port is
  // dropped (443 for wss, 80 for ws), and a backslash counts as a slash. Outer spaces and inner
  // tabs vanish, but a space inside the path becomes %20. In 127.1 the last part fills the
  // remaining bytes, giving 127.0.0.1.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://relay.example/ws", "ws://relay.example/ws"},
      {"wss://Relay.Example:443/ws", "wss://relay.example/ws"},
      {"https://relay.example:8443/ws", "wss://relay.example:8443/ws"},
      {"HTTP://relay.example:80", "ws://relay.example/"},
      {"http://relay.example/a/./b/../ws?x=1#f", "ws://relay.example/a/ws?x=1#f"},
      {"ws://relay.example\\ws", "ws://relay.example/ws"},
      {"  ws://relay.example/w\ts \n", "ws://relay.example/ws"},
      {"ws://[::1]:9000/ws", "ws://[::1]:9000/ws"},
      {"ws://[0:0:0:0:0:0:0:1]/ws", "ws://[::1]/ws"},
      {"ws://127.1:9/ws", "ws://127.0.0.1:9/ws"},
      {"ws://0x7f.0.0.1/ws", "ws://127.0.0.1/ws"},
      {"ws://relay.example/a b", "ws://relay.example/a%20b"},
      {"ws://relay.example/%41", "ws://relay.example/%41"},
      {"ws:relay.example", "ws://relay.example/"},
  };
  for (const auto& [text, expected] : cases) {
    const auto normalised = client::normalise_url(text);
    // ASSERT ends the test at a failed row, so value() is read only from a successful result.
    ASSERT_TRUE(normalised.ok()) << text << ": " << normalised.error().text();
    EXPECT_EQ(normalised.value(), expected) << text;
  }
}

TEST(NormaliseUrl, RefusesWhatIsNoRelayUrl) {
  // 99999 is above the largest port, 65535. 256 does not fit an IPv4 byte, and such a host is
  // refused instead of being taken for a name.
  const std::pair<const char*, const char*> cases[] = {
      {"relay.example/ws", "connection error: relative URL without a base"},
      {"", "connection error: relative URL without a base"},
      {"/ws", "connection error: relative URL without a base"},
      {"ftp://relay.example/", "connection error: unsupported scheme: ftp"},
      {"mailto:x@y", "connection error: unsupported scheme: mailto"},
      {"ws://", "connection error: empty host"},
      {"ws://relay.example:99999/", "connection error: invalid port number"},
      {"ws://relay.example:9x/", "connection error: invalid port number"},
      {"ws://[::1/", "connection error: invalid IPv6 address"},
      {"ws://1.2.3.256/", "connection error: invalid IPv4 address"},
      {"ws://re lay/", "connection error: invalid domain character"},
  };
  for (const auto& [text, expected] : cases) {
    const auto normalised = client::normalise_url(text);
    ASSERT_FALSE(normalised.ok()) << text;
    EXPECT_EQ(normalised.error().text(), expected) << text;
  }
}

TEST(DeviceQuery, FormEncodedAndAppendedOnce) {
  auto url = std::get<Url>(Url::parse("wss://relay.example/ws"));
  url.append_query_pair("device_id", "dev 1");
  // A space is written as +, so a real + has to become %2B to stay distinct. The tilde is escaped,
  // while * - . and _ are not, and é is escaped as its two UTF-8 bytes.
  url.append_query_pair("token", "a+b/c=d*e~f-g._\xc3\xa9");
  EXPECT_EQ(url.request_target(), "/ws?device_id=dev+1&token=a%2Bb%2Fc%3Dd*e%7Ef-g._%C3%A9");
  EXPECT_EQ(url.host_and_port(), "relay.example");

  // The pair goes after the existing query and before the fragment. The request target leaves the
  // fragment out, but serialize() keeps it.
  auto with_query = std::get<Url>(Url::parse("ws://h:81/ws?v=1#frag"));
  with_query.append_query_pair("device_id", "d");
  EXPECT_EQ(with_query.request_target(), "/ws?v=1&device_id=d");
  EXPECT_EQ(with_query.serialize(), "ws://h:81/ws?v=1&device_id=d#frag");

  // A bare ? is an empty query, so the first pair must not be preceded by &.
  auto empty_query = std::get<Url>(Url::parse("ws://h/ws?"));
  empty_query.append_query_pair("device_id", "d");
  EXPECT_EQ(empty_query.request_target(), "/ws?device_id=d");
}

}  // namespace
}  // namespace veltraxon_desktop_lib::strelix
