// The link keeper against the simulated vehicle: link events as the vehicle comes and goes, the
// next vehicle on a port, the position rate asked again while the vehicle refuses it, retries and
// their log lines until a stop, and a stop that ends everything at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "log_capture.h"
#include "support/free_port.h"
#include "support/pty_autopilot.h"
#include "support/sim_vehicle.h"
#include "support/temp_dir.h"
#include "ward_fixture.h"
#include "wards/link_keeper.h"
#include "wards/silent_ward_log.h"
#include "wards/ward_pool.h"
#include "wards/ward_events.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::FakeTransport;
using test_rig::LinkedWard;
using test_rig::LogCapture;
using test_rig::udp_url;
using test_rig::wait_for;
using test_support::free_udp_port;
using test_support::Pty;
using test_support::PtyAutopilot;
using test_support::SimVehicle;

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

class LinkKeeperTest : public ::testing::Test {
 protected:
  // Held by the test after the ward it works on, so that it goes first also when a check fails.
  std::unique_ptr<LinkKeeper> start_loop(LinkedWard& ward, std::uint32_t configured_id,
                                            ReconnectTiming timing = {}, SilentWardLog* silent_wards = nullptr,
                                            const std::string& ward_id = {}) {
    auto loop = std::make_unique<LinkKeeper>(
        ward.connection, ward.telemetry, ward.strand, configured_id,
        LinkKeeper::Announcer{
            [this, &ward](bool up) {
              // What the executor will see once this returns.
              announced_while_announcing_ = ward.connection.announced_link().has_value();
              emit_link_event(transport_, "ward-a", up);
            },
            [this] { ++new_vehicles_; }},
        timing, nullptr, silent_wards, ward_id);
    EXPECT_TRUE(loop->start());
    EXPECT_FALSE(loop->start()) << "started once";
    return loop;
  }
  bool wait_for_events(const std::string& code, std::size_t count, std::chrono::milliseconds timeout) {
    return wait_for([&] { return count_code(link_events(transport_), code) >= count; }, timeout);
  }

  FakeTransport transport_;
  LogCapture log_;
  std::atomic<bool> announced_while_announcing_ = false;
  std::atomic<int> new_vehicles_ = 0;
};

// Link up, link lost when the vehicle goes, no flapping while it is gone, link back when it
// returns, and no LINK_LOST for a ward that is being stopped.
TEST_F(LinkKeeperTest, AnnouncesTheLinkAsItComesAndGoes) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LinkedWard ward(port);
  auto loop = start_loop(ward, 1);

  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  EXPECT_FALSE(announced_while_announcing_) << "commands go out only after LINK_CONNECTED";
  EXPECT_TRUE(wait_for([&] { return ward.connection.announced_link().has_value(); }, 5s));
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
  EXPECT_TRUE(wait_for([&] { return log_.has(spdlog::level::info, "telemetry rate set successfully"); }, 5s));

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
  ASSERT_TRUE(wait_for([&] { return ward.connection.announced_link().has_value(); }, 5s));
  EXPECT_NE(ward.connection.announced_link(), first_announcement) << "a new announcement";
  EXPECT_EQ(new_vehicles_, 0) << "the same vehicle came back";

  ASSERT_TRUE(loop->stop());
  EXPECT_FALSE(loop->started());
  EXPECT_FALSE(ward.connection.announced_link()) << "nobody watches the link any more";
  const auto events = link_events(transport_);
  EXPECT_EQ(count_code(events, "LINK_CONNECTED"), 2U);
  EXPECT_EQ(count_code(events, "LINK_LOST"), 1U);
  EXPECT_EQ(events.back().code(), "LINK_CONNECTED");
}

// A ward that takes any autopilot binds whichever comes next on its port after a loss: the new
// vehicle is announced, and the telemetry, actions and mission worker are the new vehicle's.
TEST_F(LinkKeeperTest, FollowsTheNextVehicleOnItsPort) {
  const int port = free_udp_port();
  auto first = std::make_unique<SimVehicle>(port, std::vector<std::string>{"--sysid", "1", "--item-interval", "200"});
  test_rig::TestWard ward(port, std::nullopt);
  auto loop = start_loop(ward, 0);
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  ASSERT_TRUE(wait_for([&] { return std::isfinite(ward.telemetry.get_position().latitude_deg); }, 10s));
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
  ASSERT_TRUE(wait_for([&] { return ward.mission.get_progress().mission_id() == "m-1"; }, 20s));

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
  EXPECT_TRUE(wait_for([&] { return ward.telemetry.get_position().latitude_deg == 10.0; }, 10s))
      << "the position is the new vehicle's";
  const auto from = second.event_count();
  EXPECT_EQ(test_rig::answer([&](auto done) { ward.actions.arm(done); }), WardActions::Result::Success);
  EXPECT_TRUE(second.wait_for_command(400, 10s, from));
  EXPECT_TRUE(second.wait_for_state([](const SimVehicle::Json& s) { return s["armed"] == true; }, 10s));
}

// A URL the core refuses and a vehicle that never answers: a retry in the log, no event, and
// the loop still ends on a stop.
TEST_F(LinkKeeperTest, RetriesSilentlyUntilStopped) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  const auto core = WardConnection::create_shared_core();
  LinkedWard holder(port, 1, core);
  ASSERT_TRUE(test_rig::bind_vehicle(holder.connection));

  LinkedWard refused(port, 1, core);   // the port is taken by the holder
  auto loop = start_loop(refused, 1);
  EXPECT_TRUE(wait_for([&] { return log_.has(spdlog::level::warn, "retrying connection to"); }, 10s));
  EXPECT_TRUE(log_.has(spdlog::level::err, "failed to add connection " + udp_url(port) +
                                               ": result=3 (the port is in use by another ward or process, "
                                               "or cannot be bound at that address)"));
  loop.reset();

  // The log says what the ward waits for and what it hears instead.
  const int other_port = free_udp_port();
  SimVehicle other(other_port);
  LinkedWard wrong_id(other_port, 9, core);
  const auto searching = start_loop(wrong_id, 9);
  EXPECT_TRUE(wait_for([&] { return log_.has(spdlog::level::warn, "no matching autopilot discovered on"); }, 10s));
  EXPECT_TRUE(log_.has(spdlog::level::warn, "no matching autopilot discovered on " + udp_url(other_port) +
                                                " within 3s; waiting for the autopilot of system 9, heard on "
                                                "this link: system 1 (autopilot)"));
  EXPECT_TRUE(searching->stop());
  EXPECT_TRUE(link_events(transport_).empty());
}

// A ward whose attempts keep failing logs the first failure, then at most one per log interval,
// however often it tries; the next attempt after the port is free binds.
TEST_F(LinkKeeperTest, LogsFailedAttemptsOnceThenAtMostOncePerInterval) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  const auto core = WardConnection::create_shared_core();
  auto holder = std::make_unique<LinkedWard>(port, 1, core);
  ASSERT_TRUE(test_rig::bind_vehicle(holder->connection));

  LinkedWard refused(port, 1, core);  // the port is taken by the holder
  ReconnectTiming fast;
  fast.retry_interval = 5ms;
  auto loop = start_loop(refused, 1, fast);
  ASSERT_TRUE(wait_for([&] { return log_.has(spdlog::level::warn, "retrying connection to"); }, 10s));
  std::this_thread::sleep_for(300ms);  // dozens of further attempts
  holder.reset();                      // the port is free: the next attempt binds
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  EXPECT_EQ(log_.count(spdlog::level::err, "failed to add connection " + udp_url(port) + ": result=3"), 1U);
  EXPECT_EQ(log_.count(spdlog::level::warn, "retrying connection to " + udp_url(port) + " in 5ms"), 1U);
}

// Wards that all find no vehicle: the first of the minute log their own lines as a ward alone does,
// the rest are named in one count line when the minute is over.
TEST_F(LinkKeeperTest, ManySilentWardsLogOneCountLine) {
  WardPool pool(1);
  // The window must hold every ward's first report, however slowly a loaded machine starts them.
  SilentWardLog silent(pool.make_strand(), kWaitReportDelayS, 3s);
  ReconnectTiming fast;
  fast.wait_report_delay = 50ms;
  constexpr std::size_t kWards = SilentWardLog::kOwnPerWindow + 2;
  std::vector<std::unique_ptr<LinkedWard>> wards;
  std::vector<std::unique_ptr<LinkKeeper>> loops;
  for (std::size_t i = 0; i < kWards; ++i) {
    wards.push_back(std::make_unique<LinkedWard>(free_udp_port(), 9));
  }
  for (std::size_t i = 0; i < kWards; ++i) {
    loops.push_back(start_loop(*wards[i], 9, fast, &silent, "silent-" + std::to_string(i)));
  }
  constexpr const char* kCountLine = "on the links of 2 more ward(s), still listening: silent-";
  ASSERT_TRUE(wait_for([&] { return log_.has(spdlog::level::warn, kCountLine); }, 10s));
  EXPECT_EQ(log_.count(spdlog::level::warn, "no matching autopilot discovered on udp"), SilentWardLog::kOwnPerWindow);
  EXPECT_EQ(log_.count(spdlog::level::warn, "retrying connection to"), SilentWardLog::kOwnPerWindow);
  EXPECT_EQ(log_.count(spdlog::level::warn, kCountLine), 1U);
  loops.clear();
}

// A stop ends the search for the vehicle at once: nothing is logged or announced for it later.
TEST_F(LinkKeeperTest, AStopEndsTheSearchAtOnce) {
  const int port = free_udp_port();
  LinkedWard ward(port, 9);
  auto loop = start_loop(ward, 9);
  ASSERT_TRUE(wait_for([&] { return ward.connection.is_added(); }, 5s));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  SimVehicle sim(port, {"--sysid", "9"});  // a vehicle that comes after the stop is not taken
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(log_.has(spdlog::level::warn, "no matching autopilot discovered on"));
  EXPECT_TRUE(link_events(transport_).empty());
  EXPECT_EQ(ward.connection.link_state(), WardConnection::LinkState::kNone);

  // Started again, it takes the vehicle up.
  ASSERT_TRUE(loop->start());
  EXPECT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
}

// A vehicle that refuses the position rate is asked again after a growing pause; once it takes
// the rate, it is asked no more. The link's events are not disturbed meanwhile.
TEST_F(LinkKeeperTest, AsksForTheRateAgainLessAndLessOften) {
  const int port = free_udp_port();
  SimVehicle sim(port, {"--fault", "deny:511"});
  LinkedWard ward(port);
  ReconnectTiming timing;
  timing.first_rate_retry = 200ms;
  timing.last_rate_retry = 800ms;
  const auto rate_requests = [&] {
    return sim.seen([](const SimVehicle::Json& e) {
                return e.value("event", "") == "rx" && e.value("msg", "") == "COMMAND_LONG" &&
                       e["fields"].value("command", 0) == 511 && e["fields"].value("param1", 0.0) == 33.0;
              }).size();
  };
  auto loop = start_loop(ward, 1, timing);
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  // When each request is seen, to within the 10 ms this looks.
  std::vector<std::chrono::steady_clock::time_point> seen_at;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen_at.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    while (seen_at.size() < rate_requests()) seen_at.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(seen_at.size(), 6U);
  const auto gap = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(seen_at.at(i + 1) - seen_at.at(i)).count();
  };
  EXPECT_LT(gap(0) + 150, gap(2)) << "the pause grows";
  EXPECT_LT(gap(4), 1500) << "up to its cap";
  EXPECT_TRUE(log_.has(spdlog::level::err, "setting rate failed: result=5"));

  sim.fault("deny", false);
  ASSERT_TRUE(wait_for([&] { return log_.has(spdlog::level::info, "telemetry rate set successfully"); }, 10s));
  const auto taken = rate_requests();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rate_requests(), taken) << "not asked again once taken";
  EXPECT_EQ(count_code(link_events(transport_), "LINK_CONNECTED"), 1U);
  EXPECT_EQ(count_code(link_events(transport_), "LINK_LOST"), 0U);
}

// A serial radio pulled and plugged in again under the same path: the loss and the return are
// announced once each, the device is opened again on the retry timer with failed attempts logged
// once, and the vehicle that comes back is the same one.
TEST_F(LinkKeeperTest, TakesUpASerialDeviceThatComesBack) {
  const test_support::TempDir dir;
  const auto path = dir.path() / "radio";
  const std::string url = "serial://" + path.string() + ":57600";
  WardPool pool(1);
  const auto core = WardConnection::create_shared_core();
  HostLookupPool host_lookups;
  WardConnection serial(core, host_lookups, url, 1);
  TelemetryInfo telemetry(serial);
  const auto loop = std::make_unique<LinkKeeper>(
      serial, telemetry, pool.make_strand(), 1,
      LinkKeeper::Announcer{[this](bool up) { emit_link_event(transport_, "radio", up); },
                               [this] { ++new_vehicles_; }},
      ReconnectTiming{.retry_interval = 100ms});

  auto first = std::make_unique<Pty>();
  auto first_vehicle = std::make_unique<PtyAutopilot>(*first, 1);
  std::filesystem::create_symlink(first->slave(), path);
  ASSERT_TRUE(loop->start());
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));

  first_vehicle.reset();
  first.reset();  // pulled
  std::filesystem::remove(path);
  ASSERT_TRUE(wait_for_events("LINK_LOST", 1, 10s));
  EXPECT_TRUE(wait_for([&] { return log_.has(spdlog::level::warn, "retrying connection to " + url); }, 10s));
  EXPECT_TRUE(log_.has(spdlog::level::warn, "the device of " + url + " went away; opening it again"));
  std::this_thread::sleep_for(1s);  // several attempts while the device is missing

  const Pty second;
  const PtyAutopilot second_vehicle(second, 1);
  std::filesystem::create_symlink(second.slave(), path);
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 2, 10s));
  EXPECT_EQ(count_code(link_events(transport_), "LINK_LOST"), 1U);
  EXPECT_EQ(log_.count(spdlog::level::err, "failed to add connection " + url), 1U) << "logged once";
  EXPECT_EQ(new_vehicles_, 0) << "the same vehicle came back";
  EXPECT_EQ(serial.vehicle_generation(), 1U);
  EXPECT_TRUE(serial.is_connected());
}

// Lowers this process's soft open-file limit for its lifetime.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;

 private:
  rlimit original_{};
};

// A ward whose link would take one of the descriptors kept for clients, trackers and files waits
// for them like for a port in use, logged through the shared warning, and opens its link once
// there are descriptors again.
TEST_F(LinkKeeperTest, WaitsForDescriptorsBeforeOpeningItsLink) {
  const int port = free_udp_port();
  SimVehicle sim(port);
  LinkedWard ward(port);
  OutOfDescriptorsWarning warning("ward links not opened");
  std::optional<SoftFileLimit> limit;
  {
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    limit.emplace(static_cast<rlim_t>(lowest_free + 8));  // inside the reserve of 16
  }
  const auto loop = std::make_unique<LinkKeeper>(
      ward.connection, ward.telemetry, ward.strand, 1,
      LinkKeeper::Announcer{[this](bool up) { emit_link_event(transport_, "ward-a", up); }, {}},
      ReconnectTiming{.retry_interval = 100ms}, &warning);
  ASSERT_TRUE(loop->start());
  EXPECT_FALSE(ward.connection.is_added()) << "not opened while the reserve is all that is left";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ward.connection.is_added());
  limit.reset();
  ASSERT_TRUE(wait_for_events("LINK_CONNECTED", 1, 10s));
  EXPECT_EQ(log_.count(spdlog::level::warn, "ward links not opened: too many open files (limit "), 1U)
      << "once a minute, however many attempts";
  EXPECT_FALSE(log_.has(spdlog::level::warn, "retrying connection to")) << "no line of the ward's own";
}

}  // namespace
}  // namespace veltraxon::gateway
