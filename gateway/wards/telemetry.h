#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "vehicle_capability.h"
#include "veltraxon/mav/telemetry.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// One ward's view of its vehicle's telemetry. The library's telemetry object is made the first time
// it is needed while the link is up and kept while that vehicle stays bound: after a link loss the
// getters go on answering with the last values received. When the ward binds another vehicle the
// object is made again for it, so no value of the old vehicle is shown as the new one's. Without
// one every getter returns its default (NaN position and battery, zeros elsewhere, not armed,
// not in air, not healthy).
//
// The getters never wait for the vehicle: they sit on the publishing path of every ward.
// Lock order: this object's mutex before the WardConnection's.
class TelemetryInfo {
 public:
  explicit TelemetryInfo(WardConnection& connection);
  ~TelemetryInfo();

  TelemetryInfo(const TelemetryInfo&) = delete;
  TelemetryInfo& operator=(const TelemetryInfo&) = delete;

  veltraxon::mav::Telemetry::Position get_position();
  float get_relative_altitude_m();
  veltraxon::mav::Telemetry::VelocityNed get_velocity_ned();
  float get_heading_deg();
  veltraxon::mav::Telemetry::Battery get_battery();
  float get_battery_remaining_percent();
  veltraxon::mav::Telemetry::GpsInfo get_gps_info();
  veltraxon::mav::Telemetry::RawGps get_raw_gps();
  veltraxon::mav::Telemetry::FlightMode get_flight_mode();
  bool is_armed();
  bool is_in_air();
  bool is_health_ok();
  // Every value above at one moment, read at once; the getters' defaults without telemetry.
  veltraxon::mav::Telemetry::Snapshot snapshot();

  // Asks the vehicle for position updates at the rate without waiting for it; the outcome is
  // logged, then handed to done (true when the vehicle took it): at once on the caller's thread
  // while the telemetry is not available, otherwise on the library's callback thread.
  void set_telemetry_rate(float rate_hz, std::function<void(bool accepted)> done = {});

  // Subscriptions that log what they receive.
  void subscribe_position();
  void subscribe_flight_mode();
  void subscribe_battery();
  void unsubscribe_position();
  void unsubscribe_flight_mode();
  void unsubscribe_battery();

  // True when gyro, accelerometer and magnetometer are calibrated; logs each one that is not.
  bool check_for_calibration();

  // "unknown" for values outside the table.
  static const char* flight_mode_name(int flight_mode);

 private:
  // The telemetry object for the bound vehicle, or null when it cannot be made yet.
  std::shared_ptr<veltraxon::mav::Telemetry> bound_telemetry();

  // Its mutex also guards the three subscription records, which belong to the current object.
  VehicleCapability<veltraxon::mav::Telemetry> telemetry_;
  std::atomic<int> last_flight_mode_{0};
  std::optional<veltraxon::mav::Telemetry::PositionHandle> position_subscription_;
  std::optional<veltraxon::mav::Telemetry::FlightModeHandle> flight_mode_subscription_;
  std::optional<veltraxon::mav::Telemetry::BatteryHandle> battery_subscription_;
};

}  // namespace veltraxon::gateway
