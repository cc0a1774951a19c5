// A serial connection over a pseudo-terminal: the test plays the vehicle on the master side.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "event_loop.h"
#include "serial_link.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/ground_station.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;

// A pseudo-terminal: the test holds the master side, the library opens the slave.
struct Pty {
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave = ::ptsname(master);
    }
    ~Pty() { ::close(master); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master;
    std::string slave;
};

TEST(SerialLink, FindsTheVehicleAndSendsOurHeartbeat)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);

    GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));
    ASSERT_EQ(station.add_any_connection("serial://" + slave + ":115200"), ConnectionResult::Success);

    msg::Heartbeat hb;
    hb.type = 2;
    hb.autopilot = 12;
    std::atomic<bool> stop{false};
    std::thread vehicle([&] {
        std::uint8_t seq = 0;
        while (!stop) {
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
    stop = true;
    vehicle.join();
    ::close(master);
}

// Output the device cannot take yet (nobody reads the other end) must neither block the sender,
// which may be the loop every link shares, nor grow without bound, nor reach the wire cut.
TEST(SerialLink, OutputWaitsInABoundedQueueAndArrivesWholeAndInOrder)
{
    Pty pty;
    const auto loop = detail::EventLoop::create();
    auto [result, link] = detail::SerialLink::open(1, detail::SerialEndpoint{pty.slave, 115200}, loop);
    ASSERT_EQ(result, ConnectionResult::Success);
    ASSERT_TRUE(link->start([](const codec::FrameView&, const detail::PeerAddress&) {}));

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
        pollfd pfd{pty.master, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
            const auto n = ::read(pty.master, chunk, sizeof chunk);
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

}  // namespace
