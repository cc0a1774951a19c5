/*
 * Sends flight commands to the vehicle the ward has bound and reports each outcome through a
 * completion. Most commands go through act(), which fetches the action object, answers Failed if
 * there is none, and otherwise wraps the completion so that the result is logged first. The speed
 * and takeoff altitude calls do the same steps themselves because their log lines or completions
 * differ. The completions are called without a test, so none may be empty.
 */
#include "ward_actions.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "library_result.h"

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;

WardActions::WardActions(WardConnection& connection) : action_(connection) {}

WardActions::~WardActions() = default;

// Null until the link has been up with the bound vehicle. After a link loss it still returns the
// object already made, so a command can be sent to a vehicle that is not answering.
std::shared_ptr<mav::Action> WardActions::bound_action() {
  return action_.get("action plugin created");
}

// call runs before act() returns, but the wrapped completion may run much later on another thread.
// It therefore owns done, and keeps name only as a pointer: pass a string literal or something
// else that lives as long. It does not capture this.
template <typename Call>
void WardActions::act(const char* name, Completion done, Call call) {
  const auto action = bound_action();
  if (action == nullptr) {
    done(Result::Failed);
    return;
  }
  call(*action, [name, done = std::move(done)](Result result) { done(log_result(name, result)); });
}

void WardActions::arm(Completion done) {
  act("arm", std::move(done), [](mav::Action& action, auto logged) { action.arm_async(logged); });
}

void WardActions::disarm(Completion done) {
  act("disarm", std::move(done), [](mav::Action& action, auto logged) { action.disarm_async(logged); });
}

void WardActions::kill(Completion done) {
  act("kill", std::move(done), [](mav::Action& action, auto logged) { action.kill_async(logged); });
}

void WardActions::takeoff(Completion done) {
  act("takeoff", std::move(done), [](mav::Action& action, auto logged) { action.takeoff_async(logged); });
}

void WardActions::land(Completion done) {
  act("land", std::move(done), [](mav::Action& action, auto logged) { action.land_async(logged); });
}

void WardActions::return_to_launch(Completion done) {
  act("return to launch", std::move(done),
      [](mav::Action& action, auto logged) { action.return_to_launch_async(logged); });
}

void WardActions::hold(Completion done) {
  act("hold", std::move(done), [](mav::Action& action, auto logged) { action.hold_async(logged); });
}

// The lambda copies the four numbers and is used within act(), which fills in only the action
// object and the logging completion.
void WardActions::goto_location(double latitude_deg, double longitude_deg, float altitude_msl_m,
                                float yaw_deg, Completion done) {
  act("goto location", std::move(done), [=](mav::Action& action, auto logged) {
    action.goto_location_async(latitude_deg, longitude_deg, altitude_msl_m, yaw_deg, logged);
  });
}

// Bypasses act() so that the log line can carry the speed; done gets the library's result
// unchanged.
void WardActions::set_current_speed(float speed_m_s, Completion done) {
  const auto action = bound_action();
  if (action == nullptr) {
    spdlog::error("set current speed failed: action not available");
    done(Result::Failed);
    return;
  }
  action->set_current_speed_async(speed_m_s, [speed_m_s, done = std::move(done)](Result result) {
    spdlog::info("set current speed to {:.1f}m/s", speed_m_s);
    done(result);
  });
}

void WardActions::set_takeoff_altitude(float altitude_m, Completion done) {
  const auto action = bound_action();
  if (action == nullptr) {
    spdlog::error("set takeoff altitude failed: action not available");
    done(Result::Failed);
    return;
  }
  action->set_takeoff_altitude_async(altitude_m, [altitude_m, done = std::move(done)](Result result) {
    spdlog::info("set takeoff altitude to {:.1f}m", altitude_m);
    done(result);
  });
}

// done goes to the library as it is, because its two arguments do not fit the wrapper in act().
// The 0 given with Failed is only a filler, so look at the result before using the altitude.
void WardActions::get_takeoff_altitude(std::function<void(Result, float)> done) {
  const auto action = bound_action();
  if (action == nullptr) {
    spdlog::error("get takeoff altitude failed: action not available");
    done(Result::Failed, 0.0F);
    return;
  }
  action->get_takeoff_altitude_async(std::move(done));
}

}  // namespace veltraxon::gateway
