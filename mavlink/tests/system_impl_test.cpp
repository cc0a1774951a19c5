// What the library asks of a vehicle by itself: the autopilot's version and its home position,
// asked for at once and then ever less often while unanswered, and no longer once they arrived,
// however late.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "request_backoff.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/mav/ground_station.h"
#include "veltraxon/mav/info.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;
using detail::Clock;
using detail::RequestBackoff;
using test::eventually;

constexpr std::uint16_t kRequestMessage = 512;

TEST(RequestBackoff, WaitsTwiceAsLongEachTimeUpToAMinuteUntilAnswered)
{
    const auto t0 = Clock::time_point{} + 1000s;
    RequestBackoff request;
    EXPECT_FALSE(request.take_due(t0)) << "asked for before it was wanted";
    request.restart(t0);

    std::vector<Clock::duration> sent;
    for (auto now = t0; now < t0 + 400s; now += 100ms) {
        if (request.take_due(now)) {
            sent.push_back(now - t0);
        }
    }
    const std::vector<Clock::duration> expected = {0s, 1s, 3s, 7s, 15s, 31s, 63s, 123s, 183s, 243s, 303s, 363s};
    EXPECT_EQ(sent, expected);

    // An answer, also one long after the last request, ends the asking; a reconnection starts it
    // again from the shortest wait.
    request.answered();
    EXPECT_FALSE(request.next().has_value());
    EXPECT_FALSE(request.take_due(t0 + 1000s));
    request.restart(t0 + 2000s);
    EXPECT_TRUE(request.take_due(t0 + 2000s));
    EXPECT_EQ(request.next(), t0 + 2001s);
}

// A bare autopilot on its own UDP socket: a HEARTBEAT every 100 ms to the ground station, and a
// record of every REQUEST_MESSAGE it receives. Answers the first request for each message after
// answer_after, or never.
class Autopilot {
public:
    Autopilot(std::uint16_t station_port, std::optional<Clock::duration> answer_after)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), answer_after_(answer_after)
    {
        station_.sin_family = AF_INET;
        station_.sin_port = htons(station_port);
        station_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
    ~Autopilot()
    {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    Autopilot(const Autopilot&) = delete;
    Autopilot& operator=(const Autopilot&) = delete;

    // When each request for the message arrived.
    std::vector<Clock::time_point> requests(std::uint16_t message_id)
    {
        std::lock_guard lock(mutex_);
        return requests_[message_id];
    }

private:
    template <typename Msg>
    void send(const Msg& message)
    {
        codec::FrameBuffer buffer{};
        const auto n = codec::write_frame(message, {sequence_++, 1, 1}, buffer);
        ::sendto(fd_, buffer.data(), n, 0, reinterpret_cast<const sockaddr*>(&station_), sizeof station_);
    }

    void run(const std::stop_token& stop)
    {
        auto next_heartbeat = Clock::now();
        std::map<std::uint16_t, Clock::time_point> answers_due;
        codec::FrameParser parser;
        std::uint8_t datagram[2048];
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            if (now >= next_heartbeat) {
                msg::Heartbeat heartbeat;
                heartbeat.type = 2;
                heartbeat.autopilot = 12;
                send(heartbeat);
                next_heartbeat = now + 100ms;
            }
            for (auto it = answers_due.begin(); it != answers_due.end();) {
                if (now < it->second) {
                    ++it;
                    continue;
                }
                if (it->first == msg::AutopilotVersion::kId) {
                    msg::AutopilotVersion version;
                    version.flight_sw_version = (1U << 24) | (14U << 16) | (3U << 8);
                    send(version);
                } else {
                    msg::HomePosition home;
                    home.latitude = 473977420;
                    home.longitude = 85455940;
                    send(home);
                }
                it = answers_due.erase(it);
            }
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) {
                continue;
            }
            const auto n = ::recv(fd_, datagram, sizeof datagram, 0);
            if (n <= 0) {
                continue;
            }
            parser.parse_datagram(std::span<const std::uint8_t>(datagram, static_cast<std::size_t>(n)),
                                  [&](const codec::FrameView& frame) {
                                      if (frame.message_id != msg::CommandLong::kId) {
                                          return;
                                      }
                                      const auto command = codec::decode<msg::CommandLong>(frame);
                                      if (command.command != kRequestMessage) {
                                          return;
                                      }
                                      const auto message_id = static_cast<std::uint16_t>(command.param1);
                                      std::lock_guard lock(mutex_);
                                      auto& seen = requests_[message_id];
                                      seen.push_back(Clock::now());
                                      if (answer_after_ && seen.size() == 1) {
                                          answers_due[message_id] = Clock::now() + *answer_after_;
                                      }
                                  });
        }
    }

    const int fd_;
    const std::optional<Clock::duration> answer_after_;
    sockaddr_in station_{};
    std::uint8_t sequence_{0};
    std::mutex mutex_;
    std::map<std::uint16_t, std::vector<Clock::time_point>> requests_;
    std::jthread thread_;  // last: stops before the rest goes
};

// Both vehicles at once, each on a link of its own, so the test waits for the slower one only.
TEST(SystemRequests, UnansweredRequestsBackOffAndALateAnswerEndsThem)
{
    GroundStation station(GroundStation::Configuration(ComponentType::GroundStation));
    const auto silent_port = veltraxon::test_support::free_udp_port();
    const auto late_port = veltraxon::test_support::free_udp_port();
    const auto [silent_result, silent_link] = station.add_any_connection_with_handle("udp://:" + std::to_string(silent_port));
    const auto [late_result, late_link] = station.add_any_connection_with_handle("udp://:" + std::to_string(late_port));
    ASSERT_EQ(silent_result, ConnectionResult::Success);
    ASSERT_EQ(late_result, ConnectionResult::Success);
    Autopilot silent(silent_port, std::nullopt);
    // Answers the first request only once the second has gone out (1 s after the first).
    Autopilot late(late_port, 1300ms);

    // Arrival times carry the loopback's jitter; the library never sends early, so the gaps are
    // at least the backoff's less that.
    constexpr auto kJitter = 100ms;
    for (const std::uint16_t message : {msg::AutopilotVersion::kId, msg::HomePosition::kId}) {
        SCOPED_TRACE(message);
        ASSERT_TRUE(eventually([&] { return silent.requests(message).size() >= 3; }))
            << "the silent vehicle was asked " << silent.requests(message).size() << " times";
        const auto asked = silent.requests(message);
        EXPECT_GE(asked[1] - asked[0], 1s - kJitter);
        EXPECT_GE(asked[2] - asked[1], 2s - kJitter);
    }

    ASSERT_FALSE(station.systems(late_link).empty());
    const Info info(station.systems(late_link).front());
    EXPECT_TRUE(eventually([&] { return info.get_version().first == Info::Result::Success; }));
    EXPECT_EQ(info.get_version().second.flight_sw_minor, 14);
    for (const std::uint16_t message : {msg::AutopilotVersion::kId, msg::HomePosition::kId}) {
        SCOPED_TRACE(message);
        ASSERT_FALSE(late.requests(message).empty());
        // Past the time of the third request, had the answer not counted.
        std::this_thread::sleep_until(late.requests(message).front() + 3s + 3 * kJitter);
        EXPECT_LE(late.requests(message).size(), 2U) << "asked again after the answer";
    }
}

}  // namespace
