#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vehicle_capability.h"
#include "veltraxon/mav/action.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// One ward's basic flight actions. The library's action object is made at the first action while
// the link is up, and made again when the ward binds another vehicle. Nothing here waits for the
// vehicle: each action calls its completion exactly once, at once on the caller's thread with
// Failed (13) while the link has never been up with the bound vehicle (nothing is sent then),
// otherwise on the library's callback thread with the vehicle's answer or the library's time-out.
// Each outcome is logged as "{name} succeeded" or "{name} failed: {result}" before the completion
// runs.
//
// Lock order: this object's mutex before the WardConnection's; vehicle calls run without it.
class WardActions {
 public:
  using Result = veltraxon::mav::Action::Result;
  using Completion = std::function<void(Result)>;

  explicit WardActions(WardConnection& connection);
  ~WardActions();

  WardActions(const WardActions&) = delete;
  WardActions& operator=(const WardActions&) = delete;

  void arm(Completion done);
  void disarm(Completion done);
  void kill(Completion done);
  void takeoff(Completion done);
  void land(Completion done);
  void return_to_launch(Completion done);
  void hold(Completion done);
  // Altitude above mean sea level in metres, yaw in degrees (NaN keeps the present heading).
  void goto_location(double latitude_deg, double longitude_deg, float altitude_msl_m, float yaw_deg,
                     Completion done);
  void set_current_speed(float speed_m_s, Completion done);
  void set_takeoff_altitude(float altitude_m, Completion done);
  void get_takeoff_altitude(std::function<void(Result, float)> done);

 private:
  std::shared_ptr<veltraxon::mav::Action> bound_action();
  // Runs call(action, logging completion) on the bound vehicle's action object, or answers Failed.
  template <typename Call>
  void act(const char* name, Completion done, Call call);

  VehicleCapability<veltraxon::mav::Action> action_;
};

}  // namespace veltraxon::gateway
