// A UDP link on the shared event loop: a link that receives more than its frames can be handled
// takes a few batches per turn and leaves the rest, so the loop's other links are still served.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "datagram_batch.h"
#include "event_loop.h"
#include "support/free_port.h"
#include "udp_link.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/messages.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;
using detail::Clock;

// Sends HEARTBEATs whose custom_mode carries a mark to a loopback port.
class Sender {
public:
    explicit Sender(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { ::close(fd_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void send(std::uint32_t mark)
    {
        msg::Heartbeat heartbeat;
        heartbeat.custom_mode = mark;
        codec::FrameBuffer buffer{};
        const auto n = codec::write_frame(heartbeat, {sequence_++, 1, 1}, buffer);
        ::sendto(fd_, buffer.data(), n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int fd_;
    sockaddr_in to_{};
    std::uint8_t sequence_{0};
};

std::shared_ptr<detail::UdpLink> open_link(std::uint64_t id, std::uint16_t port,
                                           const std::shared_ptr<detail::EventLoop>& loop,
                                           const std::shared_ptr<detail::DatagramBatch>& batch,
                                           detail::Link::FrameCallback on_frame)
{
    auto [result, link] = detail::UdpLink::open(id, detail::UdpEndpoint{"127.0.0.1", port}, loop, batch);
    if (result != ConnectionResult::Success || !link->start(std::move(on_frame), {})) {
        return nullptr;
    }
    return link;
}

TEST(UdpLink, AFloodedLinkDoesNotStarveAnother)
{
    const auto loop = detail::EventLoop::create();
    const auto batch = std::make_shared<detail::DatagramBatch>();
    const auto flooded_port = veltraxon::test_support::free_udp_port();
    const auto quiet_port = veltraxon::test_support::free_udp_port();
    // Each frame of the flooded link costs the loop 100 us: it receives far more than it can take.
    const auto flooded = open_link(1, flooded_port, loop, batch, [](const codec::FrameView&, const detail::PeerAddress&) {
        std::this_thread::sleep_for(100us);
    });
    std::atomic<std::uint32_t> quiet_mark{0};
    const auto quiet = open_link(2, quiet_port, loop, batch, [&](const codec::FrameView& frame, const detail::PeerAddress&) {
        quiet_mark = codec::decode<msg::Heartbeat>(frame).custom_mode;
    });
    ASSERT_TRUE(flooded && quiet);

    std::jthread flood([flooded_port](const std::stop_token& stop) {
        Sender sender(flooded_port);
        while (!stop.stop_requested()) {
            sender.send(0);
        }
    });
    Sender sender(quiet_port);
    for (std::uint32_t mark = 1; mark <= 20; ++mark) {
        sender.send(mark);
        const auto deadline = Clock::now() + 2s;
        while (quiet_mark.load() != mark && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(quiet_mark.load(), mark) << "the quiet link's frame waited behind the flood";
    }
    flood.request_stop();
    flood.join();
    flooded->close();
    quiet->close();
    loop->stop();
}

}  // namespace
