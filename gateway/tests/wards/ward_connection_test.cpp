// The ward link against the simulated vehicle: binding, the reconnect loop and its link events,
// and the telemetry view.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fake_transport.h"
#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"
#include "wards/reconnect_loop.h"
#include "wards/ward_events.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using test_support::free_udp_port;
using testing::LogCapture;
using test_support::SimVehicle;
using testing::LinkedWard;
using testing::udp_url;
using testing::wait_until;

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

TEST(TelemetryInfo, AnswersDefaultsBeforeTheLinkIsUp) {
  LogCapture log;
  WardConnection connection(WardConnection::create_shared_core(), "udp://:1", std::nullopt);
  TelemetryInfo telemetry(connection);

  const auto position = telemetry.get_position();
  EXPECT_TRUE(std::isnan(position.latitude_deg));
  EXPECT_TRUE(std::isnan(position.longitude_deg));
  EXPECT_TRUE(std::isnan(position.absolute_altitude_m));
  EXPECT_TRUE(std::isnan(position.relative_altitude_m));
  EXPECT_EQ(telemetry.get_relative_altitude_m(), 0.0F);
  const auto battery = telemetry.get_battery();
  EXPECT_EQ(battery.id, 0U);
  EXPECT_TRUE(std::isnan(battery.voltage_v));
  EXPECT_TRUE(std::isnan(battery.remaining_percent));
  EXPECT_TRUE(std::isnan(battery.temperature_degc));
  EXPECT_EQ(telemetry.get_battery_remaining_percent(), 0.0F);
  EXPECT_EQ(telemetry.get_velocity_ned().north_m_s, 0.0F);
  EXPECT_EQ(telemetry.get_heading_deg(), 0.0F);
  EXPECT_EQ(telemetry.get_gps_info().num_satellites, 0);
  EXPECT_EQ(telemetry.get_raw_gps().hdop, 0.0F);
  EXPECT_EQ(telemetry.get_flight_mode(), mav::Telemetry::FlightMode::Unknown);
  EXPECT_FALSE(telemetry.is_armed());
  EXPECT_FALSE(telemetry.is_in_air());
  EXPECT_FALSE(telemetry.is_health_ok());
  EXPECT_FALSE(telemetry.check_for_calibration());

  telemetry.set_telemetry_rate(5.0F);
  telemetry.subscribe_position();
  telemetry.subscribe_flight_mode();
  EXPECT_TRUE(log.has(spdlog::level::err, "setting rate failed: telemetry not available"));
  EXPECT_TRUE(log.has(spdlog::level::err, "subscribe to position failed: telemetry not available"));
  EXPECT_FALSE(log.has(spdlog::level::info, "telemetry object created"));
}

TEST(TelemetryInfo, ReadsTheVehicleAndKeepsTheLastValuesAfterALoss) {
  const int port = free_udp_port();
  SimVehicle sim(port, {"--lat", "47.123456", "--lon", "8.654321", "--alt", "500"});
  LogCapture log;
  LinkedWard ward(port);
  ASSERT_TRUE(ward.connect_and_wait_for_position());
  EXPECT_EQ(log.count(spdlog::level::info, "telemetry object created"), 1U);

  auto& telemetry = ward.telemetry;
  const auto position = telemetry.get_position();
  EXPECT_NEAR(position.latitude_deg, 47.123456, 1e-6);
  EXPECT_NEAR(position.longitude_deg, 8.654321, 1e-6);
  EXPECT_NEAR(position.absolute_altitude_m, 500.0F, 0.01F);
  EXPECT_NEAR(position.relative_altitude_m, 0.0F, 0.01F);
  EXPECT_FALSE(telemetry.is_armed());
  EXPECT_FALSE(telemetry.is_in_air());
  EXPECT_EQ(telemetry.get_flight_mode(), mav::Telemetry::FlightMode::Hold);
  EXPECT_TRUE(wait_until([&] { return telemetry.get_gps_info().num_satellites == 12; }, 5s));
  EXPECT_EQ(telemetry.get_gps_info().fix_type, mav::Telemetry::FixType::Fix3D);
  EXPECT_TRUE(wait_until([&] { return telemetry.get_battery_remaining_percent() == 87.0F; }, 5s));
  EXPECT_NEAR(telemetry.get_battery().voltage_v, 16.2F, 0.01F);
  EXPECT_TRUE(wait_until([&] { return telemetry.is_health_ok(); }, 5s));
  EXPECT_TRUE(telemetry.check_for_calibration());

  sim.control({{"cmd", "set"}, {"lat", 47.2}, {"battery", 55}});
  EXPECT_TRUE(wait_until([&] { return std::abs(telemetry.get_position().latitude_deg - 47.2) < 1e-6; }, 5s));
  EXPECT_TRUE(wait_until([&] { return telemetry.get_battery_remaining_percent() == 55.0F; }, 5s));

  sim.stop();
  EXPECT_TRUE(wait_until([&] { return !ward.connection.is_connected(); }, 10s));
  EXPECT_EQ(ward.connection.link_state(), WardConnection::kLinkDown);
  EXPECT_NEAR(telemetry.get_position().latitude_deg, 47.2, 1e-6);
  EXPECT_EQ(telemetry.get_battery_remaining_percent(), 55.0F);
}

TEST(TelemetryInfo, LogsFlightModeChangesOnly) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LogCapture log;
  LinkedWard ward(port);
  ASSERT_TRUE(ward.connect_and_wait_for_position());
  ward.telemetry.subscribe_flight_mode();
  EXPECT_TRUE(wait_until([&] { return log.has(spdlog::level::info, "flight mode changed: hold"); }, 5s));
  sim.control({{"cmd", "set"}, {"battery", 50}});  // more heartbeats, same mode
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log.count(spdlog::level::info, "flight mode changed:"), 1U);
  ward.telemetry.unsubscribe_flight_mode();
  EXPECT_TRUE(log.has(spdlog::level::info, "unsubscribed from flight mode"));
  EXPECT_STREQ(TelemetryInfo::flight_mode_name(5), "return-to-launch");
  EXPECT_STREQ(TelemetryInfo::flight_mode_name(15), "unknown");
}

// Link events as clients see them.
std::vector<v1::Event> link_events(const FakeTransport& transport) {
  std::vector<v1::Event> events;
  for (const auto& sent : transport.sent()) {
    if (sent.broadcast && sent.envelope.has_event()) events.push_back(sent.envelope.event());
  }
  return events;
}

std::size_t count_code(const std::vector<v1::Event>& events, const std::string& code) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const v1::Event& event) { return event.code() == code; }));
}

class ReconnectLoop : public ::testing::Test {
 protected:
  void start_loop(LinkedWard& ward, std::uint32_t configured_id) {
    loop_ = std::jthread([this, &ward, configured_id](std::stop_token stop) {
      run_reconnect_loop(
          ward.connection, ward.telemetry, configured_id,
          [this, &ward](bool up) {
            // What the executor will see once this returns.
            announced_while_announcing_ = ward.connection.announced_link().has_value();
            emit_link_event(transport_, "ward-a", up);
          },
          [this] { ++new_vehicles_; }, stop);
    });
  }
  bool wait_for_events(const std::string& code, std::size_t count, std::chrono::milliseconds timeout) {
    return wait_until([&] { return count_code(link_events(transport_), code) >= count; }, timeout);
  }

  FakeTransport transport_;
  LogCapture log_;
  std::atomic<bool> announced_while_announcing_ = false;
  std::atomic<int> new_vehicles_ = 0;
  std::jthread loop_;
};

// Link up, link lost when the vehicle goes, no flapping while it is gone, link back when it
// returns, and no LINK_LOST for a ward that is being stopped.
TEST_F(ReconnectLoop, AnnouncesTheLinkAsItComesAndGoes) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LinkedWard ward(port);
  start_loop(ward, 1);

  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  EXPECT_FALSE(announced_while_announcing_) << "commands go out only after LINK_CONNECTED";
  EXPECT_TRUE(wait_until([&] { return ward.connection.announced_link().has_value(); }, 5s));
  const auto connected = link_events(transport_).front();
  EXPECT_EQ(connected.ward_id(), "ward-a");
  EXPECT_EQ(connected.severity(), v1::SEVERITY_INFO);
  EXPECT_EQ(connected.message(), "ward connected");
  EXPECT_GT(connected.timestamp_ms(), 0U);
  EXPECT_TRUE(log_.has(spdlog::level::info, "ward connected (system_id=1)"));

  // The position rate: SET_MESSAGE_INTERVAL for GLOBAL_POSITION_INT at 200000 us.
  const auto rate = sim.wait_for(
      [](const SimVehicle::Json& e) {
        return e.value("event", "") == "rx" && e.value("msg", "") == "COMMAND_LONG" &&
               e["fields"].value("command", 0) == 511 && e["fields"].value("param1", 0.0) == 33.0;
      },
      10s);
  ASSERT_TRUE(rate);
  EXPECT_EQ((*rate)["fields"].value("param2", 0.0), 200000.0);
  EXPECT_TRUE(wait_until([&] { return log_.has(spdlog::level::info, "telemetry rate set successfully"); }, 5s));

  const auto first_announcement = ward.connection.announced_link();
  sim.stop();
  ASSERT_TRUE(wait_for_events("LINK_LOST", 1, 10s));
  EXPECT_FALSE(ward.connection.announced_link());
  const auto lost = link_events(transport_).back();
  EXPECT_EQ(lost.severity(), v1::SEVERITY_WARNING);
  EXPECT_EQ(lost.message(), "ward link lost, reconnecting");
  EXPECT_TRUE(log_.has(spdlog::level::warn, "ward link lost (system_id=1), reconnecting"));

  // The vanished vehicle is not bound again: no LINK_CONNECTED while it is gone.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(count_code(link_events(transport_), "LINK_CONNECTED"), 1U);
  EXPECT_TRUE(log_.has(spdlog::level::warn, "retrying connection to " + udp_url(port) + " in 2000ms"));

  sim.start();
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 2, 15s));
  ASSERT_TRUE(wait_until([&] { return ward.connection.announced_link().has_value(); }, 5s));
  EXPECT_NE(ward.connection.announced_link(), first_announcement) << "a new announcement";
  EXPECT_EQ(new_vehicles_, 0) << "the same vehicle came back";

  loop_.request_stop();
  loop_.join();
  EXPECT_FALSE(ward.connection.announced_link()) << "nobody watches the link any more";
  const auto events = link_events(transport_);
  EXPECT_EQ(count_code(events, "LINK_CONNECTED"), 2U);
  EXPECT_EQ(count_code(events, "LINK_LOST"), 1U);
  EXPECT_EQ(events.back().code(), "LINK_CONNECTED");
}

// A ward that takes any autopilot binds whichever comes next on its port after a loss: the new
// vehicle is announced, and the telemetry, actions and mission worker are the new vehicle's.
TEST_F(ReconnectLoop, FollowsTheNextVehicleOnItsPort) {
  const int port = free_udp_port();
  auto first = std::make_unique<SimVehicle>(port, std::vector<std::string>{"--sysid", "1", "--item-interval", "200"});
  testing::TestWard ward(port, std::nullopt);
  start_loop(ward, 0);
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  ASSERT_TRUE(wait_until([&] { return std::isfinite(ward.telemetry.get_position().latitude_deg); }, 10s));
  EXPECT_EQ(ward.connection.binding_generation(), 1U);

  v1::Mission mission;
  mission.set_mission_id("m-1");
  mission.set_ward_id("ward-a");
  auto& item = *mission.add_items();
  item.set_action(v1::MISSION_ACTION_WAYPOINT);
  item.mutable_position()->set_latitude_deg(47.3978);
  item.mutable_position()->set_longitude_deg(8.5456);
  item.mutable_position()->set_altitude_rel_m(5.0F);
  ASSERT_TRUE(ward.mission.enqueue_upload(mission));
  ASSERT_TRUE(wait_until([&] { return ward.mission.get_progress().mission_id() == "m-1"; }, 20s));

  first.reset();
  ASSERT_TRUE(wait_for_events("LINK_LOST", 1, 10s));
  EXPECT_EQ(ward.mission.get_progress().mission_id(), "m-1") << "kept while the vehicle may return";
  SimVehicle second(port, {"--sysid", "2", "--lat", "10", "--lon", "20"});
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 2, 20s));
  EXPECT_EQ(new_vehicles_, 1);
  EXPECT_EQ(ward.connection.binding_generation(), 2U);
  ASSERT_TRUE(ward.connection.get_system());
  EXPECT_EQ(ward.connection.get_system()->get_system_id(), 2);

  EXPECT_TRUE(ward.mission.get_progress().mission_id().empty()) << "the mission was the old vehicle's";
  EXPECT_FALSE(ward.mission.take_pending_return_to_launch());
  EXPECT_TRUE(log_.has(spdlog::level::warn, "mission 'm-1' of ward ward-a dropped: the ward is bound to another vehicle now"));
  EXPECT_TRUE(wait_until([&] { return ward.telemetry.get_position().latitude_deg == 10.0; }, 10s))
      << "the position is the new vehicle's";
  const auto from = second.event_count();
  EXPECT_EQ(ward.actions.arm(), WardActions::Result::Success);
  EXPECT_TRUE(second.wait_for_command(400, 10s, from));
  EXPECT_TRUE(second.wait_for_state([](const SimVehicle::Json& s) { return s["armed"] == true; }, 10s));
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

// A URL the core refuses and a vehicle that never answers: a retry in the log, no event, and
// the loop still ends on a stop.
TEST_F(ReconnectLoop, RetriesSilentlyUntilStopped) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  const auto core = WardConnection::create_shared_core();
  LinkedWard holder(port, 1, core);
  ASSERT_EQ(holder.connection.connect(), WardConnection::kConnected);

  LinkedWard refused(port, 1, core);   // the port is taken by the holder
  start_loop(refused, 1);
  EXPECT_TRUE(wait_until([&] { return log_.has(spdlog::level::warn, "retrying connection to"); }, 10s));
  EXPECT_TRUE(log_.has(spdlog::level::err, "failed to add connection " + udp_url(port) + ": result=3"));
  loop_.request_stop();
  loop_.join();

  LinkedWard wrong_id(free_udp_port(), 9, core);
  start_loop(wrong_id, 9);
  EXPECT_TRUE(wait_until([&] { return log_.has(spdlog::level::warn, "no matching autopilot discovered on"); }, 10s));
  loop_.request_stop();
  loop_.join();
  EXPECT_TRUE(link_events(transport_).empty());
}

}  // namespace
}  // namespace veltraxon::gateway
