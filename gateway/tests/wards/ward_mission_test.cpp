// The ward's mission worker against the simulated vehicle: checks before upload, repeats, the owed
// return-to-launch, interruptions, result reporting and download.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "fake_transport.h"
#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "ward_fixture.h"
#include "wards/command_ack.h"
#include "wards/command_executor.h"
#include "wards/library_result.h"

namespace veltraxon::gateway {
namespace {

using namespace std::chrono_literals;
using test_rig::FakeTransport;
using test_rig::LogCapture;
using test_rig::TestWard;
using test_rig::wait_for;
using test_support::free_udp_port;
using test_support::SimVehicle;
using Json = SimVehicle::Json;
using Result = WardMission::Result;

constexpr double kLat = 47.397742;
constexpr double kLon = 8.545594;

v1::MissionItem item(v1::MissionAction action, double lat_offset = 0.0) {
  v1::MissionItem out;
  out.set_action(action);
  out.mutable_position()->set_latitude_deg(kLat + lat_offset);
  out.mutable_position()->set_longitude_deg(kLon);
  out.mutable_position()->set_altitude_rel_m(5.0F);
  return out;
}

v1::Mission mission(const std::string& id, std::vector<v1::MissionItem> items, std::uint32_t repeat = 0) {
  v1::Mission out;
  out.set_mission_id(id);
  out.set_ward_id("ward-a");
  out.set_repeat_count(repeat);
  for (auto& i : items) *out.add_items() = std::move(i);
  return out;
}

std::optional<WardMission::UploadResult> next_upload(WardMission& worker) {
  std::optional<WardMission::UploadResult> result;
  wait_for([&] { return (result = worker.take_upload_result()).has_value(); }, 30s);
  return result;
}

std::optional<WardMission::DownloadResult> next_download(WardMission& worker) {
  std::optional<WardMission::DownloadResult> result;
  wait_for([&] { return (result = worker.take_download_result()).has_value(); }, 30s);
  return result;
}

TEST(WardMissionOffline, AnswersNoSystemWithoutALink) {
  LogCapture log;
  WardPool pool(1);
  HostLookupPool host_lookups;
  WardConnection connection(WardConnection::create_shared_core(), host_lookups, "udp://:1", std::nullopt);
  WardMission worker(connection, pool.make_strand());
  worker.enqueue_upload(mission("m-1", {item(v1::MISSION_ACTION_WAYPOINT)}));
  const auto uploaded = next_upload(worker);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->mission_id, "m-1");
  EXPECT_EQ(uploaded->result, Result::NoSystem);
  EXPECT_TRUE(log.has(spdlog::level::err, "mission upload failed: mission plugin not available"));
  EXPECT_TRUE(worker.get_progress().mission_id().empty());
  EXPECT_FALSE(worker.has_progress());
  // The publishing loop looks for results only when told there are some.
  EXPECT_TRUE(worker.take_outcomes_ready());
  EXPECT_FALSE(worker.take_outcomes_ready());

  worker.enqueue_download();
  const auto downloaded = next_download(worker);
  ASSERT_TRUE(downloaded);
  EXPECT_FALSE(downloaded->mission);
  EXPECT_EQ(downloaded->error, "mission download failed: mission plugin not available");
  EXPECT_TRUE(worker.take_outcomes_ready());

  std::optional<Result> started;
  worker.start_async([&](Result result) { started = result; });
  EXPECT_EQ(started, Result::NoSystem) << "answered at once, on the caller's thread";
  EXPECT_EQ(result_name(Result::NoSystem), "No System");
}

class WardMissionOnSim : public ::testing::Test {
 protected:
  WardMissionOnSim() : sim_(port_, {"--item-interval", "250"}), ward_(port_) {}

  void SetUp() override {
    ASSERT_TRUE(ward_.connect_and_wait_for_position());
    ward_.connection.set_link_announced(true);
    executor_ = std::make_unique<CommandExecutor>(ward_.connection, ward_.actions, ward_.telemetry,
                                                  ward_.mission, ward_.strand, make_ack_callback(transport_, {}));
  }

  void upload(const v1::Mission& m) {
    ward_.mission.enqueue_upload(m);
    const auto result = next_upload(ward_.mission);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->result, Result::Success) << result_name(result->result);
  }

  // Queues a command as the ward gate would and waits for its final ack.
  std::optional<v1::CommandAck> run(const std::string& id, const std::function<void(v1::Command&)>& set) {
    v1::Command command;
    command.set_command_id(id);
    command.set_ward_id("ward-a");
    set(command);
    const auto from = transport_.sent().size();
    executor_->enqueue(command);
    std::optional<v1::CommandAck> final_ack;
    wait_for(
        [&] {
          const auto sent = transport_.sent();
          for (std::size_t i = from; i < sent.size(); ++i) {
            const auto& e = sent[i].envelope;
            if (e.has_command_ack() && e.command_ack().command_id() == id &&
                e.command_ack().status() != v1::COMMAND_STATUS_ACCEPTED) {
              final_ack = e.command_ack();
              return true;
            }
          }
          return false;
        },
        20s);
    return final_ack;
  }

  // How often the vehicle reached its first (first = true) or last stored item since `from`.
  std::size_t reached(std::size_t from, bool first) {
    const int seq = first ? 0 : sim_.state()["mission"]["total"].get<int>() - 1;
    std::size_t count = 0;
    for (const auto& e : sim_.events(from)) {
      if (e.value("event", "") == "mission" && e.value("what", "") == "item-reached" &&
          e.value("seq", -1) == seq) {
        ++count;
      }
    }
    return count;
  }

  bool mission_uploads_seen(std::size_t from) {
    for (const auto& e : sim_.events(from)) {
      if (e.value("event", "") == "rx" && e.value("msg", "") == "MISSION_COUNT") return true;
    }
    return false;
  }

  int port_ = free_udp_port();
  FakeTransport transport_;
  LogCapture log_;
  SimVehicle sim_;
  TestWard ward_;
  std::unique_ptr<CommandExecutor> executor_;
};

// Missions no vehicle should fly are refused before any traffic, each with its reason in the log.
TEST_F(WardMissionOnSim, RefusesBadMissionsBeforeUpload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto no_ward = mission("bad-1", {item(v1::MISSION_ACTION_WAYPOINT)});
  no_ward.clear_ward_id();
  auto not_a_number = mission("bad-4", {item(v1::MISSION_ACTION_WAYPOINT)});
  not_a_number.mutable_items(0)->mutable_position()->set_latitude_deg(nan);
  auto out_of_range = mission("bad-5", {item(v1::MISSION_ACTION_WAYPOINT)});
  out_of_range.mutable_items(0)->mutable_position()->set_longitude_deg(200.0);
  struct Case {
    v1::Mission mission;
    std::string reason;
  };
  const std::vector<Case> cases{
      {no_ward, "mission has no ward_id"},
      {mission("bad-2", {}), "mission has no items"},
      {mission("bad-3", {item(v1::MISSION_ACTION_RTL), item(v1::MISSION_ACTION_WAYPOINT)}),
       "RTL item must be the last item in the mission"},
      {not_a_number, "mission item 0 has non-finite or out-of-range coordinates"},
      {out_of_range, "mission item 0 has non-finite or out-of-range coordinates"},
  };
  const auto from = sim_.event_count();
  for (const auto& [m, reason] : cases) {
    ward_.mission.enqueue_upload(m);
    const auto result = next_upload(ward_.mission);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mission_id, m.mission_id());
    EXPECT_EQ(result->result, Result::InvalidArgument);
    EXPECT_TRUE(log_.has(spdlog::level::err, "mission upload rejected for " + m.ward_id() + ": " + reason))
        << reason;
  }
  EXPECT_EQ(result_name(Result::InvalidArgument), "Invalid Argument");
  EXPECT_FALSE(mission_uploads_seen(from));
  EXPECT_TRUE(ward_.mission.get_progress().mission_id().empty());
}

// Two uploads finishing between two takes are both reported, in order; the later one is loaded.
TEST_F(WardMissionOnSim, ReportsEveryUpload) {
  ward_.mission.enqueue_upload(mission("u-1", {item(v1::MISSION_ACTION_WAYPOINT)}));
  ward_.mission.enqueue_upload(mission("u-2", {item(v1::MISSION_ACTION_RTL), item(v1::MISSION_ACTION_WAYPOINT)}));
  ward_.mission.enqueue_upload(mission("u-3", {item(v1::MISSION_ACTION_WAYPOINT), item(v1::MISSION_ACTION_RTL)}));
  ASSERT_TRUE(wait_for([&] { return ward_.mission.get_progress().mission_id() == "u-3"; }, 30s));
  std::vector<std::pair<std::string, Result>> reported;
  while (auto result = ward_.mission.take_upload_result()) reported.emplace_back(result->mission_id, result->result);
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, Result>>{
                          {"u-1", Result::Success}, {"u-2", Result::InvalidArgument}, {"u-3", Result::Success}}));
  const auto progress = ward_.mission.get_progress();
  EXPECT_EQ(progress.ward_id(), "ward-a");
  EXPECT_EQ(progress.total_items(), 1U) << "the final RTL item is not sent";
  EXPECT_EQ(progress.current_seq(), 0U);
  EXPECT_FALSE(progress.finished());
}

// The vehicle announces a new mission before it acknowledges the upload, counted in its own items
// (nothing maps them to mission items yet). However late the library's callback thread gets to
// that report, it must not overwrite the progress of the mission the upload loaded.
TEST_F(WardMissionOnSim, AReportFromBeforeTheAcknowledgementDoesNotOverwriteTheProgress) {
  auto fast = item(v1::MISSION_ACTION_WAYPOINT, 0.0001);
  fast.set_speed_m_s(7.0F);  // a speed change goes first: three vehicle items for two mission items
  const auto loaded = [&] { return ward_.mission.get_progress().mission_id() == "late"; };

  // Subscribed before the worker's own subscription, this one holds the callback thread on the
  // vehicle's report until the worker has set the new progress, or for long enough to show that
  // the worker waits for the callback thread itself.
  veltraxon::mav::Mission probe(ward_.connection.get_system());
  probe.subscribe_mission_progress([&](veltraxon::mav::Mission::MissionProgress p) {
    if (p.total == 3) wait_for(loaded, 2s);
  });

  upload(mission("late", {fast, item(v1::MISSION_ACTION_WAYPOINT, 0.0002)}));
  // An empty plan completes at once, through the callback thread: behind everything queued there.
  std::atomic<bool> drained = false;
  probe.upload_mission_async({}, [&](Result) { drained = true; });
  ASSERT_TRUE(wait_for([&] { return drained.load(); }, 10s));
  EXPECT_TRUE(loaded());
  EXPECT_EQ(ward_.mission.get_progress().total_items(), 2U);
}

// waypoint, waypoint, RTL with two repeats: three passes, then one return-to-launch owed. A pause
// in between does not interrupt the mission.
TEST_F(WardMissionOnSim, FliesEveryPassThenOwesTheReturnToLaunch) {
  upload(mission("rep", {item(v1::MISSION_ACTION_WAYPOINT, 0.0001), item(v1::MISSION_ACTION_WAYPOINT, 0.0002),
                         item(v1::MISSION_ACTION_RTL)},
                 2));
  EXPECT_EQ(ward_.mission.get_progress().total_items(), 2U);
  EXPECT_TRUE(ward_.mission.has_progress());
  ward_.mission.take_outcomes_ready();  // the upload's result, taken
  const auto from = sim_.event_count();
  auto start = [](v1::Command& c) { c.mutable_start_mission(); };
  ASSERT_EQ(run("start-1", start)->status(), v1::COMMAND_STATUS_SUCCESS);

  // A pause during the first pass, then the mission goes on.
  ASSERT_TRUE(sim_.wait_for([](const Json& e) { return e.value("what", "") == "item-reached"; }, 20s, from));
  EXPECT_EQ(run("pause", [](v1::Command& c) { c.mutable_pause_mission(); })->message(), "pause");
  ASSERT_EQ(run("start-2", start)->status(), v1::COMMAND_STATUS_SUCCESS);

  ASSERT_TRUE(wait_for([&] { return ward_.mission.get_progress().finished(); }, 60s));
  EXPECT_EQ(reached(from, false), 3U);
  const auto progress = ward_.mission.get_progress();
  EXPECT_EQ(progress.current_seq(), 2U);
  EXPECT_EQ(progress.total_items(), 2U);
  EXPECT_TRUE(ward_.mission.take_outcomes_ready()) << "the publishing loop would not look for it";
  EXPECT_TRUE(ward_.mission.take_pending_return_to_launch());
  EXPECT_FALSE(ward_.mission.take_pending_return_to_launch()) << "owed once";

  // What the gateway then sends for it.
  ASSERT_EQ(run("gateway-mission-rtl-ward-a-1", [](v1::Command& c) { c.mutable_rtl(); })->status(),
            v1::COMMAND_STATUS_SUCCESS);
  EXPECT_TRUE(sim_.wait_for_state([](const Json& s) { return s["mode"] == "AUTO.RTL"; }, 10s));
}

// A land during the mission interrupts it: no more passes, never finished, no return-to-launch.
TEST_F(WardMissionOnSim, LandInterruptsTheMission) {
  std::vector<v1::MissionItem> items;
  for (int i = 1; i <= 8; ++i) items.push_back(item(v1::MISSION_ACTION_WAYPOINT, 0.0001 * i));
  items.push_back(item(v1::MISSION_ACTION_RTL));
  upload(mission("landed", items, 1));
  const auto from = sim_.event_count();
  ASSERT_EQ(run("start", [](v1::Command& c) { c.mutable_start_mission(); })->status(), v1::COMMAND_STATUS_SUCCESS);
  ASSERT_TRUE(sim_.wait_for([](const Json& e) { return e.value("what", "") == "item-reached"; }, 20s, from));
  ASSERT_EQ(run("land", [](v1::Command& c) { c.mutable_land(); })->status(), v1::COMMAND_STATUS_SUCCESS);

  // Started again, the mission runs to its end but is neither repeated nor finished.
  ASSERT_EQ(run("restart", [](v1::Command& c) { c.mutable_start_mission(); })->status(), v1::COMMAND_STATUS_SUCCESS);
  ASSERT_TRUE(wait_for([&] { return reached(from, false) >= 1; }, 30s));
  std::this_thread::sleep_for(2s);  // long enough for a repeat to have begun
  EXPECT_EQ(reached(from, false), 1U);
  EXPECT_EQ(reached(from, true), 1U) << "no second pass began";
  EXPECT_FALSE(ward_.mission.get_progress().finished());
  EXPECT_FALSE(ward_.mission.take_pending_return_to_launch());
}

// While a command that would interrupt the mission is on its way, the end of a pass waits for its
// outcome: taken, the mission is interrupted; refused, the pass ends as it would have.
TEST_F(WardMissionOnSim, APassEndWaitsForTheOutcomeOfAnInterruptingCommand) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "refused");
    upload(mission(taken ? "taken" : "refused", {item(v1::MISSION_ACTION_WAYPOINT, 0.0001), item(v1::MISSION_ACTION_RTL)}));
    ward_.mission.hold_for_interruption();
    ASSERT_EQ(run("start", [](v1::Command& c) { c.mutable_start_mission(); })->status(), v1::COMMAND_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return ward_.mission.get_progress().current_seq() == 1; }, 20s));
    EXPECT_FALSE(ward_.mission.get_progress().finished()) << "held back";
    ward_.mission.settle_interruption(taken);
    EXPECT_EQ(ward_.mission.get_progress().finished(), !taken);
    EXPECT_EQ(ward_.mission.take_pending_return_to_launch(), !taken);
  }
}

// A finished mission that the vehicle reports again after a link loss is not finished again.
TEST_F(WardMissionOnSim, AReconnectDoesNotFinishAMissionTwice) {
  upload(mission("once", {item(v1::MISSION_ACTION_WAYPOINT, 0.0001), item(v1::MISSION_ACTION_RTL)}));
  ASSERT_EQ(run("start", [](v1::Command& c) { c.mutable_start_mission(); })->status(), v1::COMMAND_STATUS_SUCCESS);
  ASSERT_TRUE(wait_for([&] { return ward_.mission.get_progress().finished(); }, 30s));
  ASSERT_TRUE(ward_.mission.take_pending_return_to_launch());

  sim_.fault("no-heartbeat", true);
  ASSERT_TRUE(wait_for([&] { return !ward_.connection.is_connected(); }, 10s));
  sim_.fault("no-heartbeat", false);
  ASSERT_TRUE(wait_for([&] { return ward_.connection.is_connected(); }, 10s));
  std::this_thread::sleep_for(3s);  // the vehicle reports its mission state every second
  EXPECT_FALSE(ward_.mission.take_pending_return_to_launch());
  EXPECT_TRUE(ward_.mission.get_progress().finished());
}

// A ward that goes (removed, stopped) ends its transfers: the one under way is cancelled on the
// link, so the vehicle is not left mid-transfer, and it and every queued one end with the reason;
// the cancelled transfer's own late answer adds nothing, and the worker takes later jobs as before.
TEST_F(WardMissionOnSim, EndingTheTransfersCancelsTheOneUnderWayAndAnswersEveryOne) {
  struct Case {
    const char* under_way;
    bool upload_first;
    const char* vehicle_message;  // what the vehicle was asked last before the cancel
  };
  for (const Case c : {Case{"upload", true, "MISSION_COUNT"}, Case{"download", false, "MISSION_REQUEST_LIST"}}) {
    SCOPED_TRACE(c.under_way);
    sim_.fault("mission-silent", true);
    const auto from = sim_.event_count();
    if (c.upload_first) {
      ASSERT_TRUE(ward_.mission.enqueue_upload(mission("first", {item(v1::MISSION_ACTION_WAYPOINT)})));
      ASSERT_TRUE(ward_.mission.enqueue_download());
    } else {
      ASSERT_TRUE(ward_.mission.enqueue_download());
      ASSERT_TRUE(ward_.mission.enqueue_upload(mission("first", {item(v1::MISSION_ACTION_WAYPOINT)})));
    }
    ASSERT_TRUE(ward_.mission.enqueue_upload(mission("queued", {item(v1::MISSION_ACTION_WAYPOINT)})));
    ASSERT_TRUE(sim_.wait_for([&](const Json& e) { return e.value("msg", "") == c.vehicle_message; }, 10s, from));

    ward_.mission.take_outcomes_ready();  // what came before
    ward_.mission.end_transfers("ward removed");
    EXPECT_TRUE(ward_.mission.take_outcomes_ready());
    EXPECT_FALSE(ward_.mission.transfer_pending());
    const auto cancel = sim_.wait_for(
        [](const Json& e) { return e.value("event", "") == "rx" && e.value("msg", "") == "MISSION_ACK"; }, 10s, from);
    ASSERT_TRUE(cancel) << "the vehicle was not told";
    EXPECT_EQ((*cancel)["fields"].value("type", 0), 15) << "MAV_MISSION_OPERATION_CANCELLED";

    std::vector<std::pair<std::string, std::string>> uploads;
    while (auto result = ward_.mission.take_upload_result()) {
      EXPECT_EQ(result->result, Result::TransferCancelled);
      uploads.emplace_back(result->mission_id, result->reason);
    }
    EXPECT_EQ(uploads, (std::vector<std::pair<std::string, std::string>>{{"first", "ward removed"},
                                                                          {"queued", "ward removed"}}));
    const auto download = ward_.mission.take_download_result();
    ASSERT_TRUE(download);
    EXPECT_FALSE(download->mission);
    EXPECT_EQ(download->error, "ward removed");
    EXPECT_FALSE(ward_.mission.take_download_result());

    // Later jobs run as usual; the cancelled transfer's own answer never shows up.
    sim_.fault("mission-silent", false);
    upload(mission("after", {item(v1::MISSION_ACTION_WAYPOINT)}));
    EXPECT_FALSE(ward_.mission.take_upload_result());
    EXPECT_FALSE(ward_.mission.take_download_result());
  }
}

// Download: the items the vehicle holds, under the mission id uploaded through this worker, or a
// fresh "downloaded-" id for a mission that came from elsewhere.
TEST_F(WardMissionOnSim, DownloadsTheVehiclesMission) {
  auto takeoff = item(v1::MISSION_ACTION_TAKEOFF);
  auto hold = item(v1::MISSION_ACTION_HOLD, 0.0001);
  hold.set_hold_time_s(3.0F);
  hold.set_acceptance_radius_m(2.0F);
  auto fast = item(v1::MISSION_ACTION_WAYPOINT, 0.0002);
  fast.set_speed_m_s(7.0F);
  auto land = item(v1::MISSION_ACTION_LAND, 0.0003);
  upload(mission("dl", {takeoff, hold, fast, land, item(v1::MISSION_ACTION_RTL)}));

  ward_.mission.enqueue_download();
  const auto downloaded = next_download(ward_.mission);
  ASSERT_TRUE(downloaded);
  ASSERT_TRUE(downloaded->mission) << downloaded->error;
  const auto& m = *downloaded->mission;
  EXPECT_EQ(m.mission_id(), "dl");
  EXPECT_TRUE(m.ward_id().empty());
  ASSERT_EQ(m.items_size(), 4) << "the final RTL item never went to the vehicle";
  const std::vector<v1::MissionAction> actions{v1::MISSION_ACTION_TAKEOFF, v1::MISSION_ACTION_HOLD,
                                               v1::MISSION_ACTION_WAYPOINT, v1::MISSION_ACTION_LAND};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.items(i).seq(), static_cast<std::uint32_t>(i));
    EXPECT_EQ(m.items(i).action(), actions[static_cast<std::size_t>(i)]);
  }
  EXPECT_NEAR(m.items(1).position().latitude_deg(), kLat + 0.0001, 1e-6);
  EXPECT_NEAR(m.items(1).position().altitude_rel_m(), 5.0F, 0.01F);
  EXPECT_EQ(m.items(1).hold_time_s(), 3.0F);
  EXPECT_EQ(m.items(1).acceptance_radius_m(), 2.0F);
  EXPECT_EQ(m.items(1).speed_m_s(), 0.0F) << "no speed was uploaded";
  EXPECT_EQ(m.items(2).speed_m_s(), 7.0F);
  EXPECT_TRUE(log_.has(spdlog::level::info, "mission download succeeded"));

  // Another worker on the same vehicle did not upload it.
  executor_.reset();
  ward_.connection.disconnect();
  TestWard other(port_);
  ASSERT_TRUE(test_rig::bind_vehicle(other.connection));
  other.mission.enqueue_download();
  const auto foreign = next_download(other.mission);
  ASSERT_TRUE(foreign && foreign->mission);
  EXPECT_EQ(foreign->mission->mission_id().rfind("downloaded-", 0), 0U) << foreign->mission->mission_id();
  EXPECT_EQ(foreign->mission->items_size(), 4);
}

}  // namespace
}  // namespace veltraxon::gateway
