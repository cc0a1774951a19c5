// Peers on a link that are not simply one MAVLink 2 autopilot: ground stations and other equipment
// whose heartbeats must not be taken for a vehicle, autopilots that read only MAVLink 1, and
// acknowledgements that may be another ground station's. The peers are bare UDP sockets speaking
// our codec, so each frame they get can be looked at byte for byte.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "heartbeat_role.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "veltraxon/mav/action.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/mav/ground_station.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;
using test::eventually;

constexpr std::uint8_t kQuadrotor = 2;
constexpr std::uint8_t kGcs = 6;
constexpr std::uint8_t kOnboardController = 18;
constexpr std::uint8_t kCamera = 30;
constexpr std::uint8_t kAntennaTracker = 5;
constexpr std::uint8_t kPx4 = 12;
constexpr std::uint8_t kArduPilot = 3;
constexpr std::uint8_t kNoAutopilot = 8;  // MAV_AUTOPILOT_INVALID
constexpr std::uint8_t kSafetyArmed = 0x80;
constexpr std::uint8_t kAccepted = 0;
constexpr std::uint16_t kArmDisarm = 400;

msg::Heartbeat heartbeat_of(std::uint8_t type, std::uint8_t autopilot)
{
    msg::Heartbeat hb;
    hb.type = type;
    hb.autopilot = autopilot;
    return hb;
}

TEST(HeartbeatRole, OnlyAVehiclesAutopilotOnComponentOneIsAnAutopilot)
{
    struct Case {
        const char* what;
        std::uint8_t component;
        std::uint8_t type;
        std::uint8_t autopilot;
        SystemRole role;
    };
    const Case cases[] = {
        {"PX4 quadrotor", 1, kQuadrotor, kPx4, SystemRole::Autopilot},
        {"ArduPilot, generic type", 1, 0, kArduPilot, SystemRole::Autopilot},
        {"a type newer than we know", 1, 120, kPx4, SystemRole::Autopilot},
        {"ground station on component 1", 1, kGcs, kNoAutopilot, SystemRole::GroundStation},
        {"ground station naming an autopilot", 190, kGcs, kPx4, SystemRole::GroundStation},
        {"vehicle type without an autopilot", 1, kQuadrotor, kNoAutopilot, SystemRole::Other},
        {"companion computer", 1, kOnboardController, kNoAutopilot, SystemRole::Other},
        {"camera naming the autopilot", 1, kCamera, kPx4, SystemRole::Other},
        {"antenna tracker", 1, kAntennaTracker, kArduPilot, SystemRole::Other},
        {"autopilot heartbeat from component 2", 2, kQuadrotor, kPx4, SystemRole::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::heartbeat_role(c.component, heartbeat_of(c.type, c.autopilot)), c.role) << c.what;
    }
}

// One peer on a UDP socket of its own, sending to a ground station's port as one MAVLink
// component: a heartbeat every 100 ms (with the armed flag it is set to) in the MAVLink version it
// is set to. It keeps every frame it receives, and answers commands as it is told.
class RawPeer {
public:
    enum class Answer {
        None,           // no acknowledgement
        Apply,          // arm or disarm as asked, then acknowledge ACCEPTED
        AcceptOnly,     // acknowledge ACCEPTED without doing it (as another station's ack would)
        ToAnotherGcs,   // acknowledge ACCEPTED, addressed to system 200 (MAVLink 2 only)
    };
    struct Received {
        std::uint8_t version;
        std::uint32_t message_id;
        std::size_t length;
        std::vector<std::uint8_t> payload;
    };

    RawPeer(std::uint16_t station_port, std::uint8_t system_id, std::uint8_t component_id, msg::Heartbeat heartbeat,
            std::uint8_t version, bool armed = false)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), system_id_(system_id),
          component_id_(component_id), heartbeat_(heartbeat), version_(version), armed_(armed)
    {
        station_.sin_family = AF_INET;
        station_.sin_port = htons(station_port);
        station_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
    ~RawPeer()
    {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void set_version(std::uint8_t version) { version_ = version; }
    void set_answer(Answer answer) { answer_ = answer; }

    std::vector<Received> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Frames of that message received from index `from` on.
    std::vector<Received> received(std::uint32_t message_id, std::size_t from = 0) const
    {
        std::vector<Received> out;
        const auto all = received();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].message_id == message_id) {
                out.push_back(all[i]);
            }
        }
        return out;
    }

private:
    template <typename Msg>
    void send(const Msg& message)
    {
        codec::FrameBuffer buffer{};
        const auto n = codec::write_frame(message, {sequence_++, system_id_, component_id_}, buffer, version_.load());
        ::sendto(fd_, buffer.data(), n, 0, reinterpret_cast<const sockaddr*>(&station_), sizeof station_);
    }

    void on_command(const msg::CommandLong& command, const codec::FrameView& frame)
    {
        const Answer answer = answer_;
        if (answer == Answer::None || command.command != kArmDisarm) {
            return;
        }
        if (answer == Answer::Apply) {
            armed_ = command.param1 == 1.0F;
        }
        msg::CommandAck ack;
        ack.command = command.command;
        ack.result = kAccepted;
        // A MAVLink 1 frame drops these anyway.
        ack.target_system = answer == Answer::ToAnotherGcs ? 200 : frame.system_id;
        ack.target_component = frame.component_id;
        send(ack);
    }

    void run(const std::stop_token& stop)
    {
        auto next_heartbeat = std::chrono::steady_clock::now();
        codec::FrameParser parser;
        std::uint8_t datagram[2048];
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_heartbeat) {
                msg::Heartbeat hb = heartbeat_;
                hb.base_mode = armed_ ? kSafetyArmed : 0;
                send(hb);
                next_heartbeat = now + 100ms;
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
                                      {
                                          std::lock_guard lock(mutex_);
                                          received_.push_back({frame.version, frame.message_id, frame.payload.size(),
                                                               {frame.payload.begin(), frame.payload.end()}});
                                      }
                                      if (frame.message_id == msg::CommandLong::kId) {
                                          on_command(codec::decode<msg::CommandLong>(frame), frame);
                                      }
                                  });
        }
    }

    const int fd_;
    const std::uint8_t system_id_;
    const std::uint8_t component_id_;
    const msg::Heartbeat heartbeat_;
    std::atomic<std::uint8_t> version_;
    std::atomic<bool> armed_;
    std::atomic<Answer> answer_{Answer::Apply};
    sockaddr_in station_{};
    std::uint8_t sequence_{0};  // the peer's thread only
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::jthread thread_;
};

struct Station {
    explicit Station(std::uint16_t udp_port) : port(udp_port)
    {
        const auto [result, h] = station.add_any_connection_with_handle("udp://:" + std::to_string(port));
        EXPECT_EQ(result, ConnectionResult::Success);
        handle = h;
    }
    std::uint16_t port;
    GroundStation station{GroundStation::Configuration(ComponentType::GroundStation)};
    ConnectionHandle handle;
};

// A router forwards every heartbeat to every endpoint: another operator's ground station and a
// companion computer are heard on the link, but only the vehicle that comes later is an autopilot.
TEST(OtherPeers, GroundStationsAndCompanionsAreNeverTakenForTheAutopilot)
{
    Station s(veltraxon::test_support::free_udp_port());
    RawPeer gcs(s.port, 255, 1, heartbeat_of(kGcs, kNoAutopilot), 2);
    RawPeer companion(s.port, 42, 1, heartbeat_of(kOnboardController, kNoAutopilot), 2);
    ASSERT_TRUE(eventually([&] { return s.station.systems(s.handle).size() == 2; }, 5s));
    EXPECT_FALSE(s.station.first_autopilot(0.5, s.handle)) << "a ground station or companion was taken";
    for (const auto& system : s.station.systems(s.handle)) {
        EXPECT_TRUE(system->is_connected());
        EXPECT_FALSE(system->has_autopilot());
        EXPECT_EQ(system->role(), system->get_system_id() == 255 ? SystemRole::GroundStation : SystemRole::Other);
    }
    // Nothing was asked of them meanwhile (the autopilot's version and home are asked at once).
    EXPECT_TRUE(gcs.received(msg::CommandLong::kId).empty());

    RawPeer vehicle(s.port, 7, 1, heartbeat_of(kQuadrotor, kPx4), 2);
    const auto found = s.station.first_autopilot(5.0, s.handle);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->get_system_id(), 7);
    EXPECT_EQ((*found)->role(), SystemRole::Autopilot);
}

// A vehicle that has only ever sent MAVLink 1 is sent MAVLink 1 (our heartbeat included), every
// frame of a message with extensions cut to its MAVLink 1 payload; its first MAVLink 2 frame
// switches it to MAVLink 2.
TEST(OtherPeers, AMavlink1VehicleIsSentMavlink1UntilItSendsMavlink2)
{
    Station s(veltraxon::test_support::free_udp_port());
    RawPeer vehicle(s.port, 7, 1, heartbeat_of(kQuadrotor, kPx4), 1);
    const auto found = s.station.first_autopilot(5.0, s.handle);
    ASSERT_TRUE(found);
    const Action action(*found);

    EXPECT_EQ(action.arm(), Action::Result::Success);
    ASSERT_TRUE(eventually([&] { return !vehicle.received(msg::Heartbeat::kId).empty(); }, 5s));
    const auto before_switch = vehicle.received();
    ASSERT_FALSE(vehicle.received(msg::CommandLong::kId).empty());
    for (const auto& frame : before_switch) {
        EXPECT_EQ(frame.version, 1) << "message " << frame.message_id;
        EXPECT_EQ(frame.length, codec::find_message(frame.message_id)->base_length) << "message " << frame.message_id;
    }

    vehicle.set_version(2);
    ASSERT_TRUE(eventually([&] { return vehicle.received(msg::Heartbeat::kId).back().version == 2; }, 5s));
    const std::size_t mark = vehicle.received().size();
    EXPECT_EQ(action.disarm(), Action::Result::Success);
    const auto commands = vehicle.received(msg::CommandLong::kId, mark);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().version, 2);
}

// A MAVLink 1 acknowledgement names nobody: an ACCEPTED disarm while the heartbeat still shows the
// vehicle armed is not a success (it may have answered another station's command). A MAVLink 2
// acknowledgement addressed to another station is not ours at all.
TEST(OtherPeers, AcknowledgementsThatMayBeAnotherStationsAreNotTakenOnTrust)
{
    Station s(veltraxon::test_support::free_udp_port());
    RawPeer vehicle(s.port, 7, 1, heartbeat_of(kQuadrotor, kPx4), 1, true);
    const auto found = s.station.first_autopilot(5.0, s.handle);
    ASSERT_TRUE(found);
    const Action action(*found);

    vehicle.set_answer(RawPeer::Answer::AcceptOnly);
    EXPECT_EQ(action.disarm(), Action::Result::Timeout);
    vehicle.set_answer(RawPeer::Answer::Apply);
    EXPECT_EQ(action.disarm(), Action::Result::Success) << "the heartbeat after the ack shows it";

    vehicle.set_version(2);
    // Our heartbeat turns MAVLink 2 once the vehicle's first MAVLink 2 frame is in.
    ASSERT_TRUE(eventually([&] {
        const auto heartbeats = vehicle.received(msg::Heartbeat::kId);
        return !heartbeats.empty() && heartbeats.back().version == 2;
    }, 5s));
    vehicle.set_answer(RawPeer::Answer::ToAnotherGcs);
    EXPECT_EQ(action.arm(), Action::Result::Timeout);
    vehicle.set_answer(RawPeer::Answer::Apply);
    EXPECT_EQ(action.arm(), Action::Result::Success);
}

}  // namespace
