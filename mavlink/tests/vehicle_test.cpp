// The library against the simulated vehicle (node-mavlink), over real UDP sockets.
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/connected.h"
#include "support/sim_vehicle.h"
#include "veltraxon/mav/action.h"
#include "veltraxon/mav/ground_station.h"
#include "veltraxon/mav/info.h"
#include "veltraxon/mav/telemetry.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;
using test::Connected;
using test::eventually;
using test::SimVehicle;
using Clock = std::chrono::steady_clock;

// Builds a predicate over a message's fields. The default of -1 keeps a message without a command
// field from matching a real command number.
auto command_rx(int command)
{
    return [command](const nlohmann::json& f) { return f.value("command", -1) == command; };
}

// Flies one flight from start to end, so the steps can't be reordered: each one relies on the
// state the one before it left in the simulator. Telemetry is filled by messages as they arrive,
// not by the call that reads it, so checks that depend on a new message poll with eventually.
TEST(Vehicle, FlightActionsReachTheVehicleAndTelemetryFollows)
{
    Connected c(test::free_udp_port());
    EXPECT_EQ(c.system->get_system_id(), 1);
    EXPECT_TRUE(c.system->is_connected());
    Telemetry telemetry(c.system);
    Action action(c.system);
    Info info(c.system);

    // Our heartbeat reaches the vehicle as a ground station's.
    EXPECT_TRUE(c.sim->wait_for([](const nlohmann::json& e) {
        // Each default differs from the wanted value, so an event that lacks one of these fields
        // can't match.
        return e.value("event", "") == "rx" && e.value("msg", "") == "HEARTBEAT" && e.value("sysid", 0) == 245 &&
               e.value("compid", 0) == 190 && e.at("fields").value("type", -1) == 6;
    }));

    // Cached state arrives without asking: position, GPS, battery, health, version, home.
    ASSERT_TRUE(eventually([&] { return std::isfinite(telemetry.position().latitude_deg); }));
    // The wait above ends once the latitude is finite, so these lines read a received position.
    // MAVLink carries latitude and longitude as degrees times 1e7, so a tolerance of 1e-6 degrees
    // allows ten units on the wire.
    EXPECT_NEAR(telemetry.position().latitude_deg, 47.397742, 1e-6);
    EXPECT_NEAR(telemetry.position().longitude_deg, 8.545594, 1e-6);
    EXPECT_NEAR(telemetry.position().absolute_altitude_m, 488.0, 0.5);
    // ASSERT stops the test here, since the satellite count and HDOP below mean little before a
    // fix has been received.
    ASSERT_TRUE(eventually([&] { return telemetry.gps_info().fix_type == Telemetry::FixType::Fix3D; }));
    EXPECT_EQ(telemetry.gps_info().num_satellites, 12);
    EXPECT_NEAR(telemetry.raw_gps().hdop, 0.8, 1e-4);
    ASSERT_TRUE(eventually([&] { return telemetry.battery().voltage_v > 0; }));
    EXPECT_NEAR(telemetry.battery().voltage_v, 16.2, 1e-3);
    EXPECT_NEAR(telemetry.battery().remaining_percent, 87.0, 1e-3);
    EXPECT_TRUE(eventually([&] { return telemetry.health_all_ok(); }));
    // The result half of the pair stays other than Success until the version is known, so it is
    // polled before the value half is read.
    ASSERT_TRUE(eventually([&] { return info.get_version().first == Info::Result::Success; }));
    const auto version = info.get_version().second;
    EXPECT_EQ(version.flight_sw_major, 1);
    EXPECT_EQ(version.flight_sw_minor, 14);
    EXPECT_EQ(version.flight_sw_patch, 3);
    // The bytes read in array order, as the simulator's --git-hash gives them.
    EXPECT_EQ(version.flight_sw_git_hash, "9a6f1c3e528bd407");
    EXPECT_EQ(telemetry.flight_mode(), Telemetry::FlightMode::Hold);
    // The same values at once.
    const auto landed = telemetry.snapshot();
    EXPECT_NEAR(landed.position.latitude_deg, 47.397742, 1e-6);
    EXPECT_EQ(landed.gps_info.num_satellites, 12);
    EXPECT_NEAR(landed.raw_gps.hdop, 0.8, 1e-4);
    EXPECT_NEAR(landed.battery.voltage_v, 16.2, 1e-3);
    // The static form judges the health held in the snapshot, where the member form above reads
    // the live state.
    EXPECT_TRUE(Telemetry::health_all_ok(landed.health));
    EXPECT_EQ(landed.flight_mode, Telemetry::FlightMode::Hold);

    // A rate goes out as an interval in microseconds: 5 Hz gives 1,000,000 / 5 = 200,000 in
    // param2, with the id of the position message, 33, in param1.
    EXPECT_EQ(telemetry.set_rate_position(5.0), Telemetry::Result::Success);
    EXPECT_TRUE(c.sim->wait_for_rx("COMMAND_LONG", [](const nlohmann::json& f) {
        return f.value("command", 0) == 511 && f.value("param1", 0.0) == 33 && f.value("param2", 0.0) == 200000;
    }));

    EXPECT_EQ(action.set_takeoff_altitude(12.5F), Action::Result::Success);
    // Exact equality works because 12.5 has an exact binary form and loses nothing on its way to
    // the vehicle and back.
    EXPECT_EQ(action.get_takeoff_altitude(), std::make_pair(Action::Result::Success, 12.5F));

    EXPECT_EQ(action.arm(), Action::Result::Success);
    // Success from arm() answers the command; the armed state comes in a separate telemetry
    // message and may arrive a little later.
    EXPECT_TRUE(eventually([&] { return telemetry.armed(); }));
    EXPECT_TRUE(telemetry.snapshot().armed);
    // Armed but still on the ground, because takeoff has not been commanded yet.
    EXPECT_FALSE(telemetry.snapshot().in_air);
    EXPECT_EQ(action.takeoff(), Action::Result::Success);
    EXPECT_TRUE(eventually([&] { return telemetry.in_air(); }));
    EXPECT_TRUE(eventually([&] { return telemetry.position().relative_altitude_m > 1.0F; }));

    EXPECT_EQ(action.set_current_speed(8.0F), Action::Result::Success);
    // COMMAND_INT carries degrees times 1e7 as integers: 47.3980 becomes 473980000 and 8.5460
    // becomes 85460000. The altitude stays in metres, so 500 arrives unchanged.
    EXPECT_EQ(action.goto_location(47.3980, 8.5460, 500.0F, NAN), Action::Result::Success);
    EXPECT_TRUE(c.sim->wait_for_rx("COMMAND_INT", [](const nlohmann::json& f) {
        // node-mavlink calls x, y and z param5 to param7; yaw NaN reads as null.
        return f.value("command", 0) == 192 && f.value("frame", 0) == 5 && f.value("param5", 0) == 473980000 &&
               f.value("param6", 0) == 85460000 && f.value("param7", 0.0) == 500.0 && f.at("param4").is_null();
    }));

    EXPECT_EQ(action.hold(), Action::Result::Success);
    EXPECT_TRUE(eventually([&] { return telemetry.flight_mode() == Telemetry::FlightMode::Hold; }));
    EXPECT_EQ(action.return_to_launch(), Action::Result::Success);
    EXPECT_TRUE(c.sim->wait_for_rx("COMMAND_LONG", [](const nlohmann::json& f) {
        // The mode command names the custom mode in param2 and its sub-mode in param3. The base
        // mode 129 is 128 (armed) + 1 (custom mode in use).
        return f.value("command", 0) == 176 && f.value("param2", 0.0) == 4 && f.value("param3", 0.0) == 5 &&
               f.value("param1", 0.0) == 129;  // custom mode, armed
    }));
    EXPECT_TRUE(eventually([&] { return telemetry.flight_mode() == Telemetry::FlightMode::ReturnToLaunch; }));

    // Comes last because it disarms the vehicle, after which no flight step could succeed.
    EXPECT_EQ(action.kill(), Action::Result::Success);
    EXPECT_TRUE(eventually([&] { return !telemetry.armed(); }));
}

// The *_async forms answer what the vehicle answered, once each, on the callback thread that also
// runs the subscriptions, never on the caller's.
TEST(Vehicle, AsyncCallsAnswerOnceOnTheCallbackThread)
{
    Connected c(test::free_udp_port());
    Action action(c.system);
    Telemetry telemetry(c.system);
    // Guards subscription_thread and answers, which the callback thread writes and the test thread
    // reads.
    std::mutex mutex;
    // A default-constructed id stands for no thread, so it doubles as the mark that the
    // subscription has not run yet.
    std::thread::id subscription_thread;
    telemetry.subscribe_position([&](Telemetry::Position) {
        std::lock_guard lock(mutex);
        subscription_thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(eventually([&] {
        // The lock is taken inside the polled function and released between polls, otherwise the
        // callback could never store its id.
        std::lock_guard lock(mutex);
        return subscription_thread != std::thread::id{};
    }));

    // The result is kept as an int because the calls below answer with two different enums,
    // Action::Result and Telemetry::Result.
    struct Answer {
        std::string call;
        int result;
        std::thread::id thread;
    };
    std::vector<Answer> answers;
    // Makes one callback per call. The name is captured by value because record's parameter is
    // gone by the time the answer comes, and the generic parameter lets the same lambda take
    // either result enum.
    const auto record = [&](std::string call) {
        return [&, call](auto result) {
            std::lock_guard lock(mutex);
            answers.push_back({call, static_cast<int>(result), std::this_thread::get_id()});
        };
    };
    // The four calls start without waiting for one another. Answers are matched by name, so their
    // order of arrival doesn't matter.
    action.arm_async(record("arm"));
    telemetry.set_rate_position_async(5.0, record("rate"));
    action.set_takeoff_altitude_async(7.5F, record("takeoff altitude"));
    // The NAN latitude is refused, and the refusal too must come through the callback thread
    // instead of directly from this call.
    action.goto_location_async(NAN, 8.5, 500.0F, NAN, record("goto nowhere"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // Counts exactly four, so an extra answer that came before the poll would keep this from
        // holding.
        return answers.size() == 4;
    }));
    std::lock_guard lock(mutex);
    for (const auto& answer : answers) {
        // The rate answer is a Telemetry::Result compared with Action::Result::Success as a
        // number, so this line relies on both enums giving Success the same value.
        const int expected = answer.call == "goto nowhere" ? static_cast<int>(Action::Result::InvalidArgument)
                                                           : static_cast<int>(Action::Result::Success);
        EXPECT_EQ(answer.result, expected) << answer.call;
        EXPECT_EQ(answer.thread, subscription_thread) << answer.call;
    }
    // The simulator's own state shows that the commands took effect there, and not only that a
    // success was reported here.
    EXPECT_TRUE(c.sim->state().value("armed", false));
    EXPECT_EQ(c.sim->state()["params"]["MIS_TAKEOFF_ALT"], 7.5);
}

// Checks both halves of a refusal: the caller gets InvalidArgument, and the vehicle receives
// nothing.
TEST(Vehicle, GotoOutsideTheGlobeIsRefusedBeforeSending)
{
    Connected c(test::free_udp_port());
    Action action(c.system);
    // Each pair has one bad coordinate and one good one, so the refusal can be put down to the bad
    // one. The values cover NaN, infinity and numbers just past the limits of 90 and 180 degrees
    // on both sides.
    for (const auto& [lat, lon] : std::vector<std::pair<double, double>>{
             {NAN, 8.5}, {47.0, NAN}, {INFINITY, 8.5}, {90.5, 8.5}, {-90.5, 8.5}, {47.0, 180.5}, {47.0, -181.0}}) {
        EXPECT_EQ(action.goto_location(lat, lon, 500.0F, NAN), Action::Result::InvalidArgument) << lat << "," << lon;
    }
    // A good one afterwards shows the vehicle is reachable, yet no refused one got through.
    action.goto_location(47.3980, 8.5460, 500.0F, NAN);
    EXPECT_TRUE(c.sim->wait_for_rx("COMMAND_INT", command_rx(192)));
    // Seven refused calls and one good one must leave one COMMAND_INT; a single leaked refusal
    // would make it at least 2.
    EXPECT_EQ(c.sim->received("COMMAND_INT").size(), 1U);
}

TEST(Vehicle, AllZeroGitHashReadsAsEmpty)
{
    Connected c(test::free_udp_port(), {"--git-hash", "0000000000000000", "--version", "1.15.0"});
    Info info(c.system);
    ASSERT_TRUE(eventually([&] { return info.get_version().first == Info::Result::Success; }));
    // The flight test sees minor 14 without this argument, so 15 shows that the version was
    // received from this simulator and that the hash below came with it.
    EXPECT_EQ(info.get_version().second.flight_sw_minor, 15);
    EXPECT_EQ(info.get_version().second.flight_sw_git_hash, "");
}

// One row of the fault table: what the simulator does wrong, what the caller must be told, and how
// often the command may be sent.
struct CommandFaultCase {
    // Passed to the simulator as its fault name and reused, without dashes, as the test name.
    const char* fault;
    Action::Result expected;
    // COMMAND_LONGs the vehicle sees; a late answer on a loaded machine may let one resend out.
    std::size_t min_sends;
    // Equal to min_sends where the count must be exact.
    std::size_t max_sends;
};

// Test names and failure messages show the case, not the struct's bytes.
void PrintTo(const CommandFaultCase& param, std::ostream* out)
{
    *out << param.fault << " -> " << param.expected;
}

class CommandFaults : public testing::TestWithParam<CommandFaultCase> {};

// Makes the simulator mishandle one command, then checks the answer, the number of sends and, for
// timeouts, the time spent.
TEST_P(CommandFaults, MapToActionResults)
{
    const auto& param = GetParam();
    // The suffix limits the fault to one command: "no-ack" becomes "no-ack:400", and 400 is the
    // command that arm() sends.
    Connected c(test::free_udp_port(), {"--fault", std::string(param.fault) + ":400"});
    Action action(c.system);
    const auto start = Clock::now();
    // arm() blocks until it has a final result, so the time measured around it covers all of its
    // attempts.
    EXPECT_EQ(action.arm(), param.expected);
    const auto elapsed = Clock::now() - start;
    std::this_thread::sleep_for(300ms);  // let late resends show up before counting them
    // Filters on command 400 so that other COMMAND_LONG messages, such as requests made while
    // connecting, don't upset the count.
    const auto sent = c.sim->seen([](const nlohmann::json& e) {
        return e.value("event", "") == "rx" && e.value("msg", "") == "COMMAND_LONG" &&
               e.at("fields").value("command", 0) == 400;
    });
    EXPECT_GE(sent.size(), param.min_sends);
    EXPECT_LE(sent.size(), param.max_sends);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The confirmation field numbers the transmissions of one command from 0, so four sends
        // must carry 0, 1, 2 and 3 in the order they arrived.
        EXPECT_EQ(sent[i].at("fields").value("confirmation", -1), static_cast<int>(i));
    }
    if (param.expected == Action::Result::Timeout) {
        // With four sends this comes to at least 475 ms per attempt on average. The in-progress
        // case must last as long with only one or two sends.
        EXPECT_GE(elapsed, 1900ms);  // every attempt was waited for
    }
}

// With no answer at all, the first send and three resends make exactly 4. An in-progress answer
// stops the resending but is not a final result, so that call still ends in Timeout. A denial is
// final and ends the call at once.
INSTANTIATE_TEST_SUITE_P(Vehicle, CommandFaults,
                         testing::Values(CommandFaultCase{"no-ack", Action::Result::Timeout, 4, 4},
                                         CommandFaultCase{"in-progress", Action::Result::Timeout, 1, 2},
                                         CommandFaultCase{"deny", Action::Result::CommandDenied, 1, 2}),
                         [](const auto& test_info) {
                             std::string name = test_info.param.fault;
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so "no-ack" becomes "noack".
                             std::erase(name, '-');
                             return name;
                         });

// Follows one link through three stages: steady heartbeats, silence, and heartbeats again. Both
// the connection state and the notifications are checked.
TEST(Vehicle, SilentVehicleIsLostAndFoundAgain)
{
    Connected c(test::free_udp_port());
    std::mutex mutex;
    std::vector<bool> changes;
    // Subscribed once the link is already up. The present state is not reported, so the list stays
    // empty until something changes.
    const auto handle = c.system->subscribe_is_connected([&](bool connected) {
        std::lock_guard lock(mutex);
        changes.push_back(connected);
    });
    // Atomic because the callback may run on another thread. The loss and the return each count,
    // hence the 2 expected near the end.
    std::atomic<int> set_changes{0};
    const auto new_system = c.station.subscribe_on_new_system([&] { ++set_changes; });

    // While heartbeats come the link stays up past the loss time: the timer armed when the vehicle
    // connected waits on from the latest heartbeat whenever it runs.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(c.system->is_connected());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(changes.empty()) << "the link was reported lost while heartbeats came";
    }

    c.sim->fault("no-heartbeat", true);
    const auto silent_since = Clock::now();
    // Waits up to 8 s although the loss must come within 4 s, so a late loss fails the time check
    // below and is told apart from one that never came.
    ASSERT_TRUE(eventually([&] { return !c.system->is_connected(); }, 8s));
    EXPECT_LT(Clock::now() - silent_since, 4s);
    // A timeout of 0.0 asks for the present state without waiting: a lost system is not offered.
    EXPECT_FALSE(c.station.first_autopilot(0.0, c.handle).has_value());

    c.sim->fault("no-heartbeat", false);
    ASSERT_TRUE(eventually([&] { return c.system->is_connected(); }));
    // The same system object comes back.
    EXPECT_EQ(c.station.first_autopilot(3.0, c.handle).value(), c.system);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // Compares the whole list, so a repeated or reversed notification fails as well as a
        // missing one.
        return changes == std::vector<bool>{false, true};
    }));
    // Told after the system's own subscribers: it may still be on its way.
    EXPECT_TRUE(eventually([&] { return set_changes.load() >= 2; }));
    // Both callbacks refer to locals that are destroyed before the station, so they are removed
    // while those locals still exist.
    c.system->unsubscribe_is_connected(handle);
    c.station.unsubscribe_on_new_system(new_system);
}

// Both simulators report system id 1, so only the connection a message came in on can tell them
// apart.
TEST(Vehicle, TwoVehiclesWithOneSystemIdStayApart)
{
    const auto port_a = test::free_udp_port();
    const auto port_b = test::free_udp_port();
    GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));
    const auto [result_a, handle_a] = station.add_any_connection_with_handle("udp://:" + std::to_string(port_a));
    const auto [result_b, handle_b] = station.add_any_connection_with_handle("udp://:" + std::to_string(port_b));
    ASSERT_EQ(result_a, ConnectionResult::Success);
    ASSERT_EQ(result_b, ConnectionResult::Success);
    // The latitudes differ so that the telemetry read later shows which vehicle it came from.
    SimVehicle sim_a(port_a, {"--lat", "10"});
    SimVehicle sim_b(port_b, {"--lat", "20"});

    // The handle limits the search to one connection; each call waits up to 3 s for a vehicle
    // there.
    const auto a = station.first_autopilot(3.0, handle_a);
    const auto b = station.first_autopilot(3.0, handle_b);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ((*a)->get_system_id(), 1);
    EXPECT_EQ((*b)->get_system_id(), 1);
    // Asked with a handle, the station lists only that connection's system; asked without one, it
    // lists both.
    EXPECT_EQ(station.systems(handle_a), std::vector<std::shared_ptr<System>>{*a});
    EXPECT_EQ(station.systems(handle_b), std::vector<std::shared_ptr<System>>{*b});
    EXPECT_EQ(station.systems().size(), 2U);

    Telemetry ta(*a);
    Telemetry tb(*b);
    ASSERT_TRUE(eventually([&] { return std::isfinite(ta.position().latitude_deg); }));
    ASSERT_TRUE(eventually([&] { return std::isfinite(tb.position().latitude_deg); }));
    EXPECT_NEAR(ta.position().latitude_deg, 10.0, 1e-6);
    EXPECT_NEAR(tb.position().latitude_deg, 20.0, 1e-6);

    // A command to one goes only to it.
    EXPECT_EQ(Action(*a).arm(), Action::Result::Success);
    EXPECT_TRUE(sim_a.state().value("armed", false));
    // The defaults are opposite on purpose: if the state had no armed entry, sim_a would read
    // false and sim_b true, and both checks would fail.
    EXPECT_FALSE(sim_b.state().value("armed", true));
    // Staying disarmed is not proof enough, so this also checks that the arm command never arrived
    // at the second vehicle.
    EXPECT_TRUE(sim_b.seen([](const nlohmann::json& e) {
                         return e.value("event", "") == "rx" && e.value("msg", "") == "COMMAND_LONG" &&
                                e.at("fields").value("command", 0) == 400;
                     }).empty());
}

// Covers who may hold a port and when it is freed, then how malformed or unusable URLs are
// reported.
TEST(Connections, UrlsAndPorts)
{
    GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));
    const auto port = test::free_udp_port();
    const std::string url = "udp://:" + std::to_string(port);
    const auto [first, handle] = station.add_any_connection_with_handle(url);
    ASSERT_EQ(first, ConnectionResult::Success);
    // The port is refused a second time both within one station and, in the block below, from
    // another station.
    EXPECT_EQ(station.add_any_connection(url), ConnectionResult::BindError);
    {
        GroundStation other(GroundStation::Configuration(ComponentType::GroundStation));
        EXPECT_EQ(other.add_any_connection(url), ConnectionResult::BindError);
    }
    // The port must be free by the time this returns, because the next line binds it again without
    // waiting.
    station.remove_connection(handle);
    EXPECT_EQ(station.add_any_connection(url), ConnectionResult::Success);  // the port was released

    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. The last two rows are
    // serial URLs of the right shape: one has an unsupported baud rate, the other names a device
    // that doesn't exist.
    const std::vector<std::pair<std::string, ConnectionResult>> cases{
        {"udpin://:1", ConnectionResult::ConnectionUrlInvalid},
        {"serial://:57600", ConnectionResult::ConnectionUrlInvalid},
        {"udp://:0", ConnectionResult::ConnectionUrlInvalid},
        {"udp://:65536", ConnectionResult::ConnectionUrlInvalid},
        {"udp://:x", ConnectionResult::ConnectionUrlInvalid},
        {"udp://", ConnectionResult::ConnectionUrlInvalid},
        {"tcp://127.0.0.1:5760", ConnectionResult::ConnectionUrlInvalid},
        {"24540", ConnectionResult::ConnectionUrlInvalid},
        {"serial:///dev/null:12345", ConnectionResult::BaudrateUnknown},
        {"serial:///nonexistent/tty:57600", ConnectionResult::ConnectionError},
    };
    for (const auto& [bad, expected] : cases) {
        EXPECT_EQ(station.add_any_connection(bad), expected) << bad;
        // The form check agrees, and leaves what only an attempt can tell to the attempt.
        const auto form = expected == ConnectionResult::ConnectionError ? ConnectionResult::Success : expected;
        // The static check opens nothing, so it can't know that a device is missing: the last row
        // passes here and fails only in the attempt above.
        EXPECT_EQ(GroundStation::check_connection_url(bad), form) << bad;
    }
    EXPECT_EQ(GroundStation::check_connection_url(url), ConnectionResult::Success);  // a port in use is no form error
}

// Tests whether an address and port are free by binding a UDP socket to them. The socket is closed
// again before returning, so the probe itself doesn't keep the port.
bool can_bind(const char* address, std::uint16_t port)
{
    // If no socket can be made, fd is -1, bind fails on it and the answer is false.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port must be in network byte order, or a different port would be probed.
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

TEST(Connections, EmptyHostListensOnLoopbackOnly)
{
    GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));
    const auto port = test::free_udp_port();
    ASSERT_EQ(station.add_any_connection("udp://:" + std::to_string(port)), ConnectionResult::Success);
    // Another loopback address is still free: we hold 127.0.0.1 only, not every interface.
    EXPECT_TRUE(can_bind("127.0.0.2", port));

    const auto any_port = test::free_udp_port();
    ASSERT_EQ(station.add_any_connection("udp://0.0.0.0:" + std::to_string(any_port)), ConnectionResult::Success);
    EXPECT_FALSE(can_bind("127.0.0.2", any_port));
}

}  // namespace
