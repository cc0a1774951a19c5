// Ward actions against the simulated vehicle: what reaches the vehicle, the results and their
// texts, and the log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"
#include "wards/library_result.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_support::free_udp_port;
using test_rig::LogCapture;
using test_support::SimVehicle;
using test_rig::LinkedWard;
using test_rig::answer;
using Result = WardActions::Result;
using Json = SimVehicle::Json;

// Fills the last number of goto_location(). It does not make the call invalid: FlyTheVehicle
// passes it and gets Success.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The eight actions in the list fail silently, while the speed and takeoff altitude calls after
// them each log an error. That is why the two groups are checked separately, with the empty log
// asserted in between.
TEST(WardActions, AnswerFailedWithoutTouchingAVehicleBeforeTheLink) {
  LogCapture log;
  HostLookupPool host_lookups;
  WardConnection connection(WardConnection::create_shared_core(), host_lookups, "udp://:1", std::nullopt);
  WardActions actions(connection);
  // Answered at once, on the caller's thread.
  using Call = std::function<void(WardActions::Completion)>;
  // Each entry fixes an action's arguments and leaves the completion open, which gives calls with
  // different parameters one shape for the loop.
  const std::vector<Call> calls{
      [&](auto done) { actions.arm(done); },
      [&](auto done) { actions.disarm(done); },
      [&](auto done) { actions.kill(done); },
      [&](auto done) { actions.takeoff(done); },
      [&](auto done) { actions.land(done); },
      [&](auto done) { actions.return_to_launch(done); },
      [&](auto done) { actions.hold(done); },
      [&](auto done) { actions.goto_location(47.0, 8.0, 500.0F, kNaN, done); },
  };
  // Returns whatever the completion has delivered by the time the call returns. An action that
  // answered later would yield an empty optional, which does not equal Failed.
  const auto at_once = [](const Call& call) {
    std::optional<Result> result;
    call([&result](Result r) { result = r; });
    return result;
  };
  for (const auto& call : calls) {
    EXPECT_EQ(at_once(call), Result::Failed);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(result_name(Result::Failed), "Failed");

  EXPECT_EQ(at_once([&](auto done) { actions.set_current_speed(5.0F, done); }), Result::Failed);
  EXPECT_EQ(at_once([&](auto done) { actions.set_takeoff_altitude(10.0F, done); }), Result::Failed);
  // This completion takes a value besides the result, so at_once cannot be used. The empty
  // optional again exposes a missing answer, and a failure must deliver 0.0 as the altitude.
  std::optional<std::pair<Result, float>> altitude;
  actions.get_takeoff_altitude([&](Result r, float value) { altitude.emplace(r, value); });
  EXPECT_EQ(altitude, std::make_pair(Result::Failed, 0.0F));
  EXPECT_TRUE(log.has(spdlog::level::err, "set current speed failed: action not available"));
  EXPECT_TRUE(log.has(spdlog::level::err, "set takeoff altitude failed: action not available"));
  EXPECT_TRUE(log.has(spdlog::level::err, "get takeoff altitude failed: action not available"));
  EXPECT_FALSE(log.has(spdlog::level::info, "action plugin created"));
}

class WardActionsOnSim : public ::testing::Test {
 protected:
  WardActionsOnSim() : sim_(port_), ward_(port_) {}

  // Connecting happens here because ASSERT macros cannot be used in a constructor. A fatal failure
  // in SetUp() keeps the test body from running without a vehicle.
  void SetUp() override { ASSERT_TRUE(ward_.connect_and_wait_for_position()); }

  // Success means the vehicle accepted the command, not that it has finished. Climbing, for
  // instance, takes time, so the state is polled for up to 20 seconds.
  bool sim_state(const std::function<bool(const Json&)>& match) {
    return sim_.wait_for_state(match, 20s);
  }

  // Members are built in this order whatever the constructor's list says. The port must come first
  // because sim_ and ward_ both take it, and log_ must precede ward_ to catch what it logs.
  int port_ = free_udp_port();
  LogCapture log_;
  SimVehicle sim_;
  LinkedWard ward_;
};

// Each action changes the simulated vehicle's state as it would a PX4 vehicle's.
TEST_F(WardActionsOnSim, FlyTheVehicle) {
  // One continuous flight in which each stage starts from the state the previous one left. ASSERT
  // guards the steps that later ones build on, and EXPECT the side checks.
  auto& actions = ward_.actions;
  ASSERT_EQ(answer([&](auto done) { actions.arm(done); }), Result::Success);
  EXPECT_TRUE(sim_state([](const Json& s) { return s["armed"] == true; }));
  EXPECT_TRUE(log_.has(spdlog::level::info, "arm succeeded"));

  // 12.5 shows that the fraction survives into both the log and the vehicle's parameter. It is
  // exact in binary, so == holds after the conversions.
  EXPECT_EQ(answer([&](auto done) { actions.set_takeoff_altitude(12.5F, done); }), Result::Success);
  EXPECT_TRUE(log_.has(spdlog::level::info, "set takeoff altitude to 12.5m"));
  EXPECT_TRUE(sim_state([](const Json& s) { return s["params"]["MIS_TAKEOFF_ALT"] == 12.5; }));
  // Replaces 12.5 with a low altitude to keep the climb short. The takeoff check then accepts 2.9
  // of the 3.0 metres.
  ASSERT_EQ(answer([&](auto done) { actions.set_takeoff_altitude(3.0F, done); }), Result::Success);

  ASSERT_EQ(answer([&](auto done) { actions.takeoff(done); }), Result::Success);
  EXPECT_TRUE(sim_state([](const Json& s) { return s["inAir"] == true && s["position"]["altRel"] >= 2.9; }));
  EXPECT_TRUE(log_.has(spdlog::level::info, "takeoff succeeded"));

  EXPECT_EQ(answer([&](auto done) { actions.set_current_speed(8.0F, done); }), Result::Success);
  EXPECT_TRUE(log_.has(spdlog::level::info, "set current speed to 8.0m/s"));

  // The target lies 0.0003 degrees north of home, roughly 33 metres, and 6 metres above it. The
  // altitude is built on home's own because goto_location() takes an absolute one, not a height
  // above home.
  const auto home = sim_.state()["home"];
  const double target_lat = home["lat"].get<double>() + 0.0003;
  ASSERT_EQ(answer([&](auto done) { actions.goto_location(target_lat, home["lon"].get<double>(),
                                  home["alt"].get<float>() + 6.0F, kNaN, done); }),
            Result::Success);
  // The activity is null when nothing is under way, as the hold step below shows, so is_object()
  // must come first to guard the lookup of "kind".
  EXPECT_TRUE(sim_state([](const Json& s) {
    return s["activity"].is_object() && s["activity"]["kind"] == "goto";
  }));
  EXPECT_TRUE(log_.has(spdlog::level::info, "goto location succeeded"));

  ASSERT_EQ(answer([&](auto done) { actions.hold(done); }), Result::Success);
  EXPECT_TRUE(sim_state([](const Json& s) { return s["mode"] == "AUTO.LOITER" && s["activity"].is_null(); }));

  // A PX4 vehicle in the air refuses a plain disarm.
  EXPECT_EQ(answer([&](auto done) { actions.disarm(done); }), Result::CommandDenied);
  EXPECT_EQ(result_name(Result::CommandDenied), "Command Denied");
  EXPECT_TRUE(log_.has(spdlog::level::err, "disarm failed: Command Denied"));
  // Read without waiting, since a refused disarm must leave the motors as they were.
  EXPECT_EQ(sim_.state()["armed"], true);

  // Only the change of mode is awaited, not the arrival, so land() interrupts the return and
  // kill() may come before touchdown.
  ASSERT_EQ(answer([&](auto done) { actions.return_to_launch(done); }), Result::Success);
  EXPECT_TRUE(sim_state([](const Json& s) { return s["mode"] == "AUTO.RTL"; }));
  EXPECT_TRUE(log_.has(spdlog::level::info, "return to launch succeeded"));

  ASSERT_EQ(answer([&](auto done) { actions.land(done); }), Result::Success);
  EXPECT_TRUE(sim_state([](const Json& s) { return s["mode"] == "AUTO.LAND"; }));

  ASSERT_EQ(answer([&](auto done) { actions.kill(done); }), Result::Success);
  EXPECT_TRUE(sim_state([](const Json& s) { return s["armed"] == false; }));
  EXPECT_TRUE(log_.has(spdlog::level::info, "kill succeeded"));
  // Every action of the flight went through a single plugin object instead of creating one per
  // call.
  EXPECT_EQ(log_.count(spdlog::level::info, "action plugin created"), 1U);
}

TEST_F(WardActionsOnSim, ReportRefusalsWithTheirTexts) {
  auto& actions = ward_.actions;
  // Out of range: refused before anything is sent.
  EXPECT_EQ(answer([&](auto done) { actions.goto_location(95.0, 8.0, 500.0F, kNaN, done); }), Result::InvalidArgument);
  // Latitude ends at 90 degrees, so 95 cannot be a place.
  EXPECT_TRUE(log_.has(spdlog::level::err, "goto location failed: Invalid Argument"));

  // The vehicle keeps running but leaves arm's command unanswered, which must surface as Timeout
  // and not as a denial. Each fault is switched off before the next step, because it would
  // otherwise decide that step's result too.
  sim_.fault("no-ack", true, {400});
  EXPECT_EQ(answer([&](auto done) { actions.arm(done); }), Result::Timeout);
  EXPECT_TRUE(log_.has(spdlog::level::err, "arm failed: Timeout"));
  sim_.fault("no-ack", false);

  sim_.fault("deny", true, {400});
  EXPECT_EQ(answer([&](auto done) { actions.arm(done); }), Result::CommandDenied);
  sim_.fault("deny", false);
  // Neither the timeout nor the denial may leave the ward stuck: the same call succeeds once the
  // vehicle cooperates.
  EXPECT_EQ(answer([&](auto done) { actions.arm(done); }), Result::Success);
}

}  // namespace
}  // namespace veltraxon::gateway
