// What start-up takes from gateway.yaml to choose its transport.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "app/startup_settings.h"
#include "support/temp_dir.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;
using test_support::TempDir;

TEST(StartupSettings, KeysDefaultsAndParseErrors) {
  struct Case {
    const char* file;
    const char* transport;
    const char* url;
    const char* credentials;
    bool parse_error;
  };
  const char* const kDefaultCredentials = "gateway/config/relay_credentials.yaml";
  const Case cases[] = {
      {"transport: relay\nrelay:\n  url: wss://r.example/ws\n  credentials_path: /etc/creds.yaml\n",
       "relay", "wss://r.example/ws", "/etc/creds.yaml", false},
      {"transport: relay\n", "relay", "", kDefaultCredentials, false},
      {"transport: Relay\n", "Relay", "", kDefaultCredentials, false},
      {"transport:\n", "null", "", kDefaultCredentials, false},  // a key without a value
      {"relay:\n  url: wss://r.example/ws\n", "websocket", "wss://r.example/ws", kDefaultCredentials,
       false},
      {"relay:\n", "websocket", "", kDefaultCredentials, false},
      {"websocket:\n  port: 70000\n", "websocket", "", kDefaultCredentials, false},  // not ours
      {"", "websocket", "", kDefaultCredentials, false},
      // Every setting returns to its default, also those read before the error.
      {"transport: relay\nrelay:\n  url: wss://r.example/ws\n  credentials_path: [a, b]\n",
       "websocket", "", kDefaultCredentials, true},
      {"transport: relay\nrelay: wss://r.example/ws\n", "websocket", "", kDefaultCredentials, true},
      {"transport: [relay]\n", "websocket", "", kDefaultCredentials, true},
      {"transport: relay\nrelay: {url: x\n", "websocket", "", kDefaultCredentials, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.write("gateway.yaml", c.file);
    LogCapture log;
    const auto settings = read_startup_settings(path);
    EXPECT_EQ(settings.transport, c.transport);
    EXPECT_EQ(settings.relay_url, c.url);
    EXPECT_EQ(settings.credentials_path, c.credentials);
    if (c.parse_error) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
      EXPECT_TRUE(log.lines()[0].text.starts_with("failed to parse gateway config '" + path + "': "));
      EXPECT_TRUE(log.lines()[0].text.ends_with("; defaulting to websocket transport"));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(StartupSettings, AMissingFileIsSilent) {
  TempDir dir;
  LogCapture log;
  const auto settings = read_startup_settings((dir.path() / "gateway.yaml").string());
  EXPECT_EQ(settings.transport, "websocket");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace veltraxon::gateway
