// The ward's link against the simulated vehicle: which vehicle it may bind, the URL added once and
// released, the notices that drive its link keeper, and host names looked up without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "hanging_resolver.h"
#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::bind_vehicle;
using test_rig::HangingResolver;
using test_rig::LogCapture;
using test_rig::udp_url;
using test_rig::wait_for;
using test_support::free_udp_port;
using test_support::SimVehicle;
using AddStatus = WardConnection::AddStatus;
using LinkState = WardConnection::LinkState;

TEST(WardConnection, RefusesAnEmptyUrl) {
  const auto core = WardConnection::create_shared_core();
  HostLookupPool host_lookups;
  try {
    WardConnection connection(core, host_lookups, "", std::nullopt);
    FAIL() << "an empty URL was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "connection URL cannot be empty");
  }
  WardConnection connection(core, host_lookups, "udp://:1", std::nullopt);
  EXPECT_EQ(connection.find_vehicle(), nullptr) << "nothing added yet";
  EXPECT_EQ(connection.link_state(), LinkState::kNone);
}

// The configured system id must equal the vehicle's exactly; 0 takes any autopilot.
TEST(WardConnection, OffersOnlyTheConfiguredSystemId) {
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
    const auto core = WardConnection::create_shared_core();
    HostLookupPool host_lookups;
    WardConnection connection(core, host_lookups, udp_url(port), expected);
    ASSERT_EQ(connection.add([] {}), AddStatus::kAdded);
    // The vehicle is heard on the link whether or not it may be bound.
    ASSERT_TRUE(core->first_autopilot(10.0));
    const auto vehicle = connection.find_vehicle();
    if (binds) {
      ASSERT_NE(vehicle, nullptr);
      EXPECT_FALSE(connection.bind(vehicle)) << "the first vehicle replaces none";
      EXPECT_EQ(connection.link_state(), LinkState::kUp);
      EXPECT_EQ(connection.get_system(), vehicle);
      EXPECT_EQ(connection.binding_generation(), 1U);
      EXPECT_TRUE(log.has(spdlog::level::info, "connected to " + udp_url(port) + " (system_id=1)"));
    } else {
      EXPECT_EQ(vehicle, nullptr);
      EXPECT_EQ(connection.link_state(), LinkState::kNone);
    }
  }
}

// The URL is added once: a second add reuses it (adding it again would fail to bind), and
// disconnect releases the port for another ward.
TEST(WardConnection, AddsItsUrlOnceAndReleasesIt) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LogCapture log;
  const auto core = WardConnection::create_shared_core();
  HostLookupPool host_lookups;
  auto first = std::make_unique<WardConnection>(core, host_lookups, udp_url(port), 1);
  ASSERT_TRUE(bind_vehicle(*first));
  EXPECT_EQ(first->add([] {}), AddStatus::kAdded);

  WardConnection second(core, host_lookups, udp_url(port), 1);
  EXPECT_EQ(second.add([] {}), AddStatus::kRefused);
  EXPECT_TRUE(log.has(spdlog::level::err, "failed to add connection " + udp_url(port) + ": result=3"));
  EXPECT_EQ(second.add([] {}, false), AddStatus::kRefused);
  EXPECT_EQ(log.count(spdlog::level::err, "failed to add connection"), 1U) << "not logged when asked not to";
  EXPECT_FALSE(second.is_added());

  first->disconnect();
  EXPECT_TRUE(log.has(spdlog::level::info, "disconnected from " + udp_url(port)));
  EXPECT_EQ(first->link_state(), LinkState::kNone);
  EXPECT_FALSE(first->is_added());
  first.reset();
  EXPECT_TRUE(bind_vehicle(second));
}

// The notices that drive the link keeper: a vehicle heard on the link, the bound vehicle's link
// going down and coming back; none once disconnected.
TEST(WardConnection, TellsOfItsVehicleComingAndGoing) {
  const int port = free_udp_port();
  const auto core = WardConnection::create_shared_core();
  HostLookupPool host_lookups;
  WardConnection connection(core, host_lookups, udp_url(port), 1);
  std::atomic<int> notices = 0;
  ASSERT_EQ(connection.add([&] { ++notices; }), AddStatus::kAdded);
  EXPECT_EQ(notices, 0);

  SimVehicle sim(port);
  ASSERT_TRUE(wait_for([&] { return notices > 0 && connection.find_vehicle() != nullptr; }, 10s));
  connection.bind(connection.find_vehicle());

  auto before = notices.load();
  sim.fault("no-heartbeat", true);
  ASSERT_TRUE(wait_for([&] { return connection.link_state() == LinkState::kDown; }, 10s));
  EXPECT_TRUE(wait_for([&] { return notices > before; }, 5s));
  EXPECT_EQ(connection.find_vehicle(), nullptr) << "a vehicle that is not connected is not offered";

  before = notices.load();
  sim.fault("no-heartbeat", false);
  ASSERT_TRUE(wait_for([&] { return connection.link_state() == LinkState::kUp; }, 10s));
  EXPECT_TRUE(wait_for([&] { return notices > before; }, 5s));
  EXPECT_EQ(connection.find_vehicle(), connection.get_system()) << "the same vehicle comes back";

  connection.disconnect();
  before = notices.load();
  sim.stop();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(notices, before);
}

// Two links whose vehicles share a system id: each ward binds the vehicle of its own link.
TEST(WardConnection, NeverBindsAVehicleOfAnotherLink) {
  const int port_a = free_udp_port();
  const int port_b = free_udp_port();
  SimVehicle sim_a(port_a, {"--sysid", "1"});
  SimVehicle sim_b(port_b, {"--sysid", "1", "--lat", "10", "--lon", "20"});
  const auto core = WardConnection::create_shared_core();
  HostLookupPool host_lookups;
  for (const std::optional<std::uint32_t> expected : {std::optional<std::uint32_t>{1}, std::optional<std::uint32_t>{}}) {
    WardConnection a(core, host_lookups, udp_url(port_a), expected);
    WardConnection b(core, host_lookups, udp_url(port_b), expected);
    ASSERT_TRUE(bind_vehicle(a));
    ASSERT_TRUE(bind_vehicle(b));
    EXPECT_NE(a.get_system(), b.get_system());
  }
}

// A host name in the URL is looked up without waiting: the answer is a notice, and the next add
// hands the address to the core.
TEST(WardConnection, LooksUpAHostNameWithoutWaiting) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LogCapture log;
  HostLookupPool host_lookups;
  WardConnection connection(WardConnection::create_shared_core(), host_lookups,
                            "udp://localhost:" + std::to_string(port), 1);
  std::atomic<int> notices = 0;
  const auto first = connection.add([&] { ++notices; });
  if (first == AddStatus::kLookingUp) {
    ASSERT_TRUE(wait_for([&] { return notices > 0; }, 10s));
  }
  ASSERT_TRUE(bind_vehicle(connection));
  EXPECT_TRUE(log.has(spdlog::level::info, "connected to udp://localhost:" + std::to_string(port) + " (system_id=1)"));
}

// The wards' host names share the gateway's few look-up threads. While the resolver hangs, a ward
// has one look-up under way however often it tries, a ward past the waiting bound is refused at
// once and logged, and a ward that goes leaves the queue; an answer is used once.
TEST(WardConnection, SharesTheHostLookUpThreadsOfAllWards) {
  LogCapture log;
  const auto resolver = std::make_shared<HangingResolver>();
  HostLookupPool host_lookups(1, 1, HangingResolver::make(resolver));
  const auto core = WardConnection::create_shared_core();
  const std::string port = std::to_string(free_udp_port());
  WardConnection a(core, host_lookups, "udp://a.example:" + port, std::nullopt);
  WardConnection b(core, host_lookups, "udp://b.example:" + port, std::nullopt);
  WardConnection c(core, host_lookups, "udp://c.example:" + port, std::nullopt);
  std::atomic<int> a_told = 0;
  const auto tell_a = [&] { ++a_told; };

  EXPECT_EQ(a.add(tell_a), AddStatus::kLookingUp);
  ASSERT_TRUE(wait_for([&] { return resolver->now_inside() == 1; }));
  EXPECT_EQ(a.add(tell_a), AddStatus::kLookingUp);
  EXPECT_EQ(b.add([] {}), AddStatus::kLookingUp);
  EXPECT_EQ(c.add([] {}), AddStatus::kRefused);
  EXPECT_TRUE(log.has(spdlog::level::err, "failed to look up the host of udp://c.example:" + port +
                                              ": too many host look-ups waiting (1)"));
  b.disconnect();
  EXPECT_EQ(c.add([] {}), AddStatus::kLookingUp) << "b's place in the queue is free";
  c.disconnect();

  resolver->open();
  ASSERT_TRUE(wait_for([&] { return a_told > 0; }));
  EXPECT_EQ(a.add(tell_a), AddStatus::kAdded);
  EXPECT_TRUE(a.is_added());
  EXPECT_EQ(resolver->times_asked("a.example"), 1);
  EXPECT_EQ(resolver->times_asked("b.example"), 0);
  EXPECT_EQ(resolver->times_asked("c.example"), 0);

  a.disconnect();
  if (a.add(tell_a) == AddStatus::kLookingUp) {
    ASSERT_TRUE(wait_for([&] { return a.add(tell_a) == AddStatus::kAdded; }));
  }
  EXPECT_EQ(resolver->times_asked("a.example"), 2) << "the first answer was used up";
}

}  // namespace
}  // namespace veltraxon::gateway
