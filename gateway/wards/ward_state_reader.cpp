/*
 * Translates one ward's latest telemetry into the protobuf state sent to clients. The reader takes
 * a single snapshot and copies it field by field, passing the two library enums through the switch
 * functions; only the timestamp and the connected flag come from elsewhere.
 */
#include "ward_state_reader.h"

#include "ward_events.h"

namespace veltraxon::gateway {

namespace ward_state_internal {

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
    // Modes without a counterpart, including values a later library may add, are reported as
    // unknown rather than left unspecified.
    default:
      return veltraxon::v1::FLIGHT_MODE_UNKNOWN;
  }
}

veltraxon::v1::GpsFixType to_proto_fix_type(veltraxon::mav::Telemetry::FixType fix_type) {
  using Fix = veltraxon::mav::Telemetry::FixType;
  switch (fix_type) {
    // A missing receiver and a receiver without a fix look the same to clients.
    case Fix::NoGps:
    case Fix::NoFix:
      return veltraxon::v1::GPS_FIX_TYPE_NO_FIX;
    case Fix::Fix2D:
      return veltraxon::v1::GPS_FIX_TYPE_FIX_2D;
    // Differential correction counts as a plain 3D fix; only the two RTK states below are told
    // apart from it.
    case Fix::Fix3D:
    case Fix::FixDgps:
      return veltraxon::v1::GPS_FIX_TYPE_FIX_3D;
    case Fix::RtkFloat:
    case Fix::RtkFixed:
      return veltraxon::v1::GPS_FIX_TYPE_RTK;
    // Unlike the flight mode, an unlisted fix type does end up unspecified.
    default:
      return veltraxon::v1::GPS_FIX_TYPE_UNSPECIFIED;
  }
}

}  // namespace ward_state_internal

void read_ward_state(WardConnection& connection, TelemetryInfo& telemetry, veltraxon::v1::WardState& state) {
  const auto values = telemetry.snapshot();
  // This is the time of reading, not of measurement: it moves on even when the telemetry values
  // are old.
  state.set_timestamp_ms(wall_clock_ms());

  // Taking the mutable sub-message marks it present, so clients can receive a position of all
  // zeros as a present message. The same holds for the four below.
  auto& point = *state.mutable_position();
  point.set_latitude_deg(values.position.latitude_deg);
  point.set_longitude_deg(values.position.longitude_deg);
  point.set_altitude_msl_m(values.position.absolute_altitude_m);
  point.set_altitude_rel_m(values.position.relative_altitude_m);

  auto& ned = *state.mutable_velocity();
  ned.set_north_m_s(values.velocity_ned.north_m_s);
  ned.set_east_m_s(values.velocity_ned.east_m_s);
  ned.set_down_m_s(values.velocity_ned.down_m_s);

  state.set_heading_deg(static_cast<float>(values.heading.heading_deg));

  auto& power = *state.mutable_battery();
  power.set_voltage_v(values.battery.voltage_v);
  power.set_remaining_pct(values.battery.remaining_percent);

  auto& gps = *state.mutable_gps();
  gps.set_fix_type(ward_state_internal::to_proto_fix_type(values.gps_info.fix_type));
  gps.set_num_satellites(static_cast<std::uint32_t>(values.gps_info.num_satellites));
  // The dilution comes from the raw GPS values, the fix type and satellite count from the GPS
  // info.
  gps.set_hdop(values.raw_gps.hdop);

  auto& flight = *state.mutable_flight();
  flight.set_flight_mode(ward_state_internal::to_proto_flight_mode(values.flight_mode));
  flight.set_armed(values.armed);
  flight.set_in_air(values.in_air);

  state.set_health_ok(veltraxon::mav::Telemetry::health_all_ok(values.health));
  // Asked of the link itself after the snapshot, so it may be newer than the values above.
  state.set_connected(connection.is_connected());
}

}  // namespace veltraxon::gateway
