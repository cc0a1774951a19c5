#include "herald/gt06_tcp_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "fake_ward_dispatcher.h"
#include "gt06_frames.h"
#include "log_capture.h"
#include "loopback_connect.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::Bytes;
using test_rig::FakeTransport;
using test_rig::FakeWardDispatcher;
using test_rig::gt06_frame;
using test_rig::gt06_heartbeat;
using test_rig::gt06_location;
using test_rig::gt06_login;
using test_rig::LogCapture;
using test_rig::wait_for;

// A tracker on a plain POSIX socket, from 127.0.0.1 or another address of 127/8.
class Tracker {
 public:
  explicit Tracker(std::uint16_t port, const char* from = nullptr)
      : fd_(test_rig::connect_loopback(port, from)), connected_(fd_ >= 0) {}
  ~Tracker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  bool connected() const { return connected_; }

  void send(const Bytes& bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads exactly n bytes, or fewer if the time-out passes or the gateway closes.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      std::uint8_t buffer[512];
      const ssize_t count = ::recv(fd_, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
      if (count <= 0) {
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + count);
    }
    return bytes;
  }

  // True when the gateway closes the connection within the time-out.
  bool closed_by_peer(std::chrono::milliseconds timeout = 10s) const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
      return false;
    }
    std::uint8_t byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

const Bytes kLoginAck = Gt06Parser::build_ack(Gt06Parser::PacketType::Login, 1);

class Gt06TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(Gt06Limits limits) {
    server = std::make_unique<Gt06TcpServer>(herald, "127.0.0.1", 0, limits);
    server->start();
    ASSERT_TRUE(server->is_listening());
  }

  std::vector<FakeTransport::Sent> states() const {
    std::vector<FakeTransport::Sent> out;
    for (const auto& entry : transport.sent()) {
      if (entry.envelope.has_ward_state()) {
        out.push_back(entry);
      }
    }
    return out;
  }

  LogCapture log;
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  std::unique_ptr<Gt06TcpServer> server;
};

TEST_F(Gt06TcpServerTest, LoginIsAcknowledgedAndLocationsBecomeWardStates) {
  Tracker tracker(server->port());
  ASSERT_TRUE(tracker.connected());
  tracker.send(gt06_login("123456789012345", 1));
  EXPECT_EQ(tracker.read(10), Bytes({0x78, 0x78, 0x05, 0x01, 0x00, 0x01, 0xD9, 0xDC, 0x0D, 0x0A}));

  tracker.send(gt06_location(40582974, 205016864, 0x1400, 2));
  ASSERT_TRUE(wait_for([&] { return transport.sent().size() == 2; }));
  const auto sent = transport.sent();
  ASSERT_TRUE(sent[0].envelope.has_ward_info());
  EXPECT_EQ(sent[0].envelope.ward_info().ward_id(), "123456789012345");
  EXPECT_EQ(sent[0].envelope.ward_info().ward_class(), veltraxon::v1::WARD_CLASS_GENERIC_TRACKER);
  const auto& state = sent[1].envelope.ward_state();
  EXPECT_EQ(state.ward_id(), "123456789012345");
  EXPECT_EQ(state.timestamp_ms(), 1710074096000ULL);
  EXPECT_NEAR(state.position().latitude_deg(), 22.5460967, 1e-6);
  EXPECT_NEAR(state.position().longitude_deg(), 113.8982578, 1e-6);
  EXPECT_EQ(state.position().altitude_msl_m(), 0.0F);
  ASSERT_TRUE(state.has_gps());
  EXPECT_EQ(state.gps().num_satellites(), 9U);
  EXPECT_TRUE(state.health_ok());
  EXPECT_FALSE(state.has_battery() || state.has_velocity());

  // Locations are not acknowledged; the connection stays open.
  EXPECT_TRUE(tracker.read(1, 100ms).empty());
  EXPECT_TRUE(log.has(spdlog::level::info, "identified as IMEI 123456789012345"));
}

TEST_F(Gt06TcpServerTest, LocationsBeforeLoginAreDroppedWithAWarningAndNoAck) {
  Tracker tracker(server->port());
  for (std::uint16_t serial = 1; serial <= 3; ++serial) {
    tracker.send(gt06_location(40582974, 205016864, 0x0000, serial));
  }
  tracker.send(gt06_heartbeat(4));  // acknowledged even before a login
  EXPECT_EQ(tracker.read(10), Gt06Parser::build_ack(Gt06Parser::PacketType::Heartbeat, 4));
  EXPECT_EQ(log.count(spdlog::level::warn, "sent a location before logging in, dropping"), 3U);
  EXPECT_TRUE(transport.sent().empty());

  tracker.send(gt06_login("355123456789012", 5));
  EXPECT_EQ(tracker.read(10).size(), 10U);
  tracker.send(gt06_location(40582974, 205016864, 0x0000, 6));
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; }));
  EXPECT_FALSE(states()[0].envelope.ward_state().health_ok());
  EXPECT_LT(states()[0].envelope.ward_state().position().latitude_deg(), 0.0);
}

TEST_F(Gt06TcpServerTest, JoinedAndSplitFramesAreHandledInOrder) {
  Tracker tracker(server->port());
  // Two logins and a heartbeat in one send: three acks in order; fixes carry the second IMEI.
  Bytes joined = gt06_login("111111111111111", 0x0101);
  const Bytes second = gt06_login("222222222222222", 0x0202);
  const Bytes heartbeat = gt06_heartbeat(0x0303);
  joined.insert(joined.end(), second.begin(), second.end());
  joined.insert(joined.end(), heartbeat.begin(), heartbeat.end());
  tracker.send(joined);
  Bytes expected = Gt06Parser::build_ack(Gt06Parser::PacketType::Login, 0x0101);
  for (const auto& ack : {Gt06Parser::build_ack(Gt06Parser::PacketType::Login, 0x0202),
                          Gt06Parser::build_ack(Gt06Parser::PacketType::Heartbeat, 0x0303)}) {
    expected.insert(expected.end(), ack.begin(), ack.end());
  }
  EXPECT_EQ(tracker.read(30), expected);

  // A location one byte at a time is handled when its last byte arrives.
  const Bytes location = gt06_location(1000, 2000, 0x1400, 7);
  for (const auto byte : location) {
    tracker.send({byte});
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; }));
  EXPECT_EQ(states()[0].envelope.ward_state().ward_id(), "222222222222222");
}

TEST_F(Gt06TcpServerTest, InvalidFramesDisconnectButShortGarbageWaits) {
  Tracker waiting(server->port());
  waiting.send(Bytes(9, 0x55));
  EXPECT_FALSE(waiting.closed_by_peer(200ms));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_crc = gt06_login("123456789012345", 1);
  bad_crc[bad_crc.size() - 3] ^= 0x40;
  const Case cases[] = {
      {"ten bytes of garbage", Bytes(10, 0x55)},
      {"bad CRC", bad_crc},
      {"two-byte length framing", {0x79, 0x79, 0x00, 0x05, 0x23, 0x00, 0x01, 0x00, 0x00, 0x0D, 0x0A}},
      {"short login", gt06_frame(0x01, {0x01, 0x23}, 1)},
  };
  for (const auto& c : cases) {
    Tracker tracker(server->port());
    tracker.send(c.bytes);
    EXPECT_TRUE(tracker.closed_by_peer()) << c.name;
  }
  EXPECT_TRUE(log.has(spdlog::level::warn, "sent an unparseable frame, disconnecting"));
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(Gt06TcpServerTest, FixesOfMavlinkWardsAreDropped) {
  wards.add_ward("123456789012345");
  Tracker tracker(server->port());
  tracker.send(gt06_login("123456789012345", 1));
  ASSERT_EQ(tracker.read(10).size(), 10U);
  tracker.send(gt06_location(1000, 2000, 0x1400, 2));
  ASSERT_TRUE(wait_for([&] {
    return log.has(spdlog::level::err, "(IMEI 123456789012345): entity_id collides with an existing MAVLink "
                                       "ward_id, dropping this fix");
  }));
  tracker.send(gt06_heartbeat(3));
  EXPECT_EQ(tracker.read(10).size(), 10U);  // still connected
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(Gt06TcpServerTest, FixesOffTheGlobeAreDropped) {
  Tracker other(server->port());
  other.send(gt06_login("999999999999999", 1));
  ASSERT_EQ(other.read(10).size(), 10U);
  other.send(gt06_location(91 * 1800000U, 0, 0x1400, 2));  // 91 degrees north
  ASSERT_TRUE(wait_for([&] { return log.has(spdlog::level::warn, "sent a position outside the valid range"); }));
  other.send(gt06_heartbeat(3));
  EXPECT_EQ(other.read(10).size(), 10U);  // still connected
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(Gt06TcpServerTest, StopEndsEveryConnection) {
  Tracker tracker(server->port());
  tracker.send(gt06_login("123456789012345", 1));
  ASSERT_EQ(tracker.read(10).size(), 10U);
  ASSERT_TRUE(wait_for([&] { return server->connected_clients_count() == 1; }));
  server->stop();
  EXPECT_EQ(server->connected_clients_count(), 0U);
  EXPECT_TRUE(tracker.closed_by_peer());
  EXPECT_TRUE(log.has(spdlog::level::info, "GT06 device 127.0.0.1:"));
  EXPECT_TRUE(log.has(spdlog::level::info, " disconnected"));
}

TEST_F(Gt06TcpServerTest, SilentConnectionsAreClosed) {
  server.reset();
  Gt06Limits limits;
  limits.login_deadline = 300ms;
  limits.idle_limit = 600ms;
  start(limits);

  Tracker anonymous(server->port());
  Tracker logged_in(server->port());
  logged_in.send(gt06_login("123456789012345", 1));
  ASSERT_EQ(logged_in.read(10).size(), 10U);

  EXPECT_TRUE(anonymous.closed_by_peer());
  EXPECT_TRUE(log.has(spdlog::level::warn, "did not log in within"));
  // Heartbeats keep a connection alive past the idle limit; silence then ends it.
  for (int i = 0; i < 6; ++i) {
    logged_in.send(gt06_heartbeat(static_cast<std::uint16_t>(i)));
    ASSERT_EQ(logged_in.read(10).size(), 10U);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(logged_in.closed_by_peer());
  EXPECT_TRUE(log.has(spdlog::level::warn, "sent no complete frame for"));
  EXPECT_TRUE(wait_for([&] { return server->connected_clients_count() == 0; }));
}

// With room for two trackers and two connections waiting for their login, nobody is shut out: the
// connection waiting longest for its login, and the tracker longest without a position, make room.
TEST_F(Gt06TcpServerTest, AFullListenerMakesRoomInsteadOfRefusing) {
  server.reset();
  start({.max_trackers = 2, .max_anonymous = 2});

  Tracker first_anonymous(server->port());
  ASSERT_TRUE(wait_for([&] { return server->connected_clients_count() == 1; }));
  Tracker second_anonymous(server->port());
  Tracker third_anonymous(server->port());
  EXPECT_TRUE(first_anonymous.closed_by_peer());
  EXPECT_TRUE(log.has(spdlog::level::warn, "had not logged in yet; closing it to make room"));

  // The anonymous ones log in; the one that then sends a position outlasts the heartbeat-only one.
  second_anonymous.send(gt06_login("100000000000001", 1));
  ASSERT_EQ(second_anonymous.read(10).size(), 10U);
  third_anonymous.send(gt06_login("100000000000002", 1));
  ASSERT_EQ(third_anonymous.read(10).size(), 10U);
  Tracker& heartbeats_only = second_anonymous;
  Tracker& positions = third_anonymous;
  positions.send(gt06_location(1000, 2000, 0x1400, 2));
  heartbeats_only.send(gt06_heartbeat(2));
  ASSERT_EQ(heartbeats_only.read(10).size(), 10U);
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; }));

  Tracker newcomer(server->port());
  newcomer.send(gt06_login("100000000000003", 1));
  EXPECT_EQ(newcomer.read(10), kLoginAck);
  EXPECT_TRUE(heartbeats_only.closed_by_peer());
  positions.send(gt06_heartbeat(3));
  EXPECT_EQ(positions.read(10).size(), 10U);

  // Now the newcomer, logged in after the other's position, has gone without one for less time.
  Tracker last(server->port());
  last.send(gt06_login("100000000000004", 1));
  EXPECT_EQ(last.read(10), kLoginAck);
  EXPECT_TRUE(positions.closed_by_peer());
  newcomer.send(gt06_heartbeat(4));
  EXPECT_EQ(newcomer.read(10).size(), 10U);
  EXPECT_EQ(server->connected_clients_count(), 2U);
}

TEST_F(Gt06TcpServerTest, AFullListenerSaysWhichTrackerMadeRoom) {
  server.reset();
  start({.max_trackers = 1});
  Tracker first(server->port());
  first.send(gt06_login("100000000000001", 1));
  ASSERT_EQ(first.read(10), kLoginAck);
  Tracker second(server->port());
  second.send(gt06_login("100000000000002", 1));
  EXPECT_EQ(second.read(10), kLoginAck);
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_TRUE(log.has(spdlog::level::warn, "GT06 listener full (1 trackers): closing 127.0.0.1:"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "(IMEI 100000000000001), the longest without a position of the address with the most trackers, for "
                                           "127.0.0.1:"));
}

// Three hosts that log in again and again, each with more connections than the table has room
// for, cannot push out a tracker of another host, nor the trackers of a carrier NAT holding fewer
// than they do, even when those have not sent a position since long before the churn began.
TEST_F(Gt06TcpServerTest, LoginChurnFromAFewHostsEvictsTheirOwnConnectionsFirst) {
  server.reset();
  start({.max_trackers = 60, .max_anonymous = 30, .login_burst = 10000, .logins_per_second = 10000});
  const auto log_in = [](Tracker& tracker, const std::string& imei) {
    tracker.send(gt06_login(imei, 1));
    return tracker.read(10) == kLoginAck;
  };
  Tracker lone(server->port(), "127.5.0.1");
  ASSERT_TRUE(log_in(lone, "200000000000000"));
  lone.send(gt06_location(1000, 2000, 0x1400, 2));
  std::vector<std::unique_ptr<Tracker>> nat;
  for (int i = 0; i < 10; ++i) {
    nat.push_back(std::make_unique<Tracker>(server->port(), "127.5.0.2"));
    ASSERT_TRUE(log_in(*nat.back(), "20000000000010" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; }));

  std::vector<std::unique_ptr<Tracker>> churn;
  for (int i = 0; i < 600; ++i) {
    const std::string from = "127.5.1." + std::to_string(i % 3 + 1);
    churn.push_back(std::make_unique<Tracker>(server->port(), from.c_str()));
    ASSERT_TRUE(log_in(*churn.back(), std::to_string(300000000000000 + i))) << i;
    if (churn.size() > 90) {
      churn.erase(churn.begin());  // what the gateway has closed already, mostly
    }
  }
  lone.send(gt06_heartbeat(3));
  EXPECT_EQ(lone.read(10).size(), 10U);
  for (std::size_t i = 0; i < nat.size(); ++i) {
    nat[i]->send(gt06_heartbeat(3));
    EXPECT_EQ(nat[i]->read(10).size(), 10U) << i;
  }
}

// A thousand trackers behind one carrier NAT, all coming back at once after a restart: every one
// gets in, whatever limits one host's logins.
TEST_F(Gt06TcpServerTest, AThousandTrackersBehindOneAddressAllLogInAtOnce) {
  std::vector<std::unique_ptr<Tracker>> nat;
  for (int i = 0; i < 1000; ++i) {
    nat.push_back(std::make_unique<Tracker>(server->port(), "127.5.2.1"));
    nat.back()->send(gt06_login(std::to_string(400000000000000 + i), 1));
  }
  for (std::size_t i = 0; i < nat.size(); ++i) {
    ASSERT_EQ(nat[i]->read(10), kLoginAck) << i;
  }
}

// Connections waiting for their login make room the same way: a host holding more of them than
// any other loses its own first.
TEST_F(Gt06TcpServerTest, ConnectionsWaitingForTheirLoginMakeRoomAtTheExpenseOfTheHostHoldingTheMost) {
  server.reset();
  start({.max_anonymous = 4});
  std::vector<std::unique_ptr<Tracker>> held;
  for (const char* from : {"127.6.0.2", "127.6.0.1", "127.6.0.1", "127.6.0.1"}) {
    held.push_back(std::make_unique<Tracker>(server->port(), from));
    ASSERT_TRUE(wait_for([&] { return server->connected_clients_count() == held.size(); }));
  }
  // Not the earliest connection goes, but the earliest of the host holding three, then of the one
  // holding two.
  const Tracker newcomer(server->port(), "127.6.0.3");
  EXPECT_TRUE(held[1]->closed_by_peer());
  const Tracker another(server->port(), "127.6.0.3");
  EXPECT_TRUE(held[2]->closed_by_peer());
  int device = 0;
  for (const Tracker* tracker : std::vector<const Tracker*>{held[0].get(), held[3].get(), &newcomer, &another}) {
    tracker->send(gt06_login("10000000000000" + std::to_string(device++), 1));
    EXPECT_EQ(tracker->read(10), kLoginAck);
  }
}

// One host logs in a burst at once, then only so often; other hosts are not held back by it.
TEST_F(Gt06TcpServerTest, AHostLogsInOnlySoOftenBeyondABurst) {
  server.reset();
  start({.login_burst = 3, .logins_per_second = 0.5});
  std::vector<std::unique_ptr<Tracker>> trackers;
  for (int i = 0; i < 3; ++i) {
    trackers.push_back(std::make_unique<Tracker>(server->port(), "127.7.0.1"));
    trackers.back()->send(gt06_login("10000000000000" + std::to_string(i), 1));
    EXPECT_EQ(trackers.back()->read(10), kLoginAck) << i;
  }
  Tracker refused(server->port(), "127.7.0.1");
  refused.send(gt06_login("100000000000009", 1));
  EXPECT_TRUE(refused.read(10).empty());
  EXPECT_TRUE(refused.closed_by_peer());
  Tracker other(server->port(), "127.7.0.2");
  other.send(gt06_login("100000000000010", 1));
  EXPECT_EQ(other.read(10), kLoginAck);
  // A refused login sends nothing back: the device tries again later, and gets in once the host's
  // allowance has grown.
  EXPECT_TRUE(wait_for([&] {
    Tracker again(server->port(), "127.7.0.1");
    again.send(gt06_login("100000000000009", 1));
    return again.read(10, 500ms) == kLoginAck;
  }, 10s));
  EXPECT_TRUE(log.has(spdlog::level::warn, "refused: its address logs in too often (at most 0.5 logins a second "
                                           "beyond 3 at once)"));
}

TEST_F(Gt06TcpServerTest, ASecondLoginOfADeviceReplacesItsFirstConnection) {
  Tracker first(server->port());
  first.send(gt06_login("123456789012345", 1));
  ASSERT_EQ(first.read(10), kLoginAck);
  Tracker second(server->port());
  second.send(gt06_login("123456789012345", 1));
  EXPECT_EQ(second.read(10), kLoginAck);
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_TRUE(log.has(spdlog::level::warn, "(IMEI 123456789012345): the device logged in again from 127.0.0.1:"));
  second.send(gt06_location(1000, 2000, 0x1400, 2));
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; }));
  EXPECT_EQ(server->connected_clients_count(), 1U);
}

// One connection sending nothing but refused fixes, and many connections from one address sending
// junk: each logs at most a few lines a second, then one line with the count of those left out.
TEST_F(Gt06TcpServerTest, FloodsOfBadInputLogAFewLinesAndTheCountOfTheRest) {
  // Lines one source may cause in the time a flood took: its allowance and the count line, in each
  // second begun.
  const auto allowance = [](std::chrono::steady_clock::time_point began) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    return static_cast<std::size_t>(seconds.count() + 2) * (ClientWarningBudget::kPerWindow + 1);
  };
  auto began = std::chrono::steady_clock::now();
  {
    Tracker tracker(server->port());
    tracker.send(gt06_login("123456789012345", 1));
    ASSERT_EQ(tracker.read(10).size(), 10U);
    Bytes flood;
    for (std::uint16_t serial = 2; serial < 502; ++serial) {
      const Bytes fix = gt06_location(91 * 1800000U, 0, 0x1400, serial);
      flood.insert(flood.end(), fix.begin(), fix.end());
    }
    tracker.send(flood);
    tracker.send(gt06_heartbeat(600));
    ASSERT_EQ(tracker.read(10).size(), 10U);  // every fix before it has been handled
  }
  ASSERT_TRUE(wait_for([&] { return server->connected_clients_count() == 0; }));
  EXPECT_LE(log.lines().size(), allowance(began));

  log.clear();
  began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    Tracker junk(server->port());
    junk.send(Bytes(12, 0x55));
    ASSERT_TRUE(junk.closed_by_peer());
  }
  EXPECT_LE(log.lines().size(), allowance(began));
  // Many connections from one address, each over its own allowance: their count lines too are
  // lines of that address.
  log.clear();
  began = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    Tracker tracker(server->port());
    Bytes flood = gt06_login("1000000000000" + std::to_string(10 + i), 1);
    for (std::uint16_t serial = 2; serial < 22; ++serial) {
      const Bytes fix = gt06_location(91 * 1800000U, 0, 0x1400, serial);
      flood.insert(flood.end(), fix.begin(), fix.end());
    }
    tracker.send(flood);
    tracker.send(gt06_heartbeat(30));
    ASSERT_EQ(tracker.read(20).size(), 20U);
  }
  ASSERT_TRUE(wait_for([&] { return server->connected_clients_count() == 0; }));
  EXPECT_LE(log.lines().size(), allowance(began));

  // What was held back is counted in the address's first line of a later window.
  EXPECT_TRUE(wait_for([&] {
    const Tracker late(server->port());
    return log.has(spdlog::level::warn, "GT06 devices at 127.0.0.1: ") &&
           log.has(spdlog::level::warn, "more line(s) their connections caused in ") &&
           log.has(spdlog::level::warn, " s were not logged (at most 5 a window; windows double to 60 s while lines are "
                                        "held back)");
  }));

  // Junk from a crowd of addresses, each within its own allowance: a few lines a second for all of
  // them, and the count of the rest once their second is over.
  log.clear();
  began = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.4." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    Tracker junk(server->port(), from.c_str());
    ASSERT_TRUE(junk.connected());
    junk.send(Bytes(12, 0x55));
    ASSERT_TRUE(junk.closed_by_peer());
  }
  const auto crowd_lines = log.lines().size();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(crowd_lines, static_cast<std::size_t>(seconds.count() + 2) * (WarningKind::kPerSecond + 1));
  EXPECT_TRUE(wait_for([&] { return log.has(spdlog::level::warn, "GT06 devices: "); }));
}

// A tracker for which the ward table has no room is not acknowledged: its fixes could not be shown.
// Once a ward has been silent long enough (shortened here) the table has room again.
TEST(Gt06TcpServerWardTable, ATrackerTheTableCannotTakeIsNotAcknowledgedUntilAWardFallsSilent) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald(transport, wards, {.max_wards = 3, .forget_after = 500ms});
  Gt06TcpServer gt06(herald, "127.0.0.1", 0);
  gt06.start();
  ASSERT_TRUE(gt06.is_listening());
  for (const std::string id : {"a", "b", "c"}) {
    herald::v0::Herald report;
    report.set_entity_id(id);
    ASSERT_EQ(herald.ingest(report), IngestResult::Accepted);
  }

  LogCapture log;
  {
    Tracker refused(gt06.port());
    refused.send(gt06_login("123456789012345", 1));
    EXPECT_TRUE(refused.read(10).empty());
    EXPECT_TRUE(refused.closed_by_peer());
  }
  EXPECT_TRUE(log.has(spdlog::level::warn, "(IMEI 123456789012345) refused: already"));

  std::this_thread::sleep_for(500ms);
  Tracker tracker(gt06.port());
  tracker.send(gt06_login("123456789012345", 1));
  ASSERT_EQ(tracker.read(10), kLoginAck);
  tracker.send(gt06_location(40582974, 205016864, 0x1400, 2));
  EXPECT_TRUE(wait_for([&] {
    const auto sent = transport.sent();
    return std::any_of(sent.begin(), sent.end(), [](const auto& entry) {
      return entry.envelope.has_ward_info() && entry.envelope.ward_info().ward_id() == "123456789012345";
    });
  }));
}

TEST(Gt06TcpServerStart, AnOccupiedPortIsLoggedAndLeavesTheListenerInert) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  Gt06TcpServer first(herald, "127.0.0.1", 0);
  first.start();
  ASSERT_TRUE(first.is_listening());
  LogCapture log;
  Gt06TcpServer second(herald, "127.0.0.1", first.port());
  second.start();
  EXPECT_FALSE(second.is_listening());
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "GT06 TCP listener failed to bind 127.0.0.1:" + std::to_string(first.port()) + " ("));
}

// Bound first, served later: a tracker that logs in between is acknowledged once the listener
// serves.
TEST(Gt06TcpServerStart, ATrackerConnectingBetweenBindAndStartIsServedAfterTheStart) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  LogCapture log;
  Gt06TcpServer server(herald, "127.0.0.1", 0);
  server.bind();
  EXPECT_FALSE(server.is_listening());
  EXPECT_FALSE(log.has(spdlog::level::info, "GT06 TCP listener listening"));
  const Tracker early(server.port());
  ASSERT_TRUE(early.connected());
  early.send(gt06_login("123456789012345", 1));
  server.start();
  EXPECT_EQ(early.read(kLoginAck.size()), kLoginAck);
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "GT06 TCP listener listening on 127.0.0.1:" + std::to_string(server.port())));

  // Bound and never served: stop gives the port back.
  Gt06TcpServer bound_only(herald, "127.0.0.1", 0);
  bound_only.bind();
  const auto port = bound_only.port();
  bound_only.stop();
  Gt06TcpServer successor(herald, "127.0.0.1", port);
  successor.start();
  EXPECT_TRUE(successor.is_listening());
}

TEST(Gt06TcpServerStart, ListensOnLocalhostAndIpv6Loopback) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  for (const std::string host : {"localhost", "::1"}) {
    LogCapture log;
    Gt06TcpServer server(herald, host, 0);
    server.start();
    if (host == "::1" && !server.is_listening()) {
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(server.is_listening()) << host;
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "GT06 TCP listener listening on " + host + ":" + std::to_string(server.port())));
  }
}

}  // namespace
}  // namespace veltraxon::gateway
