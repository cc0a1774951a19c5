/*
 * Checks the translation between mission plans and MAVLink items in both directions, without a
 * vehicle. Small helpers build the items, and the tests compare command numbers, fields and the
 * index that ties each MAVLink item to its mission item. The round trip feeds the output of one
 * direction into the other, so a mistake shared by both would cancel out there. The tests with
 * fixed numbers cover that gap.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "mission_translation.h"
#include "support/mission_items.h"

namespace {

using namespace veltraxon::mav;
using namespace veltraxon::mav::detail;
using Item = Mission::MissionItem;
using Action = Item::VehicleAction;

using test::at;

// Works on its own copy and returns it, so a changed item can be written inside a plan's brace
// list.
Item with(Item item, const std::function<void(Item&)>& change)
{
    change(item);
    return item;
}

std::vector<int> commands(const std::vector<msg::MissionItemInt>& items)
{
    std::vector<int> out;
    for (const auto& m : items) {
        out.push_back(m.command);
    }
    return out;
}

msg::MissionItemInt mavlink(std::uint16_t command, std::uint8_t frame, std::int32_t x = 0, std::int32_t y = 0,
                            float z = 0.0F)
{
    msg::MissionItemInt m;
    m.command = command;
    m.frame = frame;
    m.x = x;
    m.y = y;
    m.z = z;
    return m;
}

// NaN marks a value that is not set. Two unset values count as equal here, though NaN compares
// unequal to itself.
bool same(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Positions travel as whole units of 1e-7 degree, so they may come back off by less than one unit.
// If only one side is NaN, both halves of the condition are false and the check fails. The float
// fields must match exactly.
void expect_same(const Item& got, const Item& want)
{
    EXPECT_TRUE(std::abs(got.latitude_deg - want.latitude_deg) < 1e-7 ||
                (std::isnan(got.latitude_deg) && std::isnan(want.latitude_deg)))
        << got.latitude_deg;
    EXPECT_TRUE(std::abs(got.longitude_deg - want.longitude_deg) < 1e-7 ||
                (std::isnan(got.longitude_deg) && std::isnan(want.longitude_deg)))
        << got.longitude_deg;
    EXPECT_TRUE(same(got.relative_altitude_m, want.relative_altitude_m));
    EXPECT_TRUE(same(got.speed_m_s, want.speed_m_s)) << got.speed_m_s;
    EXPECT_TRUE(same(got.loiter_time_s, want.loiter_time_s)) << got.loiter_time_s;
    EXPECT_TRUE(same(got.acceptance_radius_m, want.acceptance_radius_m)) << got.acceptance_radius_m;
    EXPECT_TRUE(same(got.yaw_deg, want.yaw_deg)) << got.yaw_deg;
    EXPECT_EQ(got.is_fly_through, want.is_fly_through);
    EXPECT_EQ(got.vehicle_action, want.vehicle_action);
}

TEST(MissionTranslation, ItemsBecomeTheirMavlinkCommands)
{
    const Mission::MissionPlan plan{{
        with(at(47.1, 8.1, 10), [](Item& i) { i.vehicle_action = Action::Takeoff; }),
        with(at(47.2, 8.2, 20), [](Item& i) { i.speed_m_s = 5; }),
        with(at(47.3, 8.3, 30), [](Item& i) {
            i.loiter_time_s = 4;
            i.vehicle_action = Action::Land;
        }),
        with(at(47.4, 8.4, 40), [](Item& i) {
            i.is_fly_through = true;
            i.loiter_time_s = 0;  // no wait: no delay item
            i.vehicle_action = Action::TransitionToFw;
        }),
    }};
    const auto [result, m] = to_mavlink(plan, false);
    ASSERT_EQ(result, Mission::Result::Success);
    // Item by item this is 22, then 16 178, then 16 93 21, then 16 3000. The waypoint comes first,
    // followed by its speed or delay, and the action ends the group.
    EXPECT_EQ(commands(m.items), (std::vector<int>{22, 16, 178, 16, 93, 21, 16, 3000}));
    EXPECT_EQ(m.item_index, (std::vector<int>{0, 1, 1, 2, 2, 2, 3, 3}));
    EXPECT_EQ(m.items[0].current, 1);
    EXPECT_EQ(m.items[1].current, 0);
    EXPECT_EQ(m.items[1].x, 472000000);
    EXPECT_EQ(m.items[1].y, 82000000);
    EXPECT_EQ(m.items[1].frame, 6);
    EXPECT_EQ(m.items[1].param1, 0.5F);  // stops at the waypoint
    EXPECT_EQ(m.items[6].param1, 0.0F);  // flies through
    EXPECT_EQ(m.items[2].param2, 5.0F);
    EXPECT_EQ(m.items[4].param1, 4.0F);
    // The landing repeats the position of its waypoint. The way back relies on this to join the
    // two into one mission item.
    EXPECT_EQ(m.items[5].x, m.items[3].x);
    EXPECT_EQ(m.items[5].y, m.items[3].y);
    EXPECT_EQ(m.items[5].z, m.items[3].z);
    // In MAVLink, 4 is the fixed wing state as the target of a transition.
    EXPECT_EQ(m.items[7].param1, 4.0F);

    const auto [with_rtl, r] = to_mavlink(plan, true);
    ASSERT_EQ(with_rtl, Mission::Result::Success);
    EXPECT_EQ(r.items.back().command, 20);
    EXPECT_EQ(r.item_index.back(), 3);  // still the last item, not a fifth one
}

TEST(MissionTranslation, PlansComeBackAsTheyWent)
{
    // The empty plan translates both ways with success; refusing to upload one is left to the
    // plugin. In the last plan no position separates the items, so their commands alone must show
    // where one ends: 16 3000, then 3000, then 93. The delay cannot belong to the transition
    // before it, since within one item a delay precedes the action.
    const std::vector<Mission::MissionPlan> plans{
        {},
        {{with(at(47.1, 8.1, 10), [](Item& i) { i.vehicle_action = Action::Takeoff; }),
          with(at(47.2, 8.2, 20), [](Item& i) { i.speed_m_s = 5; }),
          with(at(47.3, 8.3, 30), [](Item& i) { i.vehicle_action = Action::Land; })}},
        {{with(at(-33.8688197, 151.2092955, 50), [](Item& i) {
              i.is_fly_through = true;
              i.acceptance_radius_m = 3;
              i.yaw_deg = 90;
          }),
          with(at(-33.87, 151.21, 50), [](Item& i) {
              i.speed_m_s = 12;
              i.loiter_time_s = 7;
              i.vehicle_action = Action::Land;
          })}},
        // Items without a position hang on to nothing but their own commands.
        {{with(at(47.1, 8.1, 10), [](Item& i) { i.vehicle_action = Action::TransitionToFw; }),
          with(Item{}, [](Item& i) { i.vehicle_action = Action::TransitionToMc; }),
          with(Item{}, [](Item& i) { i.loiter_time_s = 3; })}},
    };
    for (std::size_t p = 0; p < plans.size(); ++p) {
        SCOPED_TRACE("plan " + std::to_string(p));
        const auto [up, m] = to_mavlink(plans[p], false);
        ASSERT_EQ(up, Mission::Result::Success);
        const auto [down, back] = from_mavlink(m.items);
        ASSERT_EQ(down, Mission::Result::Success);
        // Has to stop the test on a mismatch, because the loop below indexes both plans with the
        // same number.
        ASSERT_EQ(back.plan.mission_items.size(), plans[p].mission_items.size());
        for (std::size_t i = 0; i < back.plan.mission_items.size(); ++i) {
            SCOPED_TRACE("item " + std::to_string(i));
            expect_same(back.plan.mission_items[i], plans[p].mission_items[i]);
        }
        // The index is rebuilt from the commands alone, so equality shows that they were grouped
        // as they were sent.
        EXPECT_EQ(back.item_index, m.item_index);
        EXPECT_FALSE(back.return_to_launch);
    }
}

TEST(MissionTranslation, DownloadedLandingKeepsItsOwnPosition)
{
    // Neither landing shares the position of the item before it. Joining one to that item would
    // lose where it lands, so three MAVLink items become three mission items.
    const auto [result, back] = from_mavlink({mavlink(16, 6, 471000000, 81000000, 10),
                                              mavlink(21, 3, 472000000, 82000000, 0), mavlink(21, 6, 473000000, 83000000)});
    ASSERT_EQ(result, Mission::Result::Success);
    ASSERT_EQ(back.plan.mission_items.size(), 3U);
    EXPECT_EQ(back.plan.mission_items[0].vehicle_action, Action::None);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(back.plan.mission_items[i].vehicle_action, Action::Land);
        // For i = 1 this expects 47.2 and for i = 2 it expects 47.3, the landings' own latitudes.
        EXPECT_NEAR(back.plan.mission_items[i].latitude_deg, 47.1 + 0.1 * static_cast<double>(i), 1e-9);
        EXPECT_NEAR(back.plan.mission_items[i].longitude_deg, 8.1 + 0.1 * static_cast<double>(i), 1e-9);
    }
    EXPECT_EQ(back.item_index, (std::vector<int>{0, 1, 2}));
}

TEST(MissionTranslation, DownloadedReturnToLaunchEndsTheMission)
{
    const auto [result, back] = from_mavlink({mavlink(16, 6, 1, 1), mavlink(16, 6, 2, 2), mavlink(20, 2)});
    ASSERT_EQ(result, Mission::Result::Success);
    EXPECT_EQ(back.plan.mission_items.size(), 2U);
    EXPECT_TRUE(back.return_to_launch);
    // The return command becomes a flag instead of a mission item, yet it still needs an index
    // entry. It gets that of the last item, 1.
    EXPECT_EQ(back.item_index, (std::vector<int>{0, 1, 1}));

    // The largest 32-bit integer is MAVLink's mark for a coordinate that is not given. It has to
    // become NaN, not about 214.7 degrees.
    const auto unset = std::numeric_limits<std::int32_t>::max();
    const auto [r2, takeoff_here] = from_mavlink({mavlink(22, 3, unset, unset, 5)});
    ASSERT_EQ(r2, Mission::Result::Success);
    EXPECT_TRUE(std::isnan(takeoff_here.plan.mission_items.at(0).latitude_deg));
}

TEST(MissionTranslation, MissionsWeCannotRepresentAreUnsupported)
{
    // A return is accepted at the end only, since the plan holds it as a single flag. The
    // transition is built in a lambda called on the spot because the helper has no argument for
    // param1; its target 1 is neither multicopter (3) nor fixed wing (4).
    const std::vector<std::pair<const char*, std::vector<msg::MissionItemInt>>> cases{
        {"return in the middle", {mavlink(16, 6), mavlink(20, 2), mavlink(16, 6)}},
        {"loiter command", {mavlink(19, 6)}},
        {"absolute altitude", {mavlink(16, 0)}},
        {"terrain altitude", {mavlink(21, 10)}},
        {"transition to nowhere", {[] {
             auto m = mavlink(3000, 2);
             m.param1 = 1;
             return m;
         }()}},
    };
    for (const auto& [name, items] : cases) {
        EXPECT_EQ(from_mavlink(items).first, Mission::Result::Unsupported) << name;
    }
}

}  // namespace
