// The websocket section of gateway.yaml: value forms, broken files and the bind rule's texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "support/temp_dir.h"
#include "transport/websocket_settings.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;
using test_support::TempDir;

const ContainerProbe kNoContainer = [] { return false; };

// Defaults are reached in two ways that the rows keep apart: a section that is absent or empty
// falls back in silence, while a malformed value or document logs an error and discards the whole
// section.
TEST(WebsocketSettings, ValueFormsAndWhatFallsBackToTheDefaults) {
  struct Case {
    const char* file;
    const char* host;
    std::uint16_t port;
    bool parse_error;
  };
  // Ports follow YAML's integer forms: 010 is 8, and 0x2329 is 8192 + 768 + 32 + 9 = 9001. Both
  // ends of the range, 0 and 65535, are accepted, while 70000 and -1 are errors and are neither
  // clamped nor wrapped. An empty section is fine, but an empty port inside it is an error.
  const Case cases[] = {
      {"websocket:\n  host: localhost\n  port: 9001\n", "localhost", 9001, false},
      {"websocket:\n  port: 010\n", "127.0.0.1", 8, false},  // octal after a leading 0
      {"websocket:\n  port: 0x2329\n", "127.0.0.1", 9001, false},
      {"websocket:\n  port: 65535\n", "127.0.0.1", 65535, false},
      {"websocket:\n  port: 0\n", "127.0.0.1", 0, false},
      {"websocket:\n  allow_lan_bind: yes\n  host: 0.0.0.0\n", "0.0.0.0", 8765, false},
      {"transport: relay\nherald:\n  port: 1\n", "127.0.0.1", 8765, false},  // no section
      {"websocket:\n", "127.0.0.1", 8765, false},                            // empty section
      {"websocket: {}\n", "127.0.0.1", 8765, false},
      {"", "127.0.0.1", 8765, false},  // empty document
      {"websocket:\n  port: 08765\n", "127.0.0.1", 8765, true},  // 8 is no octal digit
      {"websocket:\n  port: 70000\n", "127.0.0.1", 8765, true},
      {"websocket:\n  port: -1\n", "127.0.0.1", 8765, true},
      {"websocket:\n  port: 80abc\n", "127.0.0.1", 8765, true},
      {"websocket:\n  port:\n", "127.0.0.1", 8765, true},
      {"websocket:\n  port: [1]\n", "127.0.0.1", 8765, true},
      {"websocket:\n  host: [a]\n", "127.0.0.1", 8765, true},
      {"websocket:\n  allow_lan_bind: maybe\n", "127.0.0.1", 8765, true},
      // A value read before the error does not survive it.
      {"websocket:\n  host: localhost\n  port: 9001\n  container_bind: 2\n", "127.0.0.1", 8765, true},
      {"websocket: 8765\n", "127.0.0.1", 8765, true},
      {"websocket: [host]\n", "127.0.0.1", 8765, true},
      {"just text\n", "127.0.0.1", 8765, true},
      {"- a\n- b\n", "127.0.0.1", 8765, true},
      {"websocket: {port: 9001\n", "127.0.0.1", 8765, true},  // not YAML
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.write("gateway.yaml", c.file);
    // A fresh capture for each row keeps the count below from including errors of earlier rows.
    LogCapture log;
    const auto settings = read_websocket_settings(path, kNoContainer);
    EXPECT_EQ(settings.host, c.host);
    EXPECT_EQ(settings.port, c.port);
    // An exact count also fails when one broken file is reported twice, or when a good row logs an
    // error.
    EXPECT_EQ(log.count(spdlog::level::err,
                        "failed to parse gateway config '" + path + "': "),
              c.parse_error ? 1u : 0u);
    if (c.parse_error) {
      EXPECT_TRUE(log.has(spdlog::level::err, "; binding to the safe default 127.0.0.1:8765"));
    }
  }
}

TEST(WebsocketSettings, AMissingFileIsLoggedAndGivesTheDefaults) {
  TempDir dir;
  const std::string path = (dir.path() / "gateway.yaml").string();
  LogCapture log;
  const auto settings = read_websocket_settings(path, kNoContainer);
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 8765);
  EXPECT_TRUE(log.has(spdlog::level::info, "gateway config '" + path +
                                               "' not found; binding to the safe default "
                                               "127.0.0.1:8765"));
}

TEST(WebsocketSettings, AFileThatCannotBeReadIsAParseErrorNotAMissingFile) {
  TempDir dir;
  const auto path = dir.path() / "gateway.yaml";
  // A directory under the file's name exists but cannot be read as a file, and unlike a permission
  // bit this also holds when the tests run as root.
  std::filesystem::create_directories(path);
  LogCapture log;
  const auto settings = read_websocket_settings(path.string(), kNoContainer);
  EXPECT_EQ(settings.port, 8765);
  EXPECT_TRUE(log.has(spdlog::level::err, "': Is a directory; binding to the safe default"));
}

TEST(WebsocketSettings, TheBindRuleSpeaksOfTheWebsocketKeys) {
  TempDir dir;
  const std::string path =
      dir.write("gateway.yaml", "websocket:\n  host: 10.1.2.3\n  container_bind: true\n");
  {
    // The block ends this capture before the next one starts, so each warning is matched against
    // its own read.
    LogCapture log;
    EXPECT_EQ(read_websocket_settings(path, kNoContainer).host, "127.0.0.1");
    EXPECT_TRUE(log.has(spdlog::level::warn, "gateway config '" + path +
                                                 "' sets websocket.container_bind: true, but this "
                                                 "process is not running inside a container"));
  }
  {
    LogCapture log;
    // Keeping the host still produces a warning. The port in its text is the default 8765, as the
    // file sets none.
    EXPECT_EQ(read_websocket_settings(path, [] { return true; }).host, "10.1.2.3");
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "gateway is binding to 10.1.2.3:8765 because websocket.container_bind is "
                        "set and this process detected it is running inside a container."));
  }
  // With neither key set the host is forced back as well, but the warning names allow_lan_bind,
  // the key that would permit it.
  const std::string lan = dir.write("lan.yaml", "websocket:\n  host: 10.1.2.3\n");
  LogCapture log;
  EXPECT_EQ(read_websocket_settings(lan, kNoContainer).host, "127.0.0.1");
  EXPECT_TRUE(log.has(spdlog::level::warn, "gateway config '" + lan +
                                               "' requests websocket.host='10.1.2.3', but "
                                               "websocket.allow_lan_bind is off; forcing 127.0.0.1 "
                                               "instead."));
}

// Each remote address gets a share of the connections only where allow_lan_bind let other machines
// in; a container's runtime forwards its clients, often all from one address of its own.
TEST(WebsocketSettings, RemoteAddressesAreLimitedOnlyOnALanBind) {
  struct Case {
    const char* file;
    bool in_container;
    bool limited;
  };
  // With both keys set inside a container, allow_lan_bind decides and the limit applies. The last
  // row shows that the key alone is not enough: ::1 is loopback, so no other machine can connect
  // and nothing is limited.
  const Case cases[] = {
      {"websocket:\n  host: 0.0.0.0\n  allow_lan_bind: true\n", false, true},
      {"websocket:\n  host: 0.0.0.0\n  allow_lan_bind: true\n  container_bind: true\n", true, true},
      {"websocket:\n  host: 0.0.0.0\n  container_bind: true\n", true, false},
      {"websocket:\n  host: 0.0.0.0\n", false, false},  // forced to 127.0.0.1
      {"websocket:\n  host: ::1\n  allow_lan_bind: true\n", false, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.write("gateway.yaml", c.file);
    LogCapture log;
    // Copied out of the row so that the probe captures a plain bool by value.
    const bool in_container = c.in_container;
    EXPECT_EQ(read_websocket_settings(path, [in_container] { return in_container; })
                  .limit_per_address,
              c.limited);
  }
}

}  // namespace
}  // namespace veltraxon::gateway
