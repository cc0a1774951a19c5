// The loopback bind rule with neutral texts, so each case shows which branch spoke and with what.
#include <gtest/gtest.h>

#include <string>

#include "bind_policy.h"
#include "log_capture.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;

constexpr BindRuleTexts kTexts{"lan {}:{}", "container {}:{}", "not a container: {}",
                               "forced: {} asked for {}"};

TEST(BindPolicy, HostsFlagsAndTheContainerProbe) {
  struct Case {
    const char* host;
    bool allow_lan_bind;
    bool container_bind;
    bool in_container;
    const char* bound;
    const char* warning;  // empty: nothing logged
    bool probe_called;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, false, "127.0.0.1", "", false},
      {"localhost", false, false, false, "localhost", "", false},
      {"::1", false, false, false, "::1", "", false},
      // Compared as text: other spellings of loopback are not the names the rule knows.
      {"LOCALHOST", false, false, false, "127.0.0.1", "forced: gw.yaml asked for LOCALHOST", false},
      {"127.0.0.2", false, false, false, "127.0.0.1", "forced: gw.yaml asked for 127.0.0.2", false},
      {"192.168.1.5", false, false, false, "127.0.0.1", "forced: gw.yaml asked for 192.168.1.5", false},
      {"192.168.1.5", true, false, false, "192.168.1.5", "lan 192.168.1.5:9000", false},
      {"0.0.0.0", true, true, true, "0.0.0.0", "lan 0.0.0.0:9000", false},
      {"0.0.0.0", false, true, true, "0.0.0.0", "container 0.0.0.0:9000", true},
      {"0.0.0.0", false, true, false, "127.0.0.1", "not a container: gw.yaml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.allow_lan_bind ? " allow" : "") +
                 (c.container_bind ? " container" : ""));
    LogCapture log;
    bool probed = false;
    const ContainerProbe probe = [&] {
      probed = true;
      return c.in_container;
    };
    const std::string bound =
        apply_bind_rule({c.host, 9000, c.allow_lan_bind, c.container_bind}, "gw.yaml", probe, kTexts);
    EXPECT_EQ(bound, c.bound);
    EXPECT_EQ(probed, c.probe_called);
    if (*c.warning == '\0') {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
      EXPECT_EQ(log.lines()[0].text, c.warning);
    }
  }
}

TEST(BindPolicy, AHostFromTheFileCannotForgeLogLines) {
  LogCapture log;
  apply_bind_rule({"evil\n[info] forged", 9000, false, false}, "gw.yaml", [] { return false; },
                  kTexts);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text.find('\n'), std::string::npos);
  EXPECT_NE(log.lines()[0].text.find("evil\\n[info] forged"), std::string::npos);
}

}  // namespace
}  // namespace veltraxon::gateway
