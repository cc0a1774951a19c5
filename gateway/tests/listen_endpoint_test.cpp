/*
 * Checks how resolve_listen_endpoint turns host text and a port into an endpoint, and how it
 * reports failure.
 */
#include "listen_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace veltraxon::gateway {
namespace {

TEST(ListenEndpoint, NumericHostsAndLocalhostResolveWithoutChangingThePort) {
  struct Case {
    std::string host;
    std::string address;
  };
  // IPv6 is accepted with or without brackets, and localhost must give the IPv4 address.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},         {"[::1]", "::1"},
      {"0.0.0.0", "0.0.0.0"},     {"localhost", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    boost::system::error_code error;
    const auto endpoint = resolve_listen_endpoint(c.host, 5023, error);
    ASSERT_FALSE(error) << c.host << ": " << error.message();
    EXPECT_EQ(endpoint.address().to_string(), c.address) << c.host;
    EXPECT_EQ(endpoint.port(), 5023) << c.host;
  }
}

TEST(ListenEndpoint, AnUnresolvableNameIsAnError) {
  boost::system::error_code error;
  // The .invalid domain is reserved and never resolves, so the outcome does not depend on the
  // network.
  resolve_listen_endpoint("no-such-host.invalid", 80, error);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace veltraxon::gateway
