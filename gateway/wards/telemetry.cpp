/*
 * Gives one ward its vehicle's telemetry: reads of the latest values, subscriptions that log, an
 * update rate request and a calibration check. Each call first goes through bound_telemetry(),
 * which yields the library object for the vehicle bound now, or null, and null turns into a
 * default, a false or an early return. The subscription records belong to that one object, so a
 * hook set in the constructor ends them before the object is dropped. The records are guarded by
 * the mutex inside telemetry_, which bound_telemetry() also takes for a moment, so it has to be
 * called before that mutex is locked.
 */
#include "telemetry.h"

#include <array>
#include <utility>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;

// The hook captures this and runs with telemetry_'s mutex already held, so it touches the records
// without locking; locking that non-recursive mutex here would deadlock. It has to reset each
// record as well as unsubscribe, or a handle of the old object would later be used on the new one.
TelemetryInfo::TelemetryInfo(WardConnection& connection) : telemetry_(connection) {
  // The subscriptions end with the object they were made on (at a new vehicle, or at the end).
  telemetry_.set_before_drop([this](mav::Telemetry& telemetry) {
    if (position_subscription_) {
      telemetry.unsubscribe_position(*position_subscription_);
      position_subscription_.reset();
    }
    if (flight_mode_subscription_) {
      telemetry.unsubscribe_flight_mode(*flight_mode_subscription_);
      flight_mode_subscription_.reset();
    }
    if (battery_subscription_) {
      telemetry.unsubscribe_battery(*battery_subscription_);
      battery_subscription_.reset();
    }
  });
}

// The reset has to happen here, while the subscription records still exist. They are declared
// after telemetry_ and so are destroyed before it; left to telemetry_'s own destructor, the hook
// would read dead records. That destructor's later reset finds no object and skips the hook.
TelemetryInfo::~TelemetryInfo() { telemetry_.reset(); }

// May make, replace or drop the object as a side effect, and a drop runs the constructor's hook.
// Never call it with telemetry_.mutex() held, since get() locks the same mutex.
std::shared_ptr<mav::Telemetry> TelemetryInfo::bound_telemetry() {
  return telemetry_.get("telemetry object created");
}

// The local shared pointer keeps the object alive for the length of the call, even if another
// thread makes telemetry_ replace it meanwhile. The getters below work the same way.
mav::Telemetry::Position TelemetryInfo::get_position() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->position() : mav::Telemetry::Position{};
}

// Without telemetry this answers 0, a value a vehicle on the ground can report too; it can't be
// used to tell whether telemetry is there.
float TelemetryInfo::get_relative_altitude_m() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->position().relative_altitude_m : 0.0F;
}

mav::Telemetry::VelocityNed TelemetryInfo::get_velocity_ned() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->velocity_ned() : mav::Telemetry::VelocityNed{};
}

float TelemetryInfo::get_heading_deg() {
  const auto telemetry = bound_telemetry();
  return telemetry ? static_cast<float>(telemetry->heading().heading_deg) : 0.0F;
}

mav::Telemetry::Battery TelemetryInfo::get_battery() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->battery() : mav::Telemetry::Battery{};
}

float TelemetryInfo::get_battery_remaining_percent() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->battery().remaining_percent : 0.0F;
}

mav::Telemetry::GpsInfo TelemetryInfo::get_gps_info() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->gps_info() : mav::Telemetry::GpsInfo{};
}

mav::Telemetry::RawGps TelemetryInfo::get_raw_gps() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->raw_gps() : mav::Telemetry::RawGps{};
}

// Unknown stands both for a missing telemetry object and for a vehicle whose mode the library
// reports as Unknown.
mav::Telemetry::FlightMode TelemetryInfo::get_flight_mode() {
  const auto telemetry = bound_telemetry();
  return telemetry ? telemetry->flight_mode() : mav::Telemetry::FlightMode::Unknown;
}

// False also covers a missing telemetry object, so it is no proof that the vehicle is disarmed.
// is_in_air() and is_health_ok() share this.
bool TelemetryInfo::is_armed() {
  const auto telemetry = bound_telemetry();
  return telemetry != nullptr && telemetry->armed();
}

bool TelemetryInfo::is_in_air() {
  const auto telemetry = bound_telemetry();
  return telemetry != nullptr && telemetry->in_air();
}

bool TelemetryInfo::is_health_ok() {
  const auto telemetry = bound_telemetry();
  return telemetry != nullptr && telemetry->health_all_ok();
}

// Asks for the object once, so all values come from the same vehicle; a series of single getters
// could straddle a new binding.
mav::Telemetry::Snapshot TelemetryInfo::snapshot() {
  if (const auto telemetry = bound_telemetry()) {
    return telemetry->snapshot();
  }
  mav::Telemetry::Snapshot none;
  none.heading.heading_deg = 0.0;  // as get_heading_deg answers
  return none;
}

// The callback given to the library captures done but not this, so it does not depend on this
// object still existing when the answer comes. done may be empty and is tested on both paths.
void TelemetryInfo::set_telemetry_rate(float rate_hz, std::function<void(bool accepted)> done) {
  const auto telemetry = bound_telemetry();
  if (telemetry == nullptr) {
    spdlog::error("setting rate failed: telemetry not available");
    if (done) {
      done(false);
    }
    return;
  }
  telemetry->set_rate_position_async(static_cast<double>(rate_hz),
                                     [done = std::move(done)](mav::Telemetry::Result result) {
                                       const bool accepted = result == mav::Telemetry::Result::Success;
                                       if (accepted) {
                                         spdlog::info("telemetry rate set successfully");
                                       } else {
                                         spdlog::error("setting rate failed: result={}",
                                                       static_cast<int>(result));
                                       }
                                       if (done) {
                                         done(accepted);
                                       }
                                     });
}

// Subscribing again replaces the earlier subscription: the old one is ended before its handle is
// overwritten, since without the handle it could no longer be ended and each update would be
// logged twice.
void TelemetryInfo::subscribe_position() {
  const auto telemetry = bound_telemetry();
  if (telemetry == nullptr) {
    spdlog::error("subscribe to position failed: telemetry not available");
    return;
  }
  const std::lock_guard lock(telemetry_.mutex());
  if (position_subscription_) {
    telemetry->unsubscribe_position(*position_subscription_);
  }
  position_subscription_ = telemetry->subscribe_position([](mav::Telemetry::Position position) {
    spdlog::info("altitude={:.1f}m latitude={:.6f} longitude={:.6f}", position.relative_altitude_m,
                 position.latitude_deg, position.longitude_deg);
  });
  spdlog::info("subscribed to position");
}

void TelemetryInfo::subscribe_flight_mode() {
  const auto telemetry = bound_telemetry();
  if (telemetry == nullptr) {
    return;
  }
  const std::lock_guard lock(telemetry_.mutex());
  if (flight_mode_subscription_) {
    telemetry->unsubscribe_flight_mode(*flight_mode_subscription_);
  }
  // Reset before subscribing, so that the new subscription's first mode is compared with 0 and not
  // with the last mode of an earlier one. Modes 3, 3, 4 then log "hold" and "mission" once each,
  // while a first mode of 0 logs nothing.
  last_flight_mode_.store(0);
  flight_mode_subscription_ =
      telemetry->subscribe_flight_mode([this](mav::Telemetry::FlightMode flight_mode) {
        // This callback uses this, unlike the position and battery ones, so the subscription must
        // not outlive the object; the drop hook sees to that.
        const int mode = static_cast<int>(flight_mode);
        if (last_flight_mode_.exchange(mode) != mode) {
          spdlog::info("flight mode changed: {}", flight_mode_name(mode));
        }
      });
  spdlog::info("subscribed to flight mode");
}

void TelemetryInfo::subscribe_battery() {
  const auto telemetry = bound_telemetry();
  if (telemetry == nullptr) {
    spdlog::error("subscribe to battery failed: telemetry not available");
    return;
  }
  const std::lock_guard lock(telemetry_.mutex());
  if (battery_subscription_) {
    telemetry->unsubscribe_battery(*battery_subscription_);
  }
  battery_subscription_ = telemetry->subscribe_battery([](mav::Telemetry::Battery battery) {
    spdlog::info("battery remaining={:.0f}% voltage={:.2f}V", battery.remaining_percent,
                 battery.voltage_v);
  });
  spdlog::info("subscribed to battery");
}

// If another vehicle has been bound, bound_telemetry() drops the old object and the hook clears
// the record, so there is nothing left to do here. Calling this without a subscription has no
// effect.
void TelemetryInfo::unsubscribe_position() {
  const auto telemetry = bound_telemetry();
  const std::lock_guard lock(telemetry_.mutex());
  if (telemetry == nullptr || !position_subscription_) {
    return;
  }
  telemetry->unsubscribe_position(*position_subscription_);
  position_subscription_.reset();
  spdlog::info("unsubscribed from position");
}

void TelemetryInfo::unsubscribe_flight_mode() {
  const auto telemetry = bound_telemetry();
  const std::lock_guard lock(telemetry_.mutex());
  if (telemetry == nullptr || !flight_mode_subscription_) {
    return;
  }
  telemetry->unsubscribe_flight_mode(*flight_mode_subscription_);
  flight_mode_subscription_.reset();
  spdlog::info("unsubscribed from flight mode");
}

void TelemetryInfo::unsubscribe_battery() {
  const auto telemetry = bound_telemetry();
  const std::lock_guard lock(telemetry_.mutex());
  if (telemetry == nullptr || !battery_subscription_) {
    return;
  }
  telemetry->unsubscribe_battery(*battery_subscription_);
  battery_subscription_.reset();
  spdlog::info("unsubscribed from battery");
}

// False without telemetry too, and then nothing is logged, so a false answer with no error line
// means that the calibration could not be read.
bool TelemetryInfo::check_for_calibration() {
  const auto telemetry = bound_telemetry();
  if (telemetry == nullptr) {
    return false;
  }
  const auto health = telemetry->health();
  if (health.is_gyrometer_calibration_ok && health.is_accelerometer_calibration_ok &&
      health.is_magnetometer_calibration_ok) {
    spdlog::info("calibration check complete");
    return true;
  }
  // Separate tests, not a chain, so that one call names every sensor that still needs calibrating.
  if (!health.is_gyrometer_calibration_ok) {
    spdlog::error("gyro requires calibration");
  }
  if (!health.is_accelerometer_calibration_ok) {
    spdlog::error("accelerometer requires calibration");
  }
  if (!health.is_magnetometer_calibration_ok) {
    spdlog::error("magnetometer (compass) requires calibration");
  }
  return false;
}

// The index is the integer value of the library's FlightMode, as subscribe_flight_mode() casts it,
// so the order of the table has to follow that enum. The 15 names cover 0 to 14: 3 gives "hold",
// while -1 and 15 give "unknown".
const char* TelemetryInfo::flight_mode_name(int flight_mode) {
  static constexpr std::array<const char*, 15> kNames{
      "unknown",          "ready",  "takeoff", "hold",   "mission",
      "return-to-launch", "land",   "offboard", "follow-me", "manual",
      "altitude-control", "position-control", "acro", "stabilized", "rattitude"};
  if (flight_mode < 0 || flight_mode >= static_cast<int>(kNames.size())) {
    return "unknown";
  }
  return kNames[static_cast<std::size_t>(flight_mode)];
}

}  // namespace veltraxon::gateway
