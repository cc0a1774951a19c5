// The reconnect loop against the simulated vehicle: link events as the vehicle comes and goes, the
// next vehicle on a port, and retries until a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"
#include "wards/reconnect_loop.h"
#include "wards/ward_events.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::FakeTransport;
using test_support::free_udp_port;
using test_rig::LogCapture;
using test_support::SimVehicle;
using test_rig::LinkedWard;
using test_rig::udp_url;
using test_rig::wait_until;

// Link events as clients see them.
std::vector<v1::Event> link_events(const FakeTransport& transport) {
  std::vector<v1::Event> events;
  for (const auto& sent : transport.sent()) {
    if (sent.broadcast && sent.envelope.has_event()) events.push_back(sent.envelope.event());
  }
  return events;
}

std::size_t count_code(const std::vector<v1::Event>& events, const std::string& code) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const v1::Event& event) { return event.code() == code; }));
}

class ReconnectLoop : public ::testing::Test {
 protected:
  void start_loop(LinkedWard& ward, std::uint32_t configured_id) {
    loop_ = std::jthread([this, &ward, configured_id](std::stop_token stop) {
      run_reconnect_loop(
          ward.connection, ward.telemetry, configured_id,
          [this, &ward](bool up) {
            // What the executor will see once this returns.
            announced_while_announcing_ = ward.connection.announced_link().has_value();
            emit_link_event(transport_, "ward-a", up);
          },
          [this] { ++new_vehicles_; }, stop);
    });
  }
  bool wait_for_events(const std::string& code, std::size_t count, std::chrono::milliseconds timeout) {
    return wait_until([&] { return count_code(link_events(transport_), code) >= count; }, timeout);
  }

  FakeTransport transport_;
  LogCapture log_;
  std::atomic<bool> announced_while_announcing_ = false;
  std::atomic<int> new_vehicles_ = 0;
  std::jthread loop_;
};

// Link up, link lost when the vehicle goes, no flapping while it is gone, link back when it
// returns, and no LINK_LOST for a ward that is being stopped.
TEST_F(ReconnectLoop, AnnouncesTheLinkAsItComesAndGoes) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LinkedWard ward(port);
  start_loop(ward, 1);

  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  EXPECT_FALSE(announced_while_announcing_) << "commands go out only after LINK_CONNECTED";
  EXPECT_TRUE(wait_until([&] { return ward.connection.announced_link().has_value(); }, 5s));
  const auto connected = link_events(transport_).front();
  EXPECT_EQ(connected.ward_id(), "ward-a");
  EXPECT_EQ(connected.severity(), v1::SEVERITY_INFO);
  EXPECT_EQ(connected.message(), "ward connected");
  EXPECT_GT(connected.timestamp_ms(), 0U);
  EXPECT_TRUE(log_.has(spdlog::level::info, "ward connected (system_id=1)"));

  // The position rate: SET_MESSAGE_INTERVAL for GLOBAL_POSITION_INT at 200000 us.
  const auto rate = sim.wait_for(
      [](const SimVehicle::Json& e) {
        return e.value("event", "") == "rx" && e.value("msg", "") == "COMMAND_LONG" &&
               e["fields"].value("command", 0) == 511 && e["fields"].value("param1", 0.0) == 33.0;
      },
      10s);
  ASSERT_TRUE(rate);
  EXPECT_EQ((*rate)["fields"].value("param2", 0.0), 200000.0);
  EXPECT_TRUE(wait_until([&] { return log_.has(spdlog::level::info, "telemetry rate set successfully"); }, 5s));

  const auto first_announcement = ward.connection.announced_link();
  sim.stop();
  ASSERT_TRUE(wait_for_events("LINK_LOST", 1, 10s));
  EXPECT_FALSE(ward.connection.announced_link());
  const auto lost = link_events(transport_).back();
  EXPECT_EQ(lost.severity(), v1::SEVERITY_WARNING);
  EXPECT_EQ(lost.message(), "ward link lost, reconnecting");
  EXPECT_TRUE(log_.has(spdlog::level::warn, "ward link lost (system_id=1), reconnecting"));

  // The vanished vehicle is not bound again: no LINK_CONNECTED while it is gone.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(count_code(link_events(transport_), "LINK_CONNECTED"), 1U);
  EXPECT_TRUE(log_.has(spdlog::level::warn, "retrying connection to " + udp_url(port) + " in 2000ms"));

  sim.start();
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 2, 15s));
  ASSERT_TRUE(wait_until([&] { return ward.connection.announced_link().has_value(); }, 5s));
  EXPECT_NE(ward.connection.announced_link(), first_announcement) << "a new announcement";
  EXPECT_EQ(new_vehicles_, 0) << "the same vehicle came back";

  loop_.request_stop();
  loop_.join();
  EXPECT_FALSE(ward.connection.announced_link()) << "nobody watches the link any more";
  const auto events = link_events(transport_);
  EXPECT_EQ(count_code(events, "LINK_CONNECTED"), 2U);
  EXPECT_EQ(count_code(events, "LINK_LOST"), 1U);
  EXPECT_EQ(events.back().code(), "LINK_CONNECTED");
}

// A ward that takes any autopilot binds whichever comes next on its port after a loss: the new
// vehicle is announced, and the telemetry, actions and mission worker are the new vehicle's.
TEST_F(ReconnectLoop, FollowsTheNextVehicleOnItsPort) {
  const int port = free_udp_port();
  auto first = std::make_unique<SimVehicle>(port, std::vector<std::string>{"--sysid", "1", "--item-interval", "200"});
  test_rig::TestWard ward(port, std::nullopt);
  start_loop(ward, 0);
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  ASSERT_TRUE(wait_until([&] { return std::isfinite(ward.telemetry.get_position().latitude_deg); }, 10s));
  EXPECT_EQ(ward.connection.binding_generation(), 1U);

  v1::Mission mission;
  mission.set_mission_id("m-1");
  mission.set_ward_id("ward-a");
  auto& item = *mission.add_items();
  item.set_action(v1::MISSION_ACTION_WAYPOINT);
  item.mutable_position()->set_latitude_deg(47.3978);
  item.mutable_position()->set_longitude_deg(8.5456);
  item.mutable_position()->set_altitude_rel_m(5.0F);
  ASSERT_TRUE(ward.mission.enqueue_upload(mission));
  ASSERT_TRUE(wait_until([&] { return ward.mission.get_progress().mission_id() == "m-1"; }, 20s));

  first.reset();
  ASSERT_TRUE(wait_for_events("LINK_LOST", 1, 10s));
  EXPECT_EQ(ward.mission.get_progress().mission_id(), "m-1") << "kept while the vehicle may return";
  SimVehicle second(port, {"--sysid", "2", "--lat", "10", "--lon", "20"});
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 2, 20s));
  EXPECT_EQ(new_vehicles_, 1);
  EXPECT_EQ(ward.connection.binding_generation(), 2U);
  ASSERT_TRUE(ward.connection.get_system());
  EXPECT_EQ(ward.connection.get_system()->get_system_id(), 2);

  EXPECT_TRUE(ward.mission.get_progress().mission_id().empty()) << "the mission was the old vehicle's";
  EXPECT_FALSE(ward.mission.take_pending_return_to_launch());
  EXPECT_TRUE(log_.has(spdlog::level::warn, "mission 'm-1' of ward ward-a dropped: the ward is bound to another vehicle now"));
  EXPECT_TRUE(wait_until([&] { return ward.telemetry.get_position().latitude_deg == 10.0; }, 10s))
      << "the position is the new vehicle's";
  const auto from = second.event_count();
  EXPECT_EQ(ward.actions.arm(), WardActions::Result::Success);
  EXPECT_TRUE(second.wait_for_command(400, 10s, from));
  EXPECT_TRUE(second.wait_for_state([](const SimVehicle::Json& s) { return s["armed"] == true; }, 10s));
}

// A URL the core refuses and a vehicle that never answers: a retry in the log, no event, and
// the loop still ends on a stop.
TEST_F(ReconnectLoop, RetriesSilentlyUntilStopped) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  const auto core = WardConnection::create_shared_core();
  LinkedWard holder(port, 1, core);
  ASSERT_EQ(holder.connection.connect(), WardConnection::kConnected);

  LinkedWard refused(port, 1, core);   // the port is taken by the holder
  start_loop(refused, 1);
  EXPECT_TRUE(wait_until([&] { return log_.has(spdlog::level::warn, "retrying connection to"); }, 10s));
  EXPECT_TRUE(log_.has(spdlog::level::err, "failed to add connection " + udp_url(port) + ": result=3"));
  loop_.request_stop();
  loop_.join();

  LinkedWard wrong_id(free_udp_port(), 9, core);
  start_loop(wrong_id, 9);
  EXPECT_TRUE(wait_until([&] { return log_.has(spdlog::level::warn, "no matching autopilot discovered on"); }, 10s));
  loop_.request_stop();
  loop_.join();
  EXPECT_TRUE(link_events(transport_).empty());
}

}  // namespace
}  // namespace veltraxon::gateway
