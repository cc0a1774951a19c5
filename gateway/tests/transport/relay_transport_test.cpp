// The relay transport's start without a relay to talk to: the credentials check, the device key
// file, the home directory, a first connection that fails and is retried, and what it does while
// no peer is ready; and its stop against a relay that stalls. The road with a relay and a peer is
// tested end to end (tests/e2e).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <strelix/error.h>

#include "boost_quiet/beast.h"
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

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A relay that takes each connection only as far as its script says and then stalls it, holding
// it open until the relay goes. Connections beyond the script are refused.
class StallingRelay {
 public:
  enum class Step {
    kRefuse,          // accepted and closed at once
    kTcp,             // accepted; nothing is said
    kUpgrade,         // upgraded to a websocket; nothing is said or read
    kWelcome,         // welcomed; nothing is read, not even a close
    kWelcomeAndDrop,  // welcomed, then closed
  };

  explicit StallingRelay(std::vector<Step> script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~StallingRelay() {
    io_.stop();
    thread_.join();
  }
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  std::string url(const std::string& scheme = "ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }
  // Connections that have reached their step.
  std::size_t reached() const { return reached_.load(); }

 private:
  asio::awaitable<void> serve() {
    for (std::size_t i = 0;; ++i) {
      boost::system::error_code error;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        co_return;
      }
      const Step step = i < script_.size() ? script_[i] : Step::kRefuse;
      if (step == Step::kRefuse || step == Step::kTcp) {
        if (step == Step::kTcp) {
          held_sockets_.push_back(std::move(socket));
        }
        ++reached_;
        continue;
      }
      auto stream = std::make_shared<ws::stream<tcp::socket>>(std::move(socket));
      co_await stream->async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (!error && step != Step::kUpgrade) {
        const std::string welcome = R"({"type":"welcome","protocol_version":1,"peers":[]})";
        stream->text(true);
        co_await stream->async_write(asio::buffer(welcome), asio::redirect_error(asio::use_awaitable, error));
      }
      if (!error && step == Step::kWelcomeAndDrop) {
        co_await stream->async_close(ws::close_code::going_away, asio::redirect_error(asio::use_awaitable, error));
      }
      held_streams_.push_back(stream);
      ++reached_;
    }
  }

  const std::vector<Step> script_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<tcp::socket> held_sockets_;
  std::vector<std::shared_ptr<ws::stream<tcp::socket>>> held_streams_;
  std::atomic<std::size_t> reached_{0};
  std::jthread thread_;
};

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

// Whatever the relay connection is doing when stop comes, stop cuts it short: a retried first
// connection in any of its steps, an open connection whose relay answers nothing (not even the
// close), a reconnection that awaits its welcome.
TEST(RelayTransport, StopEndsWithinTwoSecondsWhateverTheConnectionIsDoing) {
  using Step = StallingRelay::Step;
  struct Case {
    const char* name;
    std::vector<Step> script;
    const char* scheme;
    bool connected;  // after start
  };
  const Case cases[] = {
      {"a retry in its TLS handshake", {Step::kRefuse, Step::kTcp}, "wss", false},
      {"a retry in its upgrade", {Step::kRefuse, Step::kTcp}, "ws", false},
      {"a retry awaiting its welcome", {Step::kRefuse, Step::kUpgrade}, "ws", false},
      {"connected, with a relay deaf to the close", {Step::kWelcome}, "ws", true},
      {"a reconnection awaiting its welcome", {Step::kWelcomeAndDrop, Step::kUpgrade}, "ws", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const ScopedHome home(dir.path());
    StallingRelay relay(c.script);
    RelayTransport transport(relay.url(c.scheme), RelayCredentials{"dev", "", "token"});
    transport.start();
    EXPECT_EQ(transport.is_running(), c.connected) << c.name;
    ASSERT_TRUE(wait_for([&] { return relay.reached() >= c.script.size(); })) << c.name;
    const auto stopping = std::chrono::steady_clock::now();
    transport.stop();
    const auto took = std::chrono::steady_clock::now() - stopping;
    EXPECT_LT(took, 2s) << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
}

TEST(RelayTransport, WithoutAClientOrPeerNothingIsSentAndPairingIsRefused) {
  RelayTransport transport(kDeadRelay, RelayCredentials{"dev", "", "token"});
  const Transport::Frame frame{1, 2, 3};
  transport.send(1, frame);
  transport.broadcast(frame);
  transport.disconnect(1);
  EXPECT_FALSE(transport.has_clients());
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
