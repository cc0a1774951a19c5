#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mission_progress_tracker.h"

namespace {

using namespace veltraxon::mav;
using namespace veltraxon::mav::detail;

constexpr std::uint8_t kNoState = 0;
constexpr std::uint8_t kNotStarted = 2;
constexpr std::uint8_t kActive = 3;
constexpr std::uint8_t kComplete = 5;

// One message from the vehicle: MISSION_CURRENT (seq, total, state) or MISSION_ITEM_REACHED (seq).
struct Heard {
    bool reached;
    std::uint16_t seq;
    std::uint16_t total{0};
    std::uint8_t state{kNoState};
};

Heard current(std::uint16_t seq, std::uint16_t total, std::uint8_t state)
{
    return {false, seq, total, state};
}

Heard reached(std::uint16_t seq)
{
    return {true, seq};
}

// Feeds the messages in order and returns the reports as "current/total".
std::vector<std::string> reports(MissionProgressTracker& tracker, const std::vector<Heard>& heard)
{
    std::vector<std::string> out;
    for (const auto& h : heard) {
        std::optional<Mission::MissionProgress> report;
        if (h.reached) {
            report = tracker.on_reached(msg::MissionItemReached{h.seq});
        } else {
            msg::MissionCurrent m;
            m.seq = h.seq;
            m.total = h.total;
            m.mission_state = h.state;
            report = tracker.on_current(m);
        }
        if (report) {
            out.push_back(std::to_string(report->current) + "/" + std::to_string(report->total));
        }
    }
    return out;
}

// Three mission items in five MAVLink items, as a waypoint with a speed and one with a landing make.
const std::vector<int> kMap{0, 1, 1, 2, 2};

TEST(MissionProgress, CountsMissionItemsOncePerChange)
{
    MissionProgressTracker tracker;
    tracker.reset(kMap);
    EXPECT_EQ(reports(tracker, {current(0, 5, kNotStarted), current(0, 5, kActive), reached(0), current(1, 5, kActive),
                                reached(1), current(2, 5, kActive), current(3, 5, kActive), current(4, 5, kActive),
                                reached(4), current(5, 5, kComplete), current(5, 5, kComplete)}),
              (std::vector<std::string>{"0/3", "1/3", "2/3", "3/3"}));
    EXPECT_TRUE(tracker.finished());
    EXPECT_EQ(tracker.first_seq_of(2), 3);
    EXPECT_FALSE(tracker.first_seq_of(3));
}

TEST(MissionProgress, WithoutMissionStateTheLastReachedItemEndsIt)
{
    MissionProgressTracker tracker;
    tracker.reset(kMap);
    // Such a vehicle stays on its last item after the end, until it is set back.
    EXPECT_EQ(reports(tracker, {current(3, 5, kNoState), current(4, 5, kNoState), reached(4), current(4, 5, kNoState),
                                current(0, 5, kNoState)}),
              (std::vector<std::string>{"2/3", "3/3", "0/3"}));

    // One MAVLink item: only the restart itself can tell that the mission is no longer finished.
    tracker.reset({0});
    EXPECT_EQ(reports(tracker, {current(0, 1, kNoState), reached(0), current(0, 1, kNoState)}),
              (std::vector<std::string>{"0/1", "1/1"}));
    tracker.restarted();
    EXPECT_FALSE(tracker.finished());
    EXPECT_EQ(reports(tracker, {current(0, 1, kNoState)}), (std::vector<std::string>{"0/1"}));
}

TEST(MissionProgress, AnotherMissionOnTheVehicleCountsItsMavlinkItems)
{
    MissionProgressTracker tracker;
    tracker.reset(kMap);
    EXPECT_EQ(reports(tracker, {current(1, 7, kActive), current(6, 7, kActive), current(7, 7, kComplete)}),
              (std::vector<std::string>{"1/7", "6/7", "7/7"}));
    // An autopilot that sends no total keeps our count.
    tracker.reset(kMap);
    EXPECT_EQ(reports(tracker, {current(2, 0, kNoState)}), (std::vector<std::string>{"1/3"}));
    // No mission at all: nothing to do is nothing left to do.
    tracker.reset({});
    EXPECT_EQ(reports(tracker, {current(0, 0, 1)}), (std::vector<std::string>{"0/0"}));
}

TEST(MissionProgress, ForgottenProgressIsReportedAgain)
{
    MissionProgressTracker tracker;
    tracker.reset(kMap);
    EXPECT_EQ(reports(tracker, {current(5, 5, kComplete)}), (std::vector<std::string>{"3/3"}));
    tracker.forget();
    EXPECT_EQ(tracker.progress().current, 0);
    EXPECT_EQ(reports(tracker, {current(5, 5, kComplete)}), (std::vector<std::string>{"3/3"}));
    // A new upload starts over too, even with the same numbers.
    tracker.reset(kMap);
    EXPECT_FALSE(tracker.finished());
    EXPECT_EQ(reports(tracker, {current(0, 5, kNotStarted)}), (std::vector<std::string>{"0/3"}));
}

}  // namespace
