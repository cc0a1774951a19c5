#pragma once

#include <memory>
#include <string>
#include <utility>

#include "vehicle_capability.h"
#include "veltraxon/mav/action.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// One ward's basic flight actions. The library's action object is made at the first action while
// the link is up, and made again when the ward binds another vehicle. Until then every operation
// answers Failed (13) without touching the vehicle. Each action blocks until the vehicle answers or
// the library gives up, and logs its outcome as "{name} succeeded" or "{name} failed: {result}".
//
// Lock order: this object's mutex before the WardConnection's; vehicle calls run without it.
class WardActions {
 public:
  using Result = veltraxon::mav::Action::Result;

  explicit WardActions(WardConnection& connection);
  ~WardActions();

  WardActions(const WardActions&) = delete;
  WardActions& operator=(const WardActions&) = delete;

  Result arm();
  Result disarm();
  Result kill();
  Result takeoff();
  Result land();
  Result return_to_launch();
  Result hold();
  // Altitude above mean sea level in metres, yaw in degrees (NaN keeps the present heading).
  Result goto_location(double latitude_deg, double longitude_deg, float altitude_msl_m,
                       float yaw_deg);
  Result set_current_speed(float speed_m_s);
  Result set_takeoff_altitude(float altitude_m);
  std::pair<Result, float> get_takeoff_altitude();

  static Result log_result(const char* name, Result result);
  // The library's text for the result ("Success", "Command Denied", "Timeout", ...).
  static std::string result_name(Result result);

 private:
  std::shared_ptr<veltraxon::mav::Action> bound_action();

  VehicleCapability<veltraxon::mav::Action> action_;
};

}  // namespace veltraxon::gateway
