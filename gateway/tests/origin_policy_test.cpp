/*
 * Checks is_local_origin against a table of Origin header values, each paired with the verdict it
 * must give. The accepted hosts are localhost in either letter case, 127.x.x.x addresses and the
 * IPv6 loopback in short or long form, under more than one scheme.
 */
#include <gtest/gtest.h>

#include "origin_policy.h"

namespace veltraxon::gateway {
namespace {

TEST(OriginPolicy, OnlyPagesServedFromThisMachineAreLocal) {
  const struct {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://LocalHost:443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://[::1]:3000", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"tauri://localhost", true},
      {"https://example.com", false},
      {"http://localhost.example.com", false},
      {"http://example.com:80@localhost", false},  // never a real origin; refused all the same
      {"http://localhost@example.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::1", false},
      {"http://localhost:port", false},
      {"null", false},
      {"", false},
      {"localhost", false},
      {"://localhost", false},
      {"file://", false},
  };
  // A name must match whole, so localhost.example.com is refused, and a port must be a number.
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_origin(c.origin), c.local) << c.origin;
  }
}

}  // namespace
}  // namespace veltraxon::gateway
