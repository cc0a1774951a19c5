// The relay connection URL and the binary envelopes (internal to the library).
#include <gtest/gtest.h>

#include <string>

#include "strelix/relay_url.h"
#include "strelix/session.h"

namespace strelix {
namespace {

TEST(ConnectionUrl, Cases) {
  struct Case {
    std::string url, device_id, token, expected;
  };
  // The explicit length 5 keeps the NUL byte inside the device id; a plain literal would stop at
  // b.
  const Case cases[] = {
      {"https://relay.example/ws", "my device", "a/b", "wss://relay.example/ws?device_id=my%20device&token=a%2Fb"},
      {"http://relay.example/ws", "d", "t", "ws://relay.example/ws?device_id=d&token=t"},
      {"wss://relay.example/ws?v=2", "d", "t", "wss://relay.example/ws?v=2&device_id=d&token=t"},
      {"HTTP://relay.example", "d", "t", "HTTP://relay.example?device_id=d&token=t"},
      {"ftp://relay.example", "d", "t", "ftp://relay.example?device_id=d&token=t"},
      {"", "", "", "?device_id=&token="},
      {"ws://r", std::string("a\nb\0c", 5), "+=%&~._-Zz09", "ws://r?device_id=a%0Ab%00c&token=%2B%3D%25%26~._-Zz09"},
      {"ws://r", "caf\xc3\xa9", "\x7f", "ws://r?device_id=caf%C3%A9&token=%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(BuildConnectionUrl(c.url, c.device_id, c.token), c.expected);
  }
  EXPECT_EQ(PercentEncode("\t "), "%09%20");
}

TEST(Envelope, EncodeAndDecode) {
  using noise::Bytes;
  EXPECT_EQ(noise::EncodeEnvelope(noise::kHandshakeEnvelope, {}), Bytes{1});
  EXPECT_EQ(noise::EncodeEnvelope(noise::kTransportEnvelope, {9, 8}), (Bytes{2, 9, 8}));
  // The type byte alone is a whole envelope with an empty body.
  EXPECT_EQ(noise::DecodeEnvelope({2}), std::make_pair(std::uint8_t{2}, Bytes{}));
  // Decoding does not judge the type: 7 comes back as it is, for the caller to refuse.
  EXPECT_EQ(noise::DecodeEnvelope({7, 1, 2}), std::make_pair(std::uint8_t{7}, Bytes{1, 2}));
  EXPECT_FALSE(noise::DecodeEnvelope({}).has_value());
}

}  // namespace
}  // namespace strelix
