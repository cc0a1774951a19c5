// The HTTP base that activation derives from the relay URL for the device registration.
#include <gtest/gtest.h>

#include "activation/pairing.h"

namespace veltraxon_desktop_lib::activation::pairing {
namespace {

TEST(RelayHttpBase, FollowsTheSchemeAndDropsTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://relay.example:8443", "https://relay.example:8443"},
      {"wss://relay.example///", "https://relay.example"},
      {"ws://relay.example/relay/", "http://relay.example/relay"},
      {"https://relay.example", "https://relay.example"},
      {"http://relay.example/", "http://relay.example"},
  };
  for (const auto& [url, base] : cases) {
    const auto result = relay_http_base(url);
    ASSERT_TRUE(result.ok()) << url;
    EXPECT_EQ(result.value(), base) << url;
  }
}

TEST(RelayHttpBase, RefusesOtherSchemesQuotingTheUrlAsGiven) {
  for (const char* url : {"WSS://relay.example", "ftp://relay.example/", "", "///", "relay.example", "ws://"}) {
    const auto result = relay_http_base(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error(),
              std::string("relay URL must start with ws://, wss://, http://, or https://, got \"") + url + "\"");
  }
}

TEST(RelayHttpBase, RefusesWhiteSpaceAndControlCharactersAnywhere) {
  for (const char* url : {" wss://relay.example", "wss://relay.example ", "wss://relay.exa mple", "wss://r\n/ws",
                          "wss://r\t", "wss://r/\x7f", "wss://r/\xC2\x85", "wss://r/\xC2\xA0", "wss://r/\xE2\x80\xA8",
                          "wss://r/\xE3\x80\x80"}) {
    const auto result = relay_http_base(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error(), "relay URL must not contain white space or control characters");
  }
  // A letter outside ASCII passes, so the check has to tell characters apart and cannot refuse
  // every byte above 0x7f.
  EXPECT_TRUE(relay_http_base("wss://r/caf\xC3\xA9").ok());
}

// Both URLs start with an accepted scheme, so only parsing can refuse them: the first has no host,
// the second never closes its bracket.
TEST(RegisterDevice, AUrlThatIsNoUrlFailsBeforeAnyRequest) {
  EXPECT_EQ(register_device("ws://:80").error(), "relay device registration failed: builder error");
  EXPECT_EQ(register_device("http://[::1").error(), "relay device registration failed: builder error");
}

}  // namespace
}  // namespace veltraxon_desktop_lib::activation::pairing
