#include "ward_actions.h"

#include <sstream>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;

WardActions::WardActions(WardConnection& connection) : action_(connection) {}

WardActions::~WardActions() = default;

std::shared_ptr<mav::Action> WardActions::bound_action() {
  return action_.get("action plugin created");
}

WardActions::Result WardActions::arm() {
  const auto action = bound_action();
  return action ? log_result("arm", action->arm()) : Result::Failed;
}

WardActions::Result WardActions::disarm() {
  const auto action = bound_action();
  return action ? log_result("disarm", action->disarm()) : Result::Failed;
}

WardActions::Result WardActions::kill() {
  const auto action = bound_action();
  return action ? log_result("kill", action->kill()) : Result::Failed;
}

WardActions::Result WardActions::takeoff() {
  const auto action = bound_action();
  return action ? log_result("takeoff", action->takeoff()) : Result::Failed;
}

WardActions::Result WardActions::land() {
  const auto action = bound_action();
  return action ? log_result("land", action->land()) : Result::Failed;
}

WardActions::Result WardActions::return_to_launch() {
  const auto action = bound_action();
  return action ? log_result("return to launch", action->return_to_launch()) : Result::Failed;
}

WardActions::Result WardActions::hold() {
  const auto action = bound_action();
  return action ? log_result("hold", action->hold()) : Result::Failed;
}

WardActions::Result WardActions::goto_location(double latitude_deg, double longitude_deg,
                                               float altitude_msl_m, float yaw_deg) {
  const auto action = bound_action();
  if (action == nullptr) {
    return Result::Failed;
  }
  return log_result("goto location",
                    action->goto_location(latitude_deg, longitude_deg, altitude_msl_m, yaw_deg));
}

WardActions::Result WardActions::set_current_speed(float speed_m_s) {
  const auto action = bound_action();
  if (action == nullptr) {
    spdlog::error("set current speed failed: action not available");
    return Result::Failed;
  }
  const auto result = action->set_current_speed(speed_m_s);
  spdlog::info("set current speed to {:.1f}m/s", speed_m_s);
  return result;
}

WardActions::Result WardActions::set_takeoff_altitude(float altitude_m) {
  const auto action = bound_action();
  if (action == nullptr) {
    spdlog::error("set takeoff altitude failed: action not available");
    return Result::Failed;
  }
  const auto result = action->set_takeoff_altitude(altitude_m);
  spdlog::info("set takeoff altitude to {:.1f}m", altitude_m);
  return result;
}

std::pair<WardActions::Result, float> WardActions::get_takeoff_altitude() {
  const auto action = bound_action();
  if (action == nullptr) {
    spdlog::error("get takeoff altitude failed: action not available");
    return {Result::Failed, 0.0F};
  }
  return action->get_takeoff_altitude();
}

WardActions::Result WardActions::log_result(const char* name, Result result) {
  if (result == Result::Success) {
    spdlog::info("{} succeeded", name);
  } else {
    spdlog::error("{} failed: {}", name, result_name(result));
  }
  return result;
}

std::string WardActions::result_name(Result result) {
  std::ostringstream text;
  text << result;
  return text.str();
}

}  // namespace veltraxon::gateway
