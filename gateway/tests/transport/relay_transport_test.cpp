// The relay transport's start without a relay to talk to: the credentials check, the device key
// file, the home directory, a first connection that fails and is retried, and what it does while
// no peer is ready. The road with a relay and a peer is tested end to end (tests/e2e).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <strelix/error.h>

#include "log_capture.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;
using test_support::TempDir;
using test_rig::wait_for;

// Nothing listens on port 1: every connection is refused at once.
constexpr const char* kDeadRelay = "ws://127.0.0.1:1/ws";

// HOME for the test's lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) {
    if (const char* previous = std::getenv("HOME")) {
      previous_ = previous;
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(RelayTransport, MissingCredentialsRefuseToStartBeforeTheKeyIsTouched) {
  TempDir dir;
  const std::string key = (dir.path() / "device.key").string();
  for (const RelayCredentials& credentials :
       {RelayCredentials{"", key, "token"}, RelayCredentials{"dev", key, ""}, RelayCredentials{}}) {
    LogCapture log;
    RelayTransport transport(kDeadRelay, credentials);
    transport.start();
    EXPECT_FALSE(transport.is_running());
    EXPECT_EQ(log.count(spdlog::level::err,
                        "relay transport requires device_id and device_token (obtained via strelix's "
                        "'POST /api/v1/devices' or the 'strelix pair <name>' CLI, see "
                        "gateway/docs/relay-transport.md); not starting"),
              1U);
    EXPECT_FALSE(std::filesystem::exists(key));
  }
}

// What no retry can mend leaves start with a clear text, and nothing is retried.
TEST(RelayTransport, FilesThatCannotBeUsedLeaveStartWithoutARetry) {
  TempDir dir;
  const std::string credentials_dir = (dir.path() / "creds-dir").string();
  std::filesystem::create_directory(credentials_dir);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<RelayTransport>()> make;
    std::string error;
  };
  const Case cases[] = {
      {"key that is not base64",
       [&] {
         return std::make_unique<RelayTransport>(
             kDeadRelay, RelayCredentials{"dev", dir.write("broken.key", "not a key\n"), "token"});
       },
       "key must be 32 bytes of base64"},
      {"all-zero key",
       [&] {
         return std::make_unique<RelayTransport>(
             kDeadRelay,
             RelayCredentials{"dev", dir.write("zero.key", std::string(43, 'A') + "=\n"), "token"});
       },
       "device key file '" + (dir.path() / "zero.key").string() +
           "' holds an all-zero key, which is no valid key"},
      {"credentials file that is a directory",
       [&] { return RelayTransport::from_config(kDeadRelay, credentials_dir); },
       "failed to parse relay credentials '" + credentials_dir + "': Is a directory"},
      {"credentials file that is not YAML",
       [&] {
         return RelayTransport::from_config(kDeadRelay,
                                            dir.write("creds.yaml", "device_id: [dev\ndevice_token: t\n"));
       },
       "failed to parse relay credentials '" + (dir.path() / "creds.yaml").string() + "': "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto transport = c.make();
    try {
      transport->start();
      ADD_FAILURE() << c.name << ": start did not throw";
    } catch (const std::exception& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.error)) << c.name << ": " << error.what();
    }
    EXPECT_FALSE(transport->is_running()) << c.name;
    transport.reset();
    EXPECT_FALSE(log.has(spdlog::level::info, "retrying")) << c.name;
    EXPECT_FALSE(log.has(spdlog::level::err, "failed to connect")) << c.name;
  }
}

TEST(RelayTransport, AFailedFirstConnectionIsRetriedUntilStopped) {
  TempDir dir;
  const ScopedHome home(dir.path());
  LogCapture log;
  RelayTransport transport(kDeadRelay, RelayCredentials{"dev", "", "s3cret-token"});
  transport.start();
  EXPECT_FALSE(transport.is_running());
  // The default key file, below HOME.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".strelix" / "device.key"));
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "relay transport failed to connect to ws://127.0.0.1:1/ws: strelix: connection error: "
                      "cannot connect to 127.0.0.1:1: Connection refused"));
  EXPECT_TRUE(wait_for(
      [&] { return log.has(spdlog::level::info, "relay transport retrying the connection to ws://127.0.0.1:1/ws in 1 s"); }));
  // The first retry after a second, then twice as long.
  EXPECT_TRUE(wait_for([&] { return log.count(spdlog::level::err, "relay transport failed to connect to") >= 2; }));
  EXPECT_TRUE(wait_for([&] { return log.has(spdlog::level::info, "retrying the connection to ws://127.0.0.1:1/ws in 2 s"); }));

  transport.stop();
  EXPECT_TRUE(log.has(spdlog::level::info, "relay transport stopped"));
  const std::size_t attempts = log.count(spdlog::level::err, "relay transport failed to connect to");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("s3cret-token"), std::string::npos) << line.text;
  }
  transport.start();  // may start again, and stop again
  transport.stop();
  EXPECT_GE(log.count(spdlog::level::err, "relay transport failed to connect to"), attempts + 1);
}

TEST(RelayTransport, WithoutAClientOrPeerNothingIsSentAndPairingIsRefused) {
  RelayTransport transport(kDeadRelay, RelayCredentials{"dev", "", "token"});
  const Transport::Frame frame{1, 2, 3};
  transport.send(1, frame);
  transport.broadcast(frame);
  transport.disconnect(1);
  EXPECT_EQ(transport.role(7), Transport::ClientRole::Operator);
  for (const auto& pair : {std::function<void()>([&] { transport.request_pair_code(); }),
                           std::function<void()>([&] { transport.accept_pair("123456"); })}) {
    try {
      pair();
      ADD_FAILURE() << "no error";
    } catch (const strelix::Error& error) {
      EXPECT_EQ(error.code(), strelix::ErrorCode::kClosed);
      EXPECT_STREQ(error.what(), "relay transport not started");
    }
  }
  transport.stop();  // never started: nothing to do
}

}  // namespace
}  // namespace veltraxon::gateway
