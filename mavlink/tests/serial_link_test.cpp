// A serial connection over a pseudo-terminal: the test plays the vehicle on the master side.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/mavsdk.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;

TEST(SerialLink, FindsTheVehicleAndSendsOurHeartbeat)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);

    Mavsdk mavsdk(Mavsdk::Configuration(ComponentType::GroundStation));
    ASSERT_EQ(mavsdk.add_any_connection("serial://" + slave + ":115200"), ConnectionResult::Success);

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

    const auto system = mavsdk.first_autopilot(5.0);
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

}  // namespace
