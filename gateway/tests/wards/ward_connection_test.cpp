// The ward's link against the simulated vehicle: binding, the URL, failed attempts and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_support::free_udp_port;
using test_rig::LogCapture;
using test_support::SimVehicle;
using test_rig::udp_url;
using test_rig::wait_until;

TEST(WardConnection, RefusesAnEmptyUrl) {
  const auto core = WardConnection::create_shared_core();
  try {
    WardConnection connection(core, "", std::nullopt);
    FAIL() << "an empty URL was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "connection URL cannot be empty");
  }
  WardConnection connection(core, "udp://:1", std::nullopt);
  EXPECT_THROW(connection.set_connection_url(""), std::invalid_argument);
  EXPECT_THROW(connection.subscribe_connection_state([](bool) {}), std::logic_error);
}

// The configured system id must equal the vehicle's exactly; 0 takes any autopilot.
TEST(WardConnection, BindsOnlyTheConfiguredSystemId) {
  const int port = free_udp_port();
  SimVehicle sim(port, {"--sysid", "1"});
  struct Case {
    std::optional<std::uint32_t> expected;
    bool binds;
  };
  for (const auto& [expected, binds] :
       {Case{std::nullopt, true}, Case{1, true}, Case{2, false}, Case{257, false}}) {
    SCOPED_TRACE(expected ? std::to_string(*expected) : "any");
    LogCapture log;
    WardConnection connection(WardConnection::create_shared_core(), udp_url(port), expected);
    const int status = connection.connect();
    if (binds) {
      EXPECT_EQ(status, WardConnection::kConnected);
      EXPECT_EQ(connection.link_state(), WardConnection::kLinkUp);
      ASSERT_TRUE(connection.get_system());
      EXPECT_EQ(connection.get_system()->get_system_id(), 1);
      EXPECT_TRUE(log.has(spdlog::level::info, "connected to " + udp_url(port) + " (system_id=1)"));
    } else {
      EXPECT_EQ(status, WardConnection::kNoVehicle);
      EXPECT_EQ(connection.link_state(), WardConnection::kLinkNone);
      EXPECT_TRUE(log.has(spdlog::level::warn,
                          "no matching autopilot discovered on " + udp_url(port) + " within 3s"));
    }
  }
}

// The URL is added once: a second connect reuses it (adding it again would fail to bind), and
// disconnect releases the port for another ward.
TEST(WardConnection, AddsItsUrlOnceAndReleasesIt) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LogCapture log;
  const auto core = WardConnection::create_shared_core();
  auto first = std::make_unique<WardConnection>(core, udp_url(port), 1);
  ASSERT_EQ(first->connect(), WardConnection::kConnected);
  EXPECT_EQ(first->connect(), WardConnection::kConnected);

  WardConnection second(core, udp_url(port), 1);
  EXPECT_EQ(second.connect(), WardConnection::kConnectionRefused);
  EXPECT_TRUE(log.has(spdlog::level::err, "failed to add connection " + udp_url(port) + ": result=3"));
  EXPECT_EQ(second.link_state(), WardConnection::kLinkNone);

  first->disconnect();
  EXPECT_TRUE(log.has(spdlog::level::info, "disconnected from " + udp_url(port)));
  EXPECT_EQ(first->link_state(), WardConnection::kLinkNone);
  first.reset();
  EXPECT_EQ(second.connect(), WardConnection::kConnected);
}

// A ward whose attempts keep failing logs the first failure, then at most one a minute, however
// often it tries.
TEST(WardConnection, LogsFailedAttemptsOnceThenAtMostOnceAMinute) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LogCapture log;
  const auto core = WardConnection::create_shared_core();
  auto holder = std::make_unique<WardConnection>(core, udp_url(port), 1);
  ASSERT_EQ(holder->connect(), WardConnection::kConnected);

  WardConnection refused(core, udp_url(port), 1);  // the port is taken by the holder
  std::atomic<bool> bound{false};
  std::jthread retrying([&](std::stop_token stop) { bound = refused.connect_with_retry(stop, 5ms); });
  ASSERT_TRUE(wait_until([&] { return log.has(spdlog::level::warn, "retrying connection to"); }, 10s));
  std::this_thread::sleep_for(300ms);  // dozens of further attempts
  holder.reset();                      // the port is free: the next attempt binds
  ASSERT_TRUE(wait_until([&] { return bound.load(); }, 10s));
  EXPECT_EQ(log.count(spdlog::level::err, "failed to add connection " + udp_url(port) + ": result=3"), 1U);
  EXPECT_EQ(log.count(spdlog::level::warn, "retrying connection to " + udp_url(port) + " in 5ms"), 1U);
}

// Two links whose vehicles share a system id: each ward binds the vehicle of its own link.
TEST(WardConnection, NeverBindsAVehicleOfAnotherLink) {
  const int port_a = free_udp_port();
  const int port_b = free_udp_port();
  SimVehicle sim_a(port_a, {"--sysid", "1"});
  SimVehicle sim_b(port_b, {"--sysid", "1", "--lat", "10", "--lon", "20"});
  const auto core = WardConnection::create_shared_core();
  for (const std::optional<std::uint32_t> expected : {std::optional<std::uint32_t>{1}, std::optional<std::uint32_t>{}}) {
    WardConnection a(core, udp_url(port_a), expected);
    WardConnection b(core, udp_url(port_b), expected);
    ASSERT_EQ(a.connect(), WardConnection::kConnected);
    ASSERT_EQ(b.connect(), WardConnection::kConnected);
    EXPECT_NE(a.get_system(), b.get_system());
  }
}

// A stop ends the search for the vehicle at once (it would last 3 s), without its warning.
TEST(WardConnection, AStopEndsTheSearchAtOnce) {
  LogCapture log;
  WardConnection connection(WardConnection::create_shared_core(), udp_url(free_udp_port()), 9);
  std::stop_source stop;
  const std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.connect(stop.get_token()), WardConnection::kNoVehicle);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(log.has(spdlog::level::warn, "no matching autopilot discovered on"));
}

// A host name in the URL is looked up before the URL goes to the core.
TEST(WardConnection, LooksUpAHostName) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LogCapture log;
  WardConnection connection(WardConnection::create_shared_core(), "udp://localhost:" + std::to_string(port), 1);
  EXPECT_EQ(connection.connect(), WardConnection::kConnected);
  EXPECT_TRUE(log.has(spdlog::level::info, "connected to udp://localhost:" + std::to_string(port) + " (system_id=1)"));
}

}  // namespace
}  // namespace veltraxon::gateway
