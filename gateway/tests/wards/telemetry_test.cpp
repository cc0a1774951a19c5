// One ward's telemetry view against the simulated vehicle: defaults before the link is up, the
// vehicle's values, and what is kept after a loss.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::LinkedWard;
using test_rig::LogCapture;
using test_rig::wait_for;
using test_support::free_udp_port;
using test_support::SimVehicle;

// The connection never has add() called, so there is no vehicle to read from. Getters that return
// a whole struct mark unknown fields with NaN, while those that return one number answer 0.0, so
// an unknown relative altitude is NaN in get_position() but 0.0 from get_relative_altitude_m().
TEST(TelemetryInfo, AnswersDefaultsBeforeTheLinkIsUp) {
  LogCapture log;
  HostLookupPool host_lookups;
  WardConnection connection(WardConnection::create_shared_core(), host_lookups, "udp://:1", std::nullopt);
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

  // Stays empty if the callback never runs, so it can tell a missing answer from a false one.
  // Nothing waits between the call and the check, so the answer has to arrive inside
  // set_telemetry_rate().
  std::optional<bool> accepted;
  telemetry.set_telemetry_rate(5.0F, [&](bool taken) { accepted = taken; });
  EXPECT_EQ(accepted, false) << "answered at once";
  telemetry.subscribe_position();
  telemetry.subscribe_flight_mode();
  EXPECT_TRUE(log.has(spdlog::level::err, "setting rate failed: telemetry not available"));
  EXPECT_TRUE(log.has(spdlog::level::err, "subscribe to position failed: telemetry not available"));
  // Asking for values must not create the telemetry object while there is no vehicle to attach it
  // to.
  EXPECT_FALSE(log.has(spdlog::level::info, "telemetry object created"));
}

TEST(TelemetryInfo, ReadsTheVehicleAndKeepsTheLastValuesAfterALoss) {
  const int port = free_udp_port();
  SimVehicle sim(port, {"--lat", "47.123456", "--lon", "8.654321", "--alt", "500"});
  // Has to exist before the ward connects, or the creation line counted below would be missed.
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
  // connect_and_wait_for_position() covers the position alone; satellites, battery and health are
  // polled because they may arrive later. The fix type comes from the same struct as the satellite
  // count and is read without a further wait.
  EXPECT_TRUE(wait_for([&] { return telemetry.get_gps_info().num_satellites == 12; }, 5s));
  EXPECT_EQ(telemetry.get_gps_info().fix_type, mav::Telemetry::FixType::Fix3D);
  // Whole percentages such as 87 and 55 are exact in a float and can be compared with ==. 16.2
  // volts is not exact, so it needs a tolerance.
  EXPECT_TRUE(wait_for([&] { return telemetry.get_battery_remaining_percent() == 87.0F; }, 5s));
  EXPECT_NEAR(telemetry.get_battery().voltage_v, 16.2F, 0.01F);
  EXPECT_TRUE(wait_for([&] { return telemetry.is_health_ok(); }, 5s));
  EXPECT_TRUE(telemetry.check_for_calibration());

  // Both values move away from the starting ones, 47.123456 to 47.2 and 87 to 55. The checks after
  // the loss can then be met neither by defaults nor by the first readings. Waiting for both
  // before stop() makes them the last values known.
  sim.control({{"cmd", "set"}, {"lat", 47.2}, {"battery", 55}});
  EXPECT_TRUE(wait_for([&] { return std::abs(telemetry.get_position().latitude_deg - 47.2) < 1e-6; }, 5s));
  EXPECT_TRUE(wait_for([&] { return telemetry.get_battery_remaining_percent() == 55.0F; }, 5s));

  sim.stop();
  EXPECT_TRUE(wait_for([&] { return !ward.connection.is_connected(); }, 10s));
  // A lost vehicle leaves the link kDown, not kNone, which is the state without a bound vehicle.
  // The getters go on answering from before the loss.
  EXPECT_EQ(ward.connection.link_state(), WardConnection::LinkState::kDown);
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
  EXPECT_TRUE(wait_for([&] { return log.has(spdlog::level::info, "flight mode changed: hold"); }, 5s));
  sim.control({{"cmd", "set"}, {"battery", 50}});  // more heartbeats, same mode
  // Vehicles customarily send one heartbeat per second, so 1500 ms spans at least one more report
  // of the unchanged mode.
  std::this_thread::sleep_for(1500ms);
  // The text stops at the colon, so a change to another mode would be counted as well as a
  // repeated "hold".
  EXPECT_EQ(log.count(spdlog::level::info, "flight mode changed:"), 1U);
  ward.telemetry.unsubscribe_flight_mode();
  EXPECT_TRUE(log.has(spdlog::level::info, "unsubscribed from flight mode"));
  EXPECT_STREQ(TelemetryInfo::flight_mode_name(5), "return-to-launch");
  EXPECT_STREQ(TelemetryInfo::flight_mode_name(15), "unknown");
}

}  // namespace
}  // namespace veltraxon::gateway
