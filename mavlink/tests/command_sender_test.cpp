#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "command_sender.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav::detail;
using Kind = CommandOutcome::Kind;

constexpr std::uint8_t kAccepted = 0;
constexpr std::uint8_t kInProgress = 5;

struct Sent {
    std::uint16_t command;
    std::uint8_t confirmation;
    bool operator==(const Sent&) const = default;
};

// A sender whose transmissions are recorded and whose completions are counted.
struct Fixture {
    Fixture()
        : sender([this](const CommandRequest& r, std::uint8_t confirmation) { sent.push_back({r.command, confirmation}); })
    {
    }

    void submit(std::uint16_t command, float param1 = 0.0F)
    {
        CommandRequest r;
        r.command = command;
        r.params[0] = param1;
        sender.submit(r, [this, command](CommandOutcome o) { done.emplace_back(command, o); });
    }

    // addressed: the ack names us; else it names nobody (MAVLink 1). armed: the vehicle's flag.
    void ack(std::uint16_t command, std::uint8_t result, Clock::time_point at, bool addressed = true,
             bool armed = false)
    {
        veltraxon::mav::msg::CommandAck a;
        a.command = command;
        a.result = result;
        sender.on_ack(a, addressed, armed, at);
    }

    std::vector<Sent> sent;
    std::vector<std::pair<std::uint16_t, CommandOutcome>> done;
    CommandSender sender;
};

TEST(CommandSender, ResendsThreeTimesWithConfirmationThenTimesOut)
{
    Fixture f;
    const auto t0 = Clock::now();
    f.submit(400);
    for (int step = 1; step <= 3; ++step) {
        f.sender.tick(t0 + step * 510ms);
    }
    EXPECT_TRUE(f.done.empty());
    f.sender.tick(t0 + 4 * 510ms);
    EXPECT_EQ(f.sent, (std::vector<Sent>{{400, 0}, {400, 1}, {400, 2}, {400, 3}}));
    ASSERT_EQ(f.done.size(), 1U);
    EXPECT_EQ(f.done[0].second.kind, Kind::Timeout);
    f.sender.tick(t0 + 10s);
    EXPECT_EQ(f.done.size(), 1U);
}

TEST(CommandSender, InProgressStopsResendsAndExtendsTheWait)
{
    Fixture f;
    const auto t0 = Clock::now();
    f.submit(22);
    f.ack(22, kInProgress, t0 + 100ms);
    f.sender.tick(t0 + 2500ms);  // past the four attempts, still waiting
    EXPECT_TRUE(f.done.empty());
    f.ack(22, kAccepted, t0 + 2600ms);
    ASSERT_EQ(f.done.size(), 1U);
    EXPECT_EQ(f.done[0].second.kind, Kind::Ack);
    EXPECT_EQ(f.done[0].second.result, kAccepted);
    EXPECT_EQ(f.sent, (std::vector<Sent>{{22, 0}}));

    // Progress reported and then silence ends in a timeout.
    f.submit(21);
    f.ack(21, kInProgress, t0 + 3s);
    f.sender.tick(t0 + 3s + CommandSender::kInProgressTimeout + 10ms);
    ASSERT_EQ(f.done.size(), 2U);
    EXPECT_EQ(f.done[1].second.kind, Kind::Timeout);
}

TEST(CommandSender, SameCommandWaitsOthersGoAtOnce)
{
    Fixture f;
    const auto t0 = Clock::now();
    f.submit(400);
    f.submit(400);
    f.submit(176);
    EXPECT_EQ(f.sent, (std::vector<Sent>{{400, 0}, {176, 0}}));
    f.ack(400, kAccepted, t0 + 50ms);
    EXPECT_EQ(f.sent, (std::vector<Sent>{{400, 0}, {176, 0}, {400, 0}}));
    f.ack(999, kAccepted, t0 + 60ms);  // nobody asked: ignored
    f.ack(400, 2, t0 + 70ms);
    f.ack(176, kAccepted, t0 + 80ms);
    ASSERT_EQ(f.done.size(), 3U);
    EXPECT_EQ(f.done[0].second.result, kAccepted);
    EXPECT_EQ(f.done[1].second.result, 2);
}

// An acceptance that names nobody may be another ground station's: an arm or disarm counts only
// once the vehicle's armed flag shows it, within kStateTimeout; a command whose effect the state
// does not show, and any acceptance addressed to us, count at once.
TEST(CommandSender, AnAcceptanceWithoutTargetCountsOnceTheArmedFlagAgrees)
{
    constexpr std::uint16_t kArmDisarm = 400;
    constexpr std::uint16_t kTakeoff = 22;
    constexpr std::uint8_t kDenied = 2;
    struct Case {
        const char* name;
        std::uint16_t command;
        float param1;
        bool addressed;
        bool armed_at_ack;
        std::optional<bool> heartbeat;  // the armed flag of a heartbeat 300 ms after the ack
        bool succeeds;                  // at the ack or that heartbeat; else Timeout at the deadline
    };
    const Case cases[] = {
        {"disarm, vehicle stays armed", kArmDisarm, 0, false, true, true, false},
        {"disarm, heartbeat shows it", kArmDisarm, 0, false, true, false, true},
        {"arm, already armed", kArmDisarm, 1, false, true, std::nullopt, true},
        {"arm, addressed to us", kArmDisarm, 1, true, false, std::nullopt, true},
        {"takeoff, state shows nothing", kTakeoff, 0, false, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto t0 = Clock::now();
        f.submit(c.command, c.param1);
        f.ack(c.command, kAccepted, t0 + 100ms, c.addressed, c.armed_at_ack);
        // While it waits, an ack without a target (another station's refusal, say) changes nothing.
        f.ack(c.command, kDenied, t0 + 200ms, false, c.armed_at_ack);
        if (c.heartbeat) {
            f.sender.tick(t0 + 350ms);
            f.sender.on_armed_state(*c.heartbeat, t0 + 400ms);
        }
        if (c.succeeds) {
            ASSERT_EQ(f.done.size(), 1U);
            EXPECT_EQ(f.done[0].second.kind, Kind::Ack);
            EXPECT_EQ(f.done[0].second.result, kAccepted);
        } else {
            f.sender.tick(t0 + 100ms + CommandSender::kStateTimeout - 10ms);
            EXPECT_TRUE(f.done.empty()) << "ended before its deadline";
            f.sender.tick(t0 + 100ms + CommandSender::kStateTimeout + 10ms);
            ASSERT_EQ(f.done.size(), 1U);
            EXPECT_EQ(f.done[0].second.kind, Kind::Timeout);
        }
        EXPECT_EQ(f.sent, (std::vector<Sent>{{c.command, 0}})) << "an accepted command is not sent again";
    }
}

TEST(CommandSender, CloseEndsEverythingOnce)
{
    Fixture f;
    f.submit(400);
    f.submit(400);
    f.sender.close();
    f.submit(21);
    ASSERT_EQ(f.done.size(), 3U);
    for (const auto& [command, outcome] : f.done) {
        EXPECT_EQ(outcome.kind, Kind::Closed) << command;
    }
    f.sender.tick(Clock::now() + 10s);
    EXPECT_EQ(f.done.size(), 3U);
}

}  // namespace
