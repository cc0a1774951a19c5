#include "ward_state_reader.h"

#include "ward_events.h"

namespace veltraxon::gateway {

namespace ward_manager_internal {

veltraxon::v1::FlightMode to_proto_flight_mode(veltraxon::mav::Telemetry::FlightMode mode) {
  using Mode = veltraxon::mav::Telemetry::FlightMode;
  switch (mode) {
    case Mode::Takeoff:
      return veltraxon::v1::FLIGHT_MODE_TAKEOFF;
    case Mode::Hold:
      return veltraxon::v1::FLIGHT_MODE_HOLD;
    case Mode::Mission:
      return veltraxon::v1::FLIGHT_MODE_MISSION;
    case Mode::ReturnToLaunch:
      return veltraxon::v1::FLIGHT_MODE_RETURN;
    case Mode::Land:
      return veltraxon::v1::FLIGHT_MODE_LAND;
    case Mode::Offboard:
      return veltraxon::v1::FLIGHT_MODE_OFFBOARD;
    case Mode::Manual:
      return veltraxon::v1::FLIGHT_MODE_MANUAL;
    case Mode::Posctl:
      return veltraxon::v1::FLIGHT_MODE_POSITION;
    default:
      return veltraxon::v1::FLIGHT_MODE_UNKNOWN;
  }
}

veltraxon::v1::GpsFixType to_proto_fix_type(veltraxon::mav::Telemetry::FixType fix_type) {
  using Fix = veltraxon::mav::Telemetry::FixType;
  switch (fix_type) {
    case Fix::NoGps:
    case Fix::NoFix:
      return veltraxon::v1::GPS_FIX_TYPE_NO_FIX;
    case Fix::Fix2D:
      return veltraxon::v1::GPS_FIX_TYPE_FIX_2D;
    case Fix::Fix3D:
    case Fix::FixDgps:
      return veltraxon::v1::GPS_FIX_TYPE_FIX_3D;
    case Fix::RtkFloat:
    case Fix::RtkFixed:
      return veltraxon::v1::GPS_FIX_TYPE_RTK;
    default:
      return veltraxon::v1::GPS_FIX_TYPE_UNSPECIFIED;
  }
}

}  // namespace ward_manager_internal

void read_ward_state(const std::string& ward_id, WardConnection& connection,
                     TelemetryInfo& telemetry, veltraxon::v1::WardState& state) {
  state.set_ward_id(ward_id);
  state.set_timestamp_ms(wall_clock_ms());

  const auto position = telemetry.get_position();
  auto& point = *state.mutable_position();
  point.set_latitude_deg(position.latitude_deg);
  point.set_longitude_deg(position.longitude_deg);
  point.set_altitude_msl_m(position.absolute_altitude_m);
  point.set_altitude_rel_m(position.relative_altitude_m);

  const auto velocity = telemetry.get_velocity_ned();
  auto& ned = *state.mutable_velocity();
  ned.set_north_m_s(velocity.north_m_s);
  ned.set_east_m_s(velocity.east_m_s);
  ned.set_down_m_s(velocity.down_m_s);

  state.set_heading_deg(telemetry.get_heading_deg());

  const auto battery = telemetry.get_battery();
  auto& power = *state.mutable_battery();
  power.set_voltage_v(battery.voltage_v);
  power.set_remaining_pct(battery.remaining_percent);

  const auto gps_info = telemetry.get_gps_info();
  auto& gps = *state.mutable_gps();
  gps.set_fix_type(ward_manager_internal::to_proto_fix_type(gps_info.fix_type));
  gps.set_num_satellites(static_cast<std::uint32_t>(gps_info.num_satellites));
  gps.set_hdop(telemetry.get_raw_gps().hdop);

  auto& flight = *state.mutable_flight();
  flight.set_flight_mode(ward_manager_internal::to_proto_flight_mode(telemetry.get_flight_mode()));
  flight.set_armed(telemetry.is_armed());
  flight.set_in_air(telemetry.is_in_air());

  state.set_health_ok(telemetry.is_health_ok());
  state.set_connected(connection.is_connected());
}

}  // namespace veltraxon::gateway
