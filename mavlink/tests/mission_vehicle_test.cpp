// Missions against the simulated vehicle (node-mavlink), over real UDP sockets.
#include <atomic>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "support/connected.h"
#include "support/mission_items.h"
#include "veltraxon/mav/mission.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;
using test::Connected;
using test::eventually;
using Item = Mission::MissionItem;
using Progress = Mission::MissionProgress;
using Clock = std::chrono::steady_clock;

// The pause test passes 500 instead, which leaves a pause more room to arrive before the mission
// is over.
const std::vector<std::string> kFastItems{"--item-interval", "250"};

using test::at;

// Takeoff, a waypoint that sets the speed, a waypoint to land at.
Mission::MissionPlan three_items()
{
    // These three items become five MAVLink items, 22, 16, 178, 16 and 21. Mission items 0, 1 and
    // 2 therefore start at MAVLink items 0, 1 and 3, and tests below depend on these numbers.
    Item takeoff = at(47.3977500, 8.5456000, 10.0F);
    takeoff.vehicle_action = Item::VehicleAction::Takeoff;
    Item fast = at(47.3980123, 8.5460456, 15.0F);
    fast.speed_m_s = 5.0F;
    Item land = at(47.3982001, 8.5462002, 15.0F);
    land.vehicle_action = Item::VehicleAction::Land;
    return {{takeoff, fast, land}};
}

// Treats two unset values as equal, as NaN does not compare equal to itself.
bool same(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The position may be off by the 1e-7 degree that the integer form resolves. Acceptance radius and
// yaw are not compared here.
void expect_same_item(const Item& got, const Item& want, std::size_t index)
{
    SCOPED_TRACE("item " + std::to_string(index));
    EXPECT_NEAR(got.latitude_deg, want.latitude_deg, 1e-7);
    EXPECT_NEAR(got.longitude_deg, want.longitude_deg, 1e-7);
    EXPECT_FLOAT_EQ(got.relative_altitude_m, want.relative_altitude_m);
    EXPECT_TRUE(same(got.speed_m_s, want.speed_m_s)) << got.speed_m_s;
    EXPECT_TRUE(same(got.loiter_time_s, want.loiter_time_s)) << got.loiter_time_s;
    EXPECT_EQ(got.vehicle_action, want.vehicle_action);
    EXPECT_EQ(got.is_fly_through, want.is_fly_through);
}

// Every progress report, in order.
class ProgressLog {
public:
    // Subscribes while the object is still being built. That works because handle_ is declared
    // last: the mutex and the list already exist if a report arrives before the constructor is
    // done.
    explicit ProgressLog(Mission& mission)
        : mission_(mission), handle_(mission.subscribe_mission_progress([this](Progress p) {
              std::lock_guard lock(mutex_);
              reports_.push_back(p);
          }))
    {
    }
    // Uses the mission, so a log has to be declared after the mission it watches and is then
    // destroyed before it.
    ~ProgressLog() { mission_.unsubscribe_mission_progress(handle_); }
    // The callback holds this object's address and the destructor gives up the handle, so a copy
    // would unsubscribe the same handle a second time.
    ProgressLog(const ProgressLog&) = delete;
    ProgressLog& operator=(const ProgressLog&) = delete;

    // The reports of a mission with that many items, as "current/total".
    std::vector<std::string> of_total(int total)
    {
        // Reports are added by the thread that delivers them while the test thread reads, so both
        // take the lock. The text is built as a copy for use after it is released.
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& p : reports_) {
            if (p.total == total) {
                out.push_back(std::to_string(p.current) + "/" + std::to_string(p.total));
            }
        }
        return out;
    }

    bool wait_for(const std::vector<std::string>& reports, std::chrono::milliseconds timeout = 15s)
    {
        // The total is taken from the last expected report, so "3/3" selects the reports with
        // total 3. Reports with another total are left out of the comparison.
        const int total = reports.empty() ? 0 : std::stoi(reports.back().substr(reports.back().find('/') + 1));
        // Waits for the whole list to be equal, not just for its beginning. The log only grows, so
        // once it holds an extra or repeated report it cannot match again and the wait fails at
        // the timeout.
        return eventually([&] { return of_total(total) == reports; }, timeout);
    }

private:
    Mission& mission_;
    std::mutex mutex_;
    std::vector<Progress> reports_;
    Mission::MissionProgressHandle handle_;
};

const std::vector<std::string> kOnePass{"0/3", "1/3", "2/3", "3/3"};

// The at() calls throw when a field is missing, which fails the test rather than returning a
// shorter list.
std::vector<int> stored_commands(test::SimVehicle& sim)
{
    const auto state = sim.state();
    std::vector<int> out;
    for (const auto& item : state.at("mission").at("items")) {
        out.push_back(item.at("command").get<int>());
    }
    return out;
}

TEST(MissionVehicle, UploadFlyPauseAndDownload)
{
    Connected c(test::free_udp_port(), {"--item-interval", "500"});
    Mission mission(c.system);
    ProgressLog log(mission);
    const auto plan = three_items();

    ASSERT_EQ(mission.upload_mission(plan), Mission::Result::Success);
    const auto stored = c.sim->state().at("mission").at("items");
    EXPECT_EQ(stored_commands(*c.sim), (std::vector<int>{22, 16, 178, 16, 21}));
    EXPECT_EQ(stored[0].value("current", -1), 1);
    // The latitude 47.3980123 times 1e7, exact to the last digit.
    EXPECT_EQ(stored[1].value("x", 0), 473980123);
    EXPECT_EQ(stored[1].value("y", 0), 85460456);
    EXPECT_EQ(stored[1].value("frame", 0), 6);
    EXPECT_EQ(stored[2].value("param2", 0.0), 5.0);
    // The landing is where its waypoint is.
    for (const char* field : {"x", "y", "z", "frame"}) {
        EXPECT_EQ(stored[4].at(field), stored[3].at(field)) << field;
    }
    // The upload alone brings the first report, before the mission is started.
    EXPECT_TRUE(log.wait_for({"0/3"}));

    // A pause stops the vehicle on its way; starting again goes on from there.
    ASSERT_EQ(mission.start_mission(), Mission::Result::Success);
    EXPECT_EQ(mission.pause_mission(), Mission::Result::Success);
    // A pause goes out as a mode change, command 176 with param2 4 and param3 3, which the
    // simulator shows as AUTO.LOITER below.
    EXPECT_TRUE(c.sim->wait_for_rx("COMMAND_LONG", [](const nlohmann::json& f) {
        return f.value("command", 0) == 176 && f.value("param2", 0.0) == 4 && f.value("param3", 0.0) == 3;
    }));
    const auto paused = c.sim->state();
    EXPECT_EQ(paused.value("mode", ""), "AUTO.LOITER");
    EXPECT_EQ(paused.at("mission").value("state", ""), "PAUSED");
    EXPECT_EQ(mission.start_mission(), Mission::Result::Success);
    // The list is the same as for a flight without a pause. A second 0/3 would mean that the
    // mission had started over, and a repeated number that the pause was reported as progress.
    ASSERT_TRUE(log.wait_for(kOnePass));
    EXPECT_EQ(mission.mission_progress().current, 3);
    // Only a finished mission is set back to its start.
    for (const auto& e : c.sim->received("COMMAND_LONG")) {
        EXPECT_NE(e.at("fields").value("command", 0), 224);
    }

    const auto [result, downloaded] = mission.download_mission();
    ASSERT_EQ(result, Mission::Result::Success);
    // Stops the test if the sizes differ, since the loop indexes both plans.
    ASSERT_EQ(downloaded.mission_items.size(), plan.mission_items.size());
    for (std::size_t i = 0; i < plan.mission_items.size(); ++i) {
        expect_same_item(downloaded.mission_items[i], plan.mission_items[i], i);
    }
    // The download is complete for the vehicle only once it has the final acknowledgement, so the
    // test looks at its side as well.
    EXPECT_TRUE(c.sim->wait_for([](const nlohmann::json& e) {
        return e.value("event", "") == "mission" && e.value("what", "") == "download-acked";
    }));
}

// The gateway repeats a mission by starting it again from its progress callback.
class MissionRepeat : public testing::TestWithParam<const char*> {};

TEST_P(MissionRepeat, FinishedMissionStartsAgainFromItsFirstItem)
{
    std::vector<std::string> args = kFastItems;
    if (*GetParam() != '\0') {
        args.insert(args.end(), {"--fault", GetParam()});
    }
    Connected c(test::free_udp_port(), args);
    Mission mission(c.system);
    ASSERT_EQ(mission.upload_mission(three_items()), Mission::Result::Success);

    std::atomic<int> passes{0};
    std::atomic<int> restart_results{0};
    std::mutex mutex;
    std::vector<std::string> reports;
    const auto handle = mission.subscribe_mission_progress([&](Progress p) {
        // This mutex is not recursive. If starting the mission delivered a progress report from
        // inside the call, the callback would lock it again on the same thread and hang.
        std::lock_guard lock(mutex);  // as a caller's own lock would be held here
        reports.push_back(std::to_string(p.current) + "/" + std::to_string(p.total));
        // The order of the conditions matters. The total of 3 keeps out a 0/0 report, whose
        // numbers are equal too, and passes grows only at a real end. The first end starts the
        // second pass; the second one just raises the count to 2, so there is no third.
        if (p.current == p.total && p.total == 3 && ++passes == 1) {
            mission.start_mission_async([&](Mission::Result r) {
                // Adds 1 for a success and 100 for anything else, so a final value of 1 means one
                // callback and a good one. Two successes would give 2.
                restart_results += r == Mission::Result::Success ? 1 : 100;
            });
        }
    });
    ASSERT_EQ(mission.start_mission(), Mission::Result::Success);
    ASSERT_TRUE(eventually([&] { return passes.load() == 2; }, 20s));
    // The callback refers to local variables of this test, so it is removed before they go out of
    // scope and before the reports are edited below.
    mission.unsubscribe_mission_progress(handle);

    EXPECT_EQ(restart_results.load(), 1);
    std::vector<std::string> two_passes = kOnePass;
    two_passes.insert(two_passes.end(), kOnePass.begin(), kOnePass.end());
    {
        std::lock_guard lock(mutex);
        // Drops reports that belong to another total, such as 0/0, before the two passes are
        // compared.
        std::erase_if(reports, [](const std::string& r) { return !r.ends_with("/3"); });
        EXPECT_EQ(reports, two_passes);
    }
    const auto set_current = c.sim->received("COMMAND_LONG");
    const auto restart = std::find_if(set_current.begin(), set_current.end(), [](const nlohmann::json& e) {
        return e.at("fields").value("command", 0) == 224;
    });
    // Checked with ASSERT because the next line dereferences the iterator.
    ASSERT_NE(restart, set_current.end());
    // The default of -1 keeps a missing param1 from passing as item 0.
    EXPECT_EQ(restart->at("fields").value("param1", -1.0), 0.0);
}

INSTANTIATE_TEST_SUITE_P(MissionVehicle, MissionRepeat, testing::Values("", "no-mission-state"),
                         [](const auto& test_info) {
                             // Test names may hold letters, digits and underscores, so the fault
                             // name with its dashes cannot be used as it is.
                             return *test_info.param == '\0' ? "WithMissionState" : "WithoutMissionState";
                         });

TEST(MissionVehicle, RestartFallsBackToMissionSetCurrent)
{
    std::vector<std::string> args = kFastItems;
    // Makes the simulator refuse command 224, the one used to set the current item, so the restart
    // has to take the other way.
    args.insert(args.end(), {"--fault", "unsupported:224"});
    Connected c(test::free_udp_port(), args);
    Mission mission(c.system);
    ProgressLog log(mission);
    ASSERT_EQ(mission.upload_mission(three_items()), Mission::Result::Success);
    ASSERT_EQ(mission.start_mission(), Mission::Result::Success);
    // The first pass has to be over before the next start: an unfinished mission would go on from
    // where it is and send no restart.
    ASSERT_TRUE(log.wait_for(kOnePass));

    ASSERT_EQ(mission.start_mission(), Mission::Result::Success);
    EXPECT_TRUE(c.sim->wait_for_rx("MISSION_SET_CURRENT", [](const nlohmann::json& f) { return f.value("seq", -1) == 0; }));
    std::vector<std::string> two_passes = kOnePass;
    two_passes.insert(two_passes.end(), kOnePass.begin(), kOnePass.end());
    // The log still holds the first pass, so the expected list is both passes, eight reports.
    EXPECT_TRUE(log.wait_for(two_passes));
}

TEST(MissionVehicle, CurrentItemCountsMissionItems)
{
    Connected c(test::free_udp_port(), kFastItems);
    Mission mission(c.system);
    ASSERT_EQ(mission.upload_mission(three_items()), Mission::Result::Success);
    // Mission item 2 starts at MAVLink item 3, after the first waypoint's speed change.
    EXPECT_EQ(mission.set_current_mission_item(2), Mission::Result::Success);
    EXPECT_TRUE(c.sim->wait_for_rx("COMMAND_LONG", [](const nlohmann::json& f) {
        return f.value("command", 0) == 224 && f.value("param1", -1.0) == 3.0;
    }));
    EXPECT_EQ(c.sim->state().at("mission").value("current", -1), 3);
    // With three items the valid numbers are 0 to 2. The limit is the count of mission items: 3
    // would still be a valid MAVLink item.
    EXPECT_EQ(mission.set_current_mission_item(3), Mission::Result::InvalidArgument);
    EXPECT_EQ(mission.set_current_mission_item(-1), Mission::Result::InvalidArgument);
}

TEST(MissionVehicle, ReturnToLaunchAfterMissionIsNotCountedAsAnItem)
{
    Connected c(test::free_udp_port(), kFastItems);
    Mission mission(c.system);
    ProgressLog log(mission);
    // Set before the upload, since that is when the return command is added to the items. It shows
    // up as the 20 at the end of the stored list.
    EXPECT_EQ(mission.set_return_to_launch_after_mission(true), Mission::Result::Success);
    ASSERT_EQ(mission.upload_mission({{at(47.3979, 8.5457, 5.0F), at(47.3980, 8.5458, 5.0F)}}),
              Mission::Result::Success);
    EXPECT_EQ(stored_commands(*c.sim), (std::vector<int>{16, 16, 20}));
    ASSERT_EQ(mission.start_mission(), Mission::Result::Success);
    // The vehicle holds three MAVLink items, but the total stays at the two that the caller
    // planned.
    EXPECT_TRUE(log.wait_for({"0/2", "1/2", "2/2"}));

    // Switching the setting off here does not touch the mission on the vehicle. The download finds
    // the return command there and sets the flag back to true, which the last check of this test
    // relies on.
    mission.set_return_to_launch_after_mission(false);
    const auto [result, plan] = mission.download_mission();
    EXPECT_EQ(result, Mission::Result::Success);
    EXPECT_EQ(plan.mission_items.size(), 2U);
    EXPECT_EQ(mission.get_return_to_launch_after_mission(), std::make_pair(Mission::Result::Success, true));
}

TEST(MissionVehicle, EmptyMissionDownloadsWithoutItems)
{
    Connected c(test::free_udp_port());
    Mission mission(c.system);
    const auto [result, plan] = mission.download_mission();
    // A vehicle without a mission is a success with an empty plan, not an error.
    EXPECT_EQ(result, Mission::Result::Success);
    EXPECT_TRUE(plan.mission_items.empty());

    ASSERT_EQ(mission.upload_mission(three_items()), Mission::Result::Success);
    // Read back without waiting: the same plan, once.
    std::promise<std::pair<Mission::Result, std::size_t>> downloaded;
    mission.download_mission_async([&](Mission::Result r, Mission::MissionPlan p) {
        // A promise takes one value and throws on a second, so a repeated callback would not pass
        // as a normal result.
        downloaded.set_value({r, p.mission_items.size()});
    });
    EXPECT_EQ(downloaded.get_future().get(), std::make_pair(Mission::Result::Success, std::size_t{3}));
    EXPECT_EQ(mission.clear_mission(), Mission::Result::Success);
    EXPECT_TRUE(c.sim->state().at("mission").at("items").empty());
    EXPECT_TRUE(mission.download_mission().second.mission_items.empty());
}

struct RefusedPlan {
    const char* name;
    Mission::MissionPlan plan;
    Mission::Result expected;
};

// Plans that the upload has to refuse, each with the result it should give. A latitude without a
// longitude is no position, and a landing needs one. An item with nothing set asks for nothing and
// is refused as well.
std::vector<RefusedPlan> refused_plans()
{
    Item camera = at(47.39, 8.54, 10.0F);
    camera.camera_action = Item::CameraAction::TakePhoto;
    Item land_nowhere;
    land_nowhere.vehicle_action = Item::VehicleAction::Land;
    Item half_position = at(47.39, NAN, 10.0F);
    Item slow = at(47.39, 8.54, 10.0F);
    slow.speed_m_s = -1.0F;
    // 65536 items are one more than the 16-bit count of a MAVLink mission can state. The empty
    // plan is refused here although its translation succeeds, so an upload cannot stand in for
    // clearing the mission.
    return {
        {"empty", {}, Mission::Result::NoMissionAvailable},
        {"too many", {std::vector<Item>(65536, at(47.39, 8.54, 10.0F))}, Mission::Result::TooManyMissionItems},
        {"latitude", {{at(90.5, 8.54, 10.0F)}}, Mission::Result::InvalidArgument},
        {"half position", {{half_position}}, Mission::Result::InvalidArgument},
        {"land nowhere", {{land_nowhere}}, Mission::Result::InvalidArgument},
        {"nothing to do", {{Item{}}}, Mission::Result::InvalidArgument},
        {"negative speed", {{slow}}, Mission::Result::InvalidArgument},
        {"camera", {{camera}}, Mission::Result::Unsupported},
    };
}

TEST(MissionVehicle, PlansRefusedWithoutTraffic)
{
    Connected c(test::free_udp_port());
    Mission mission(c.system);
    for (const auto& refused : refused_plans()) {
        EXPECT_EQ(mission.upload_mission(refused.plan), refused.expected) << refused.name;
    }
    // A good upload afterwards shows the vehicle listens, yet it saw one upload only.
    ASSERT_EQ(mission.upload_mission(three_items()), Mission::Result::Success);
    // One count message for all the uploads shows that the refused plans were stopped before
    // anything was sent.
    EXPECT_EQ(c.sim->received("MISSION_COUNT").size(), 1U);
}

// The operation is matched by its text: "upload" and "download" are compared, and any other value
// runs the clear.
struct TransferFaultCase {
    const char* fault;
    const char* operation;
    Mission::Result expected;
};

// Test names and failure messages show the case, not the struct's bytes.
void PrintTo(const TransferFaultCase& param, std::ostream* out)
{
    *out << param.fault << " " << param.operation << " -> " << param.expected;
}

class MissionTransferFaults : public testing::TestWithParam<TransferFaultCase> {};

TEST_P(MissionTransferFaults, EndWithTheirResult)
{
    const auto& param = GetParam();
    Connected c(test::free_udp_port(), {"--fault", param.fault});
    Mission mission(c.system);
    const std::string operation = param.operation;
    const auto started = Clock::now();
    // Starts as a value that none of the cases expects, so it cannot pass for a real outcome.
    Mission::Result result = Mission::Result::Unknown;
    if (operation == "upload") {
        result = mission.upload_mission(three_items());
    } else if (operation == "download") {
        result = mission.download_mission().first;
    } else {
        result = mission.clear_mission();
    }
    EXPECT_EQ(result, param.expected);
    if (param.expected == Mission::Result::Timeout) {
        // The first message and its four repeats each wait about half a second, some 2.5 s in all.
        // The limit of 2 s leaves room for timing while still ruling out an early end.
        EXPECT_GE(Clock::now() - started, 2s);  // every retry was waited for
        const char* resent = operation == "upload"     ? "MISSION_COUNT"
                             : operation == "download" ? "MISSION_REQUEST_LIST"
                                                       : "MISSION_CLEAR_ALL";
        // The simulator may record the last message a little later than the call returns, so the
        // test first waits for five. The exact count after that shows that there was no sixth.
        EXPECT_TRUE(eventually([&] { return c.sim->received(resent).size() >= 5; }));
        EXPECT_EQ(c.sim->received(resent).size(), 5U);
    } else {
        // The vehicle is told that we only speak the INT form, which ends its side of the upload.
        EXPECT_TRUE(c.sim->wait_for([](const nlohmann::json& e) {
            return e.value("event", "") == "mission" && e.value("what", "") == "upload-aborted" &&
                   e.value("result", -1) == 3;
        }));
    }
    // The transfer slot is free again.
    c.sim->fault(param.fault, false);
    EXPECT_EQ(mission.upload_mission(three_items()), Mission::Result::Success);
}

INSTANTIATE_TEST_SUITE_P(
    MissionVehicle, MissionTransferFaults,
    testing::Values(TransferFaultCase{"mission-silent", "upload", Mission::Result::Timeout},
                    TransferFaultCase{"mission-silent", "download", Mission::Result::Timeout},
                    TransferFaultCase{"mission-silent", "clear", Mission::Result::Timeout},
                    TransferFaultCase{"mission-request-plain", "upload", Mission::Result::IntMessagesNotSupported}),
    [](const auto& test_info) {
        // Joins the fault and the operation and then removes the dashes, which a test name may not
        // hold: "mission-silent" and "upload" give "missionsilent_upload".
        std::string name = std::string(test_info.param.fault) + "_" + test_info.param.operation;
        std::erase(name, '-');
        return name;
    });

TEST(MissionVehicle, ProgressIsReportedAgainAfterTheLinkComesBack)
{
    Connected c(test::free_udp_port(), kFastItems);
    Mission mission(c.system);
    ProgressLog log(mission);
    ASSERT_EQ(mission.upload_mission(three_items()), Mission::Result::Success);
    ASSERT_TRUE(log.wait_for({"0/3"}));

    c.sim->fault("no-heartbeat", true);
    // The loss must be noticed before the heartbeat comes back. Otherwise the system would stay
    // connected all along and there would be no return to test.
    ASSERT_TRUE(eventually([&] { return !c.system->is_connected(); }, 8s));
    c.sim->fault("no-heartbeat", false);
    ASSERT_TRUE(eventually([&] { return c.system->is_connected(); }));
    // The progress has not changed, yet the same report is expected a second time because the link
    // was lost in between.
    EXPECT_TRUE(log.wait_for({"0/3", "0/3"}));
}

TEST(MissionVehicle, PendingCallsCompleteOnceWhenTheCoreGoesAway)
{
    const auto port = test::free_udp_port();
    // Held by a pointer so that the test can destroy the station in the middle while the plugin
    // and the simulator live on.
    auto station = std::make_unique<GroundStation>(GroundStation::Configuration(ComponentType::GroundStation));
    const auto [connected, handle] = station->add_any_connection_with_handle("udp://:" + std::to_string(port));
    ASSERT_EQ(connected, ConnectionResult::Success);
    // One fault keeps the upload unanswered and the other keeps the command unacknowledged, so
    // both calls are still open when the station goes away.
    test::SimVehicle sim(port, {"--fault", "mission-silent", "--fault", "no-ack"});
    const auto system = station->first_autopilot(3.0, handle);
    ASSERT_TRUE(system);
    // The plugin outlives the core.
    Mission mission(*system);

    // The number of calls is kept apart from the result, because a second callback with the same
    // result would leave the result unchanged.
    std::atomic<int> upload_calls{0};
    std::atomic<int> upload_result{-1};
    std::atomic<int> start_calls{0};
    std::atomic<int> start_result{-1};
    mission.upload_mission_async(three_items(), [&](Mission::Result r) {
        ++upload_calls;
        upload_result = static_cast<int>(r);
    });
    mission.start_mission_async([&](Mission::Result r) {
        ++start_calls;
        start_result = static_cast<int>(r);
    });
    // Both requests have to reach the vehicle first. Without these waits the station could go away
    // before either call was under way.
    ASSERT_TRUE(sim.wait_for_rx("MISSION_COUNT", [](const nlohmann::json&) { return true; }));
    ASSERT_TRUE(sim.wait_for_rx("COMMAND_LONG", [](const nlohmann::json& f) { return f.value("command", 0) == 176; }));

    // Both callbacks must have run by the time this returns, so the checks below do not wait. The
    // open transfer ends as cancelled and the open command as having no system.
    station.reset();
    EXPECT_EQ(upload_calls.load(), 1);
    EXPECT_EQ(upload_result.load(), static_cast<int>(Mission::Result::TransferCancelled));
    EXPECT_EQ(start_calls.load(), 1);
    EXPECT_EQ(start_result.load(), static_cast<int>(Mission::Result::NoSystem));
    // Later calls end at once, once.
    EXPECT_EQ(mission.upload_mission(three_items()), Mission::Result::NoSystem);
    EXPECT_EQ(mission.start_mission(), Mission::Result::NoSystem);
}

TEST(MissionVehicle, DestroyingThePluginCancelsItsTransfer)
{
    Connected c(test::free_udp_port(), {"--fault", "mission-silent"});
    // Declared outside the inner block because the callback writes to them when the plugin is
    // destroyed, and they are read after that.
    std::atomic<int> calls{0};
    std::atomic<int> last{-1};
    {
        Mission mission(c.system);
        mission.upload_mission_async(three_items(), [&](Mission::Result r) {
            ++calls;
            last = static_cast<int>(r);
        });
        // Leaving the block earlier could destroy the plugin before the upload was under way, and
        // there would be no transfer to cancel.
        ASSERT_TRUE(c.sim->wait_for_rx("MISSION_COUNT", [](const nlohmann::json&) { return true; }));
    }
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(last.load(), static_cast<int>(Mission::Result::TransferCancelled));
    // The vehicle hears that the upload is off.
    EXPECT_TRUE(c.sim->wait_for_rx("MISSION_ACK", [](const nlohmann::json& f) { return f.value("type", -1) == 15; }));
    std::this_thread::sleep_for(600ms);  // a late timeout must not call again
    EXPECT_EQ(calls.load(), 1);
}

// The owner of a transfer may end it while keeping the plugin: the vehicle hears that it is off,
// and the callback runs once; with nothing running, cancelling does nothing.
TEST(MissionVehicle, CancellingEndsTheTransferUnderWay)
{
    Connected c(test::free_udp_port(), {"--fault", "mission-silent"});
    Mission mission(c.system);
    std::atomic<int> calls{0};
    std::atomic<int> last{-1};
    mission.download_mission_async([&](Mission::Result r, const Mission::MissionPlan&) {
        ++calls;
        last = static_cast<int>(r);
    });
    ASSERT_TRUE(c.sim->wait_for_rx("MISSION_REQUEST_LIST", [](const nlohmann::json&) { return true; }));
    mission.cancel_transfer();
    // The callback may run on another thread after cancel_transfer has returned, so the test waits
    // for it instead of checking at once.
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(last.load(), static_cast<int>(Mission::Result::TransferCancelled));
    // Type 15 is MAVLink's result for a cancelled operation.
    EXPECT_TRUE(c.sim->wait_for_rx("MISSION_ACK", [](const nlohmann::json& f) { return f.value("type", -1) == 15; }));
    mission.cancel_transfer();
    std::this_thread::sleep_for(600ms);  // a late timeout must not call again
    EXPECT_EQ(calls.load(), 1);
    // Covers both cancel calls: the first sent one acknowledgement and the second, with nothing
    // running, sent none.
    EXPECT_EQ(c.sim->received("MISSION_ACK").size(), 1U);
}

}  // namespace
