// A serial connection over a pseudo-terminal: the test plays the vehicle on the master side, and
// closing the master is a device that goes away (a USB radio pulled).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "event_loop.h"
#include "serial_link.h"
#include "support/eventually.h"
#include "support/pty_autopilot.h"
#include "support/temp_dir.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/ground_station.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;

using test::eventually;
using veltraxon::test_support::Pty;
using veltraxon::test_support::PtyAutopilot;

// Whether this process still holds a descriptor of the device (a deleted one shows as
// "<path> (deleted)").
bool holds_device(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(path)) {
            return true;
        }
    }
    return false;
}

// CPU time (in clock ticks) of the library's event loop threads so far.
long event_loop_cpu_ticks()
{
    long ticks = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "mav-events") {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14 || index == 15) {
                ticks += std::stol(field);
            }
        }
    }
    return ticks;
}

TEST(SerialLink, FindsTheVehicleAndSendsOurHeartbeat)
{
    const Pty pty;
    const int master = pty.master();
    const std::string& slave = pty.slave();

    GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));
    ASSERT_EQ(station.add_any_connection("serial://" + slave + ":115200"), ConnectionResult::Success);

    msg::Heartbeat hb;
    hb.type = 2;
    hb.autopilot = 12;
    // Ended (and joined) before what it uses, also when a check below fails.
    std::jthread vehicle([&](const std::stop_token& stop) {
        std::uint8_t seq = 0;
        while (!stop.stop_requested()) {
            codec::FrameBuffer buf{};
            const auto n = codec::write_frame(hb, {seq++, 7, 1}, buf);
            // Dribble it in two pieces, as a serial line may deliver it.
            [[maybe_unused]] auto a = ::write(master, buf.data(), 5);
            std::this_thread::sleep_for(5ms);
            [[maybe_unused]] auto b = ::write(master, buf.data() + 5, n - 5);
            std::this_thread::sleep_for(100ms);
        }
    });

    const auto system = station.first_autopilot(5.0);
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ((*system)->get_system_id(), 7);

    // Our HEARTBEAT comes out of the wire as a ground station's.
    codec::FrameParser parser;
    bool got = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::uint8_t chunk[512];
    while (!got && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
            const auto n = ::read(master, chunk, sizeof chunk);
            if (n > 0) {
                parser.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)),
                            [&](const codec::FrameView& f) {
                                if (f.message_id == msg::Heartbeat::kId && f.system_id == 245 &&
                                    f.component_id == 190) {
                                    got = codec::decode<msg::Heartbeat>(f).type == 6;
                                }
                            });
            }
        }
    }
    EXPECT_TRUE(got);
}

// Output the device cannot take yet (nobody reads the other end) must neither block the sender,
// which may be the loop every link shares, nor grow without bound, nor reach the wire cut.
TEST(SerialLink, OutputWaitsInABoundedQueueAndArrivesWholeAndInOrder)
{
    Pty pty;
    const auto loop = detail::EventLoop::create();
    auto [result, link] = detail::SerialLink::open(1, detail::SerialEndpoint{pty.slave(), 115200}, loop);
    ASSERT_EQ(result, ConnectionResult::Success);
    ASSERT_TRUE(link->start([](const codec::FrameView&, const detail::PeerAddress&) {}, {}));

    std::uint32_t accepted = 0;
    for (std::uint32_t i = 0; i < 100000; ++i) {
        msg::MissionItemInt item;
        item.seq = static_cast<std::uint16_t>(i);
        item.x = static_cast<std::int32_t>(i);
        codec::FrameBuffer buffer{};
        const auto n = codec::write_frame(item, {static_cast<std::uint8_t>(i), 245, 190}, buffer);
        if (!link->send_to_all(std::span<const std::uint8_t>(buffer.data(), n))) {
            break;
        }
        ++accepted;
    }
    ASSERT_LT(accepted, 100000U) << "the queue never filled";
    ASSERT_GT(accepted, 0U);

    codec::FrameParser parser;
    std::vector<std::int32_t> received;
    std::uint8_t chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.size() < accepted && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{pty.master(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
            const auto n = ::read(pty.master(), chunk, sizeof chunk);
            ASSERT_GT(n, 0);
            parser.feed(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)),
                        [&](const codec::FrameView& f) {
                            if (f.message_id == msg::MissionItemInt::kId) {
                                received.push_back(codec::decode<msg::MissionItemInt>(f).x);
                            }
                        });
        }
    }
    ASSERT_EQ(received.size(), accepted);
    for (std::uint32_t i = 0; i < accepted; ++i) {
        ASSERT_EQ(received[i], static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(parser.stats().bad_checksum, 0U);
    EXPECT_EQ(parser.stats().skipped_bytes, 0U);
    link->close();
    loop->stop();
}

// A device that hangs up is let go at once: its descriptor closed, no longer watched (the loop
// stays idle), the connection reported closed, its vehicle disconnected and the connection's
// subscribers told; whether or not a vehicle had been heard on it.
TEST(SerialLink, HangUpClosesTheDeviceAndTellsTheConnectionsSubscribers)
{
    for (const bool vehicle_heard : {true, false}) {
        SCOPED_TRACE(vehicle_heard ? "vehicle heard" : "no vehicle heard yet");
        Pty pty;
        GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));
        const auto [result, connection] = station.add_any_connection_with_handle("serial://" + pty.slave() + ":57600");
        ASSERT_EQ(result, ConnectionResult::Success);
        EXPECT_TRUE(station.is_connection_open(connection));
        std::atomic<int> told{0};
        const auto subscription = station.subscribe_on_new_system(connection, [&] { ++told; });
        std::shared_ptr<System> vehicle;
        {
            std::optional<PtyAutopilot> autopilot;
            if (vehicle_heard) {
                autopilot.emplace(pty, 7);
                const auto found = station.first_autopilot(5.0, connection);
                ASSERT_TRUE(found.has_value());
                vehicle = *found;
            }
        }
        ASSERT_TRUE(eventually([&] { return told.load() > 0 || !vehicle_heard; }));
        ASSERT_TRUE(holds_device(pty.slave()));
        const int told_before = told.load();

        pty.hang_up();
        EXPECT_TRUE(eventually([&] { return !station.is_connection_open(connection); }));
        EXPECT_TRUE(eventually([&] { return told.load() > told_before; }));
        EXPECT_FALSE(holds_device(pty.slave()));
        if (vehicle) {
            EXPECT_FALSE(vehicle->is_connected());
            EXPECT_FALSE(station.first_autopilot(0.0, connection).has_value());
        }
        const auto busy_before = event_loop_cpu_ticks();
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(event_loop_cpu_ticks() - busy_before, ::sysconf(_SC_CLK_TCK) / 10) << "the loop kept busy";
        station.unsubscribe_on_new_system(connection, subscription);
        station.remove_connection(connection);
        EXPECT_FALSE(station.is_connection_open(connection));
    }
}

// A device reached through a stable link (as /dev/serial/by-id/... is) that goes away and comes
// back under the same path: while it is missing the URL fails to open; once it is back, the URL
// added again finds the vehicle.
TEST(SerialLink, ADeviceRemovedAndMadeAgainIsOpenedAgainUnderItsPath)
{
    const veltraxon::test_support::TempDir dir;
    const auto path = dir / "radio";
    const std::string url = "serial://" + path.string() + ":57600";
    GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));

    auto first = std::make_unique<Pty>();
    std::filesystem::create_symlink(first->slave(), path);
    const auto [result, connection] = station.add_any_connection_with_handle(url);
    ASSERT_EQ(result, ConnectionResult::Success);
    {
        const PtyAutopilot autopilot(*first, 7);
        ASSERT_TRUE(station.first_autopilot(5.0, connection).has_value());
    }

    // Pulled: the device and its link go.
    first->hang_up();
    std::filesystem::remove(path);
    ASSERT_TRUE(eventually([&] { return !station.is_connection_open(connection); }));
    station.remove_connection(connection);
    EXPECT_EQ(station.add_any_connection_with_handle(url).first, ConnectionResult::ConnectionError);

    // Plugged in again: a new device under the same path.
    const Pty second;
    std::filesystem::create_symlink(second.slave(), path);
    const auto [again, reopened] = station.add_any_connection_with_handle(url);
    ASSERT_EQ(again, ConnectionResult::Success);
    const PtyAutopilot autopilot(second, 7);
    const auto found = station.first_autopilot(5.0, reopened);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE((*found)->is_connected());
    EXPECT_TRUE(station.is_connection_open(reopened));
}

}  // namespace
