// Many links on one core: frames reach the system of their own link and system id, links come and
// go while frames flow, the library's threads do not grow with the links, and the core closes
// within 2 s with busy links open. Vehicles are bare UDP sockets and pseudo-terminals speaking
// our codec.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/eventually.h"
#include "support/free_port.h"
#include "support/pty_autopilot.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/mav/ground_station.h"
#include "veltraxon/mav/telemetry.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;
using Clock = std::chrono::steady_clock;
using test::eventually;

// 47 degrees in the message's unit of 1e-7 degree. Marks are added in that unit, so they move the
// position only by tiny amounts.
constexpr std::int32_t kBaseLatE7 = 470000000;

// One socket sending as any number of vehicles to a ground station's UDP port.
class UdpVehicles {
public:
    // The socket is not bound, so the system picks its source port on the first send. Vehicles
    // sharing it differ only by the system id inside their frames.
    explicit UdpVehicles(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpVehicles() { ::close(fd_); }
    // The object owns its descriptor. A copy would close the same number a second time, perhaps
    // after it had been given to another socket.
    UdpVehicles(const UdpVehicles&) = delete;
    UdpVehicles& operator=(const UdpVehicles&) = delete;

    // A HEARTBEAT and a position whose latitude carries `mark`, from the autopilot of system_id.
    void report(std::uint8_t system_id, std::int32_t mark)
    {
        msg::Heartbeat hb;
        hb.type = 2;
        hb.autopilot = 12;
        send(hb, system_id);
        msg::GlobalPositionInt position;
        // Mark 101 gives 470000101, which is 47.0000101 degrees; mark_of turns it back into 101.
        position.lat = kBaseLatE7 + mark;
        position.lon = 80000000;
        send(position, system_id);
    }

    template <typename Msg>
    void send(const Msg& message, std::uint8_t system_id)
    {
        codec::FrameBuffer buffer{};
        // The sequence counter belongs to the socket, not to a vehicle, and wraps after 255. If
        // system 1 reports and then system 2, they use 0 and 1, then 2 and 3, so each system on a
        // shared socket sees gaps.
        const auto n = codec::write_frame(message, {sequence_++, system_id, 1}, buffer);
        ::sendto(fd_, buffer.data(), n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int fd_;
    sockaddr_in to_{};
    std::uint8_t sequence_{0};
};

// The mark of the latitude a system reports, or -1 before its first position.
std::int32_t mark_of(const std::shared_ptr<System>& system)
{
    const double lat = Telemetry(system).position().latitude_deg;
    // NaN has to be caught first, as lround has no defined result for it. Rounding rather than
    // truncating absorbs the floating-point error of the scaling, which could otherwise turn mark
    // 101 into 100.
    return std::isnan(lat) ? -1 : static_cast<std::int32_t>(std::lround(lat * 1e7)) - kBaseLatE7;
}

// Counts the threads of this process, whoever started them: Linux keeps one directory per thread
// under /proc/self/task. Skipping names with a leading dot leaves out "." and "..".
std::size_t thread_count()
{
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(tasks);
    return count;
}

// A ground station with a helper that opens a UDP link on a local port. The links belong to the
// station, so destroying a Ground closes them too.
struct Ground {
    GroundStation station{GroundStation::Configuration(ComponentType::GroundStation)};

    ConnectionHandle listen(std::uint16_t port)
    {
        const auto [result, handle] = station.add_any_connection_with_handle("udp://:" + std::to_string(port));
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        // After a failure the handle is still returned and the test goes on.
        EXPECT_EQ(result, ConnectionResult::Success);
        return handle;
    }
};

TEST(LinkRouting, FramesReachTheSystemOfTheirLinkAndSystemId)
{
    Ground ground;
    const auto port_a = veltraxon::test_support::free_udp_port();
    const auto link_a = ground.listen(port_a);
    const auto port_b = veltraxon::test_support::free_udp_port();
    const auto link_b = ground.listen(port_b);
    UdpVehicles on_a(port_a);
    UdpVehicles on_b(port_b);

    // System 1 on both links, systems 2 and 3 on link a only; each reports a mark of its own.
    struct Vehicle {
        UdpVehicles* sender;
        ConnectionHandle link;
        std::uint8_t system_id;
        std::int32_t mark;
    };
    const std::vector<Vehicle> vehicles = {
        {&on_a, link_a, 1, 101}, {&on_b, link_b, 1, 201}, {&on_a, link_a, 2, 102}, {&on_a, link_a, 3, 103}};
    // Searches the systems of the vehicle's own link, since system id 1 exists on both links and a
    // search across the station could return the wrong one. Gives null until the system has been
    // discovered.
    const auto find = [&](const Vehicle& v) -> std::shared_ptr<System> {
        for (const auto& s : ground.station.systems(v.link)) {
            if (s->get_system_id() == v.system_id) {
                return s;
            }
        }
        return nullptr;
    };
    // Each attempt sends all four reports again before checking, so a lost datagram costs another
    // attempt and not the test. A frame routed to the wrong link would show as a foreign mark,
    // such as 201 where 101 belongs.
    ASSERT_TRUE(eventually([&] {
        for (const auto& v : vehicles) {
            v.sender->report(v.system_id, v.mark);
        }
        for (const auto& v : vehicles) {
            const auto system = find(v);
            if (!system || mark_of(system) != v.mark) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(ground.station.systems(link_a).size(), 3U);
    EXPECT_EQ(ground.station.systems(link_b).size(), 1U);
    // Three on link a plus one on link b: the two vehicles with id 1 count separately, because a
    // system is identified by link and id together.
    EXPECT_EQ(ground.station.systems().size(), 4U);
    EXPECT_NE(find(vehicles[0]), find(vehicles[1]));
    // With a timeout of 0.0 there is no time to wait, which is enough because the system is
    // already known.
    EXPECT_EQ(ground.station.first_autopilot(0.0, link_b), find(vehicles[1]));
}

TEST(LinkRouting, LinksComeAndGoWhileFramesFlow)
{
    Ground ground;
    const auto steady_port = veltraxon::test_support::free_udp_port();
    const auto steady_link = ground.listen(steady_port);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
        ports.push_back(veltraxon::test_support::free_udp_port());
    }

    std::atomic<std::int32_t> steady_mark{0};
    // Ended (and joined) before what it uses, also when a check below fails.
    std::jthread senders([&](const std::stop_token& stop) {
        UdpVehicles steady(steady_port);
        std::vector<std::unique_ptr<UdpVehicles>> churn;
        // These sockets send to all four ports the whole time, whether or not a link is open
        // there, so a link starts receiving as soon as it opens and is removed under traffic.
        for (const auto port : ports) {
            churn.push_back(std::make_unique<UdpVehicles>(port));
        }
        while (!stop.stop_requested()) {
            // The mark rises on each pass, which lets the end of the test tell fresh frames from a
            // position received earlier.
            steady.report(1, ++steady_mark);
            for (auto& vehicles : churn) {
                for (std::uint8_t id = 1; id <= 3; ++id) {
                    // The mark equals the system id, so the check in the rounds below needs no
                    // table: system 2 must report mark 2.
                    vehicles->report(id, id);
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    // Twelve rounds over four ports open each port three times; port 0 is used in rounds 0, 4 and
    // 8. Opening a port again after its link was removed is thus tested too.
    for (int round = 0; round < 12; ++round) {
        const auto handle = ground.listen(ports[static_cast<std::size_t>(round) % ports.size()]);
        ASSERT_TRUE(eventually([&] { return ground.station.systems(handle).size() == 3; })) << round;
        // The shared pointers are kept past the removal, so the systems can still be asked for
        // their connection state once their link is gone.
        const auto systems = ground.station.systems(handle);
        for (const auto& system : systems) {
            EXPECT_TRUE(eventually([&] { return mark_of(system) == system->get_system_id(); })) << round;
        }
        ground.station.remove_connection(handle);
        // Checked without waiting, although the senders are still busy: when remove_connection
        // returns, the link's systems must already be gone.
        EXPECT_TRUE(ground.station.systems(handle).empty());
        for (const auto& system : systems) {
            EXPECT_FALSE(system->is_connected());
        }
    }
    // The link that stayed kept receiving throughout.
    const auto steady = ground.station.first_autopilot(5.0, steady_link);
    ASSERT_TRUE(steady.has_value());
    // Takes the current mark as the baseline. Only a frame that arrives after this point can raise
    // it, so an old position cannot satisfy the check.
    const auto before = mark_of(*steady);
    EXPECT_TRUE(eventually([&] { return mark_of(*steady) > before; }));
    EXPECT_EQ(ground.station.systems().size(), 1U);
}

TEST(LinkRouting, ConnectionIsLostOnlyThreeSecondsAfterTheLastHeartbeat)
{
    Ground ground;
    const auto port = veltraxon::test_support::free_udp_port();
    const auto link = ground.listen(port);
    UdpVehicles vehicle(port);
    vehicle.report(1, 1);
    const auto found = ground.station.first_autopilot(5.0, link);
    ASSERT_TRUE(found.has_value());
    // Atomics, since the callback may run on a thread of the library while the test reads them.
    // The time is stored as a plain tick count and turned back into a time_point for the
    // comparison.
    std::atomic<int> losses{0};
    std::atomic<Clock::rep> lost_at{0};
    (*found)->subscribe_is_connected([&](bool connected) {
        if (!connected) {
            ++losses;
            lost_at = Clock::now().time_since_epoch().count();
        }
    });
    // Heartbeats every 0.5 s for longer than the timeout keep it connected.
    Clock::time_point last_heartbeat;
    // Nine beats 0.5 s apart last 4.5 s, longer than the 3 s limit. The last is sent at about 4 s,
    // so the loss is due at about 7 s and none may have been counted when the loop ends.
    for (int i = 0; i < 9; ++i) {
        last_heartbeat = Clock::now();  // before sending: the library hears it no earlier
        vehicle.report(1, 1);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(losses.load(), 0);
    ASSERT_TRUE(eventually([&] { return losses.load() == 1; }));
    EXPECT_GE(Clock::time_point(Clock::duration(lost_at.load())) - last_heartbeat, 3s);
    EXPECT_FALSE((*found)->is_connected());
}

TEST(LinkRouting, TheLibraryAddsNoThreadPerLink)
{
    Ground ground;
    // Taken after the station exists but before its first link, so the library's fixed threads
    // belong to the baseline and only growth caused by links would show.
    const auto before = thread_count();
    std::vector<std::uint16_t> ports;
    std::vector<ConnectionHandle> links;
    for (int i = 0; i < 40; ++i) {
        ports.push_back(veltraxon::test_support::free_udp_port());
        links.push_back(ground.listen(ports.back()));
    }
    std::vector<std::unique_ptr<UdpVehicles>> vehicles;
    for (const auto port : ports) {
        vehicles.push_back(std::make_unique<UdpVehicles>(port));
    }
    ASSERT_TRUE(eventually([&] {
        for (auto& v : vehicles) {
            v->report(1, 1);
        }
        // All vehicles use system id 1, so forty systems appear only if every link is receiving
        // and keeps a system of its own. The threads are counted after that, with all links in
        // use.
        return ground.station.systems().size() == links.size();
    }));
    // At most, not equal: a thread that has ended in the meantime is no failure.
    EXPECT_LE(thread_count(), before);
}

TEST(LinkRouting, CoreClosesWithinTwoSecondsWithBusyLinksOpen)
{
    // Declared before the station, so it is destroyed after it and the serial device outlives the
    // link that uses it.
    const veltraxon::test_support::Pty pty;
    std::vector<std::uint16_t> ports;
    // Held by pointer so that the test can destroy it at a chosen moment and time the destructor.
    auto ground = std::make_unique<Ground>();
    for (int i = 0; i < 30; ++i) {
        ports.push_back(veltraxon::test_support::free_udp_port());
        ground->listen(ports.back());
    }
    ASSERT_EQ(ground->station.add_any_connection("serial://" + pty.slave() + ":115200"), ConnectionResult::Success);
    // Ended (and joined) before what it uses, also when a check below fails.
    std::jthread senders([&](const std::stop_token& stop) {
        std::vector<std::unique_ptr<UdpVehicles>> vehicles;
        for (const auto port : ports) {
            vehicles.push_back(std::make_unique<UdpVehicles>(port));
        }
        // There is no pause in this loop, so the links are kept under constant load while the core
        // shuts down.
        while (!stop.stop_requested()) {
            for (auto& v : vehicles) {
                v->report(1, 1);
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return ground->station.systems().size() == ports.size(); }));
    const auto started = Clock::now();
    // The senders are still running here. They use only the port numbers and their own sockets,
    // never the station, so they can outlive it.
    ground.reset();
    EXPECT_LT(Clock::now() - started, 2s);
}

}  // namespace

// A subscriber to one link's systems hears of that link's changes only (every change reaches the
// subscriber of all links too), and unsubscribing after the link was removed still works.
TEST(LinkRouting, ALinksSystemSubscribersHearOfThatLinkOnly)
{
    Ground ground;
    const auto port_a = veltraxon::test_support::free_udp_port();
    const auto link_a = ground.listen(port_a);
    const auto port_b = veltraxon::test_support::free_udp_port();
    const auto link_b = ground.listen(port_b);
    std::atomic<int> calls_a{0};
    std::atomic<int> calls_b{0};
    std::atomic<int> calls_any{0};
    const auto on_a = ground.station.subscribe_on_new_system(link_a, [&] { ++calls_a; });
    const auto on_b = ground.station.subscribe_on_new_system(link_b, [&] { ++calls_b; });
    const auto on_any = ground.station.subscribe_on_new_system([&] { ++calls_any; });

    UdpVehicles vehicles_a(port_a);
    vehicles_a.report(1, 1);
    UdpVehicles vehicles_b(port_b);
    vehicles_b.report(2, 2);
    // A system may cause more than one call, so the totals are compared instead of fixed counts.
    // The three counters are read one after another; a change arriving between the reads can upset
    // the sum briefly, and the next attempt settles it.
    EXPECT_TRUE(eventually([&] { return calls_a > 0 && calls_b > 0 && calls_any == calls_a + calls_b; }))
        << calls_a << " + " << calls_b << " against " << calls_any;

    ground.station.remove_connection(link_b);
    ground.station.unsubscribe_on_new_system(link_b, on_b);
    // The callbacks hold references to the counters, which are destroyed before the station, so
    // the subscriptions have to end within the test.
    ground.station.unsubscribe_on_new_system(link_a, on_a);
    ground.station.unsubscribe_on_new_system(on_any);
}
