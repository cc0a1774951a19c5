/*
 * Translates mission plans to MAVLink items and back. Going out, to_mavlink() lets append_item()
 * check each mission item and expand it into one or more MAVLink items, in the fixed order
 * position, speed, delay, action. Coming back, from_mavlink() walks the list once with one open
 * item, the Building, and uses the same order, as Stage, to decide whether a command joins that
 * item or starts a new one. Both directions record which mission item each MAVLink item belongs
 * to. The expansion order and Stage must change together, or a plan would come back split
 * differently.
 */
#include "mission_translation.h"

#include <cmath>
#include <limits>
#include <optional>

namespace veltraxon::mav::detail {
namespace {

using Item = Mission::MissionItem;
using VehicleAction = Item::VehicleAction;

constexpr std::uint16_t kNavWaypoint = 16;
constexpr std::uint16_t kNavReturnToLaunch = 20;
constexpr std::uint16_t kNavLand = 21;
constexpr std::uint16_t kNavTakeoff = 22;
constexpr std::uint16_t kNavDelay = 93;
constexpr std::uint16_t kDoChangeSpeed = 178;
constexpr std::uint16_t kDoVtolTransition = 3000;

constexpr std::uint8_t kFrameMission = 2;
constexpr std::uint8_t kFrameGlobalRelativeAlt = 3;
constexpr std::uint8_t kFrameGlobalRelativeAltInt = 6;

constexpr float kSpeedTypeGround = 1.0F;
constexpr float kUnchanged = -1.0F;
constexpr float kStopHoldS = 0.5F;  // a short hold makes the vehicle stop at a waypoint
constexpr float kVtolStateMc = 3.0F;
constexpr float kVtolStateFw = 4.0F;
constexpr std::size_t kMaxMavlinkItems = 65535;  // MISSION_COUNT is 16 bits wide
// Stands for a coordinate that is not set; from_e7() turns it into NaN.
constexpr std::int32_t kUnsetCoordinate = std::numeric_limits<std::int32_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

msg::MissionItemInt make_item(std::uint16_t command, std::uint8_t frame, std::array<float, 4> params)
{
    msg::MissionItemInt m;
    m.command = command;
    m.frame = frame;
    m.param1 = params[0];
    m.param2 = params[1];
    m.param3 = params[2];
    m.param4 = params[3];
    m.autocontinue = 1;
    return m;
}

// Rounds to the nearest step, so 47.3977 becomes 473977000. position_of() has limited the degrees
// to 180 beforehand, so the largest magnitude is 1800000000, which fits into 32 bits.
std::int32_t to_e7(double degrees)
{
    return static_cast<std::int32_t>(std::llround(degrees * 1e7));
}

double from_e7(std::int32_t value)
{
    return value == kUnsetCoordinate ? std::numeric_limits<double>::quiet_NaN() : value * 1e-7;
}

struct Position {
    std::int32_t x;
    std::int32_t y;
    float z;
};

// The item's position, nothing when it has none, or InvalidArgument for a half or bad one.
std::optional<std::optional<Position>> position_of(const Item& item)
{
    const bool lat_nan = std::isnan(item.latitude_deg);
    const bool lon_nan = std::isnan(item.longitude_deg);
    // The outer optional tells whether the item is valid, the inner one whether it has a position.
    // Here the outer one is filled and the inner one empty, and the altitude is not looked at.
    if (lat_nan && lon_nan) {
        return std::optional<Position>{};
    }
    if (lat_nan || lon_nan || !std::isfinite(item.latitude_deg) || !std::isfinite(item.longitude_deg) ||
        std::abs(item.latitude_deg) > 90.0 || std::abs(item.longitude_deg) > 180.0 ||
        !std::isfinite(item.relative_altitude_m)) {
        return std::nullopt;
    }
    return std::optional<Position>{Position{to_e7(item.latitude_deg), to_e7(item.longitude_deg),
                                            item.relative_altitude_m}};
}

// NaN means "not set"; anything else must be finite and above zero.
bool optional_positive(float value)
{
    return std::isnan(value) || (std::isfinite(value) && value > 0.0F);
}

void place(msg::MissionItemInt& m, const Position& p)
{
    m.x = p.x;
    m.y = p.y;
    m.z = p.z;
}

// Appends the MAVLink items of one mission item, or says why the item cannot be flown as given.
Mission::Result append_item(const Item& item, std::vector<msg::MissionItemInt>& out)
{
    const auto position = position_of(item);
    const bool loiter_ok =
        std::isnan(item.loiter_time_s) || (std::isfinite(item.loiter_time_s) && item.loiter_time_s >= 0.0F);
    // The checks on the item's values all come before the first push_back, so a refused item
    // leaves out unchanged.
    if (!position || !optional_positive(item.speed_m_s) || !loiter_ok) {
        return Mission::Result::InvalidArgument;
    }
    if (item.camera_action != Item::CameraAction::None || !std::isnan(item.gimbal_pitch_deg) ||
        !std::isnan(item.gimbal_yaw_deg)) {
        return Mission::Result::Unsupported;
    }
    const bool takeoff = item.vehicle_action == VehicleAction::Takeoff;
    const bool land = item.vehicle_action == VehicleAction::Land;
    if ((takeoff || land) && !*position) {
        return Mission::Result::InvalidArgument;  // no guessing where to take off or land
    }

    // Remembered to detect an item that adds nothing, such as one with no position, speed, loiter
    // time or action.
    const std::size_t before = out.size();
    // A Land item with speed and loiter time becomes four MAVLink items: waypoint, speed change,
    // delay and landing. A takeoff carries its action in the position item itself.
    if (*position) {
        auto m = takeoff ? make_item(kNavTakeoff, kFrameGlobalRelativeAltInt, {0, 0, 0, item.yaw_deg})
                         : make_item(kNavWaypoint, kFrameGlobalRelativeAltInt,
                                     {item.is_fly_through ? 0.0F : kStopHoldS, item.acceptance_radius_m, 0,
                                      item.yaw_deg});
        place(m, **position);
        out.push_back(m);
    }
    if (!std::isnan(item.speed_m_s)) {
        out.push_back(make_item(kDoChangeSpeed, kFrameMission, {kSpeedTypeGround, item.speed_m_s, kUnchanged, 0}));
    }
    // NaN compares false, so an unset loiter time adds nothing; nor does 0, although it is valid.
    if (item.loiter_time_s > 0.0F) {
        out.push_back(make_item(kNavDelay, kFrameMission, {item.loiter_time_s, kUnchanged, kUnchanged, kUnchanged}));
    }
    switch (item.vehicle_action) {
    case VehicleAction::Land: {
        auto m = make_item(kNavLand, kFrameGlobalRelativeAltInt, {0, 0, 0, kNaN});
        // The check above has made sure that a Land item has a position.
        place(m, **position);
        out.push_back(m);
        break;
    }
    case VehicleAction::TransitionToFw:
        out.push_back(make_item(kDoVtolTransition, kFrameMission, {kVtolStateFw, 0, 0, 0}));
        break;
    case VehicleAction::TransitionToMc:
        out.push_back(make_item(kDoVtolTransition, kFrameMission, {kVtolStateMc, 0, 0, 0}));
        break;
    case VehicleAction::None:
    case VehicleAction::Takeoff: break;
    }
    return out.size() > before ? Mission::Result::Success : Mission::Result::InvalidArgument;
}

// The order in which one mission item's MAVLink items appear; a later one never starts an item.
enum class Stage { Position = 0, Speed = 1, Delay = 2, Action = 3 };

struct Building {
    Item item;
    Stage stage{Stage::Position};
    // Stays empty when a speed, a delay or an action opened the item, so a landing cannot match
    // it.
    std::optional<std::pair<std::int32_t, std::int32_t>> xy;  // of the item's NAV_WAYPOINT/TAKEOFF
};

// to_mavlink() writes only the Int frame; the other one is accepted on the way back and its x and
// y are scaled alike.
bool relative_frame(std::uint8_t frame)
{
    return frame == kFrameGlobalRelativeAlt || frame == kFrameGlobalRelativeAltInt;
}

void set_position(Item& item, const msg::MissionItemInt& m)
{
    item.latitude_deg = from_e7(m.x);
    item.longitude_deg = from_e7(m.y);
    item.relative_altitude_m = m.z;
}

}  // namespace

// A failure returns an empty mission, not the part translated so far. An empty plan succeeds and
// stays empty, even with return_to_launch.
std::pair<Mission::Result, MavlinkMission> to_mavlink(const Mission::MissionPlan& plan, bool return_to_launch)
{
    MavlinkMission out;
    for (std::size_t index = 0; index < plan.mission_items.size(); ++index) {
        const auto result = append_item(plan.mission_items[index], out.items);
        if (result != Mission::Result::Success) {
            return {result, {}};
        }
        // Only the entries just added get this index: if item 0 makes two MAVLink items and item 1
        // makes three, the result is 0, 0, 1, 1, 1.
        out.item_index.resize(out.items.size(), static_cast<int>(index));
        if (out.items.size() > kMaxMavlinkItems) {
            return {Mission::Result::TooManyMissionItems, {}};
        }
    }
    if (return_to_launch && !out.items.empty()) {
        out.items.push_back(make_item(kNavReturnToLaunch, kFrameMission, {0, 0, 0, 0}));
        // Part of finishing the last item: progress still counts the plan's items only.
        out.item_index.push_back(out.item_index.back());
        // Checked again, because a plan that already fills all 65535 places has no room for this
        // extra item.
        if (out.items.size() > kMaxMavlinkItems) {
            return {Mission::Result::TooManyMissionItems, {}};
        }
    }
    if (!out.items.empty()) {
        // Marks the first item as the one to fly first.
        out.items.front().current = 1;
    }
    return {Mission::Result::Success, std::move(out)};
}

std::pair<Mission::Result, TranslatedPlan> from_mavlink(const std::vector<msg::MissionItemInt>& items)
{
    TranslatedPlan out;
    std::optional<Building> building;
    auto flush = [&] {
        if (building) {
            out.plan.mission_items.push_back(building->item);
            building.reset();
        }
    };
    // Joins the item being built when this stage comes after its last one, else starts a new item.
    auto join = [&](Stage stage) -> Item& {
        // After a waypoint, a speed and then a delay join the same item (0, 1, 2). A speed after a
        // delay, or a second speed, does not come later in the order and opens a new item.
        if (!building || building->stage >= stage) {
            flush();
            building.emplace();
        }
        building->stage = stage;
        return building->item;
    };

    for (std::size_t seq = 0; seq < items.size(); ++seq) {
        const auto& m = items[seq];
        switch (m.command) {
        case kNavWaypoint:
        case kNavTakeoff: {
            if (!relative_frame(m.frame)) {
                return {Mission::Result::Unsupported, {}};
            }
            // A position is the first stage, so it closes whatever item is open.
            flush();
            building.emplace();
            building->xy = std::make_pair(m.x, m.y);
            Item& item = building->item;
            set_position(item, m);
            item.yaw_deg = m.param4;
            if (m.command == kNavTakeoff) {
                item.vehicle_action = VehicleAction::Takeoff;
            } else {
                // Written as a negation so that a NaN hold counts as flying through, as 0 does;
                // the 0.5 s that to_mavlink() writes reads back as a stop.
                item.is_fly_through = !(m.param1 > 0.0F);
                item.acceptance_radius_m = m.param2;
            }
            break;
        }
        case kDoChangeSpeed: {
            Item& item = join(Stage::Speed);
            // Zero, negative and NaN speeds are stored as NaN, the plan's mark for "not set".
            item.speed_m_s = m.param2 > 0.0F ? m.param2 : kNaN;
            break;
        }
        case kNavDelay: join(Stage::Delay).loiter_time_s = m.param1; break;
        case kNavLand: {
            if (!relative_frame(m.frame)) {
                return {Mission::Result::Unsupported, {}};
            }
            // A landing where its item flew to belongs to that item; elsewhere it is its own item
            // and keeps its own position.
            const bool here = building && building->stage < Stage::Action &&
                              building->item.vehicle_action == VehicleAction::None &&
                              building->xy == std::make_pair(m.x, m.y);
            // Only x and y are compared. An item that is already a takeoff does not match either,
            // since an item holds one action.
            if (!here) {
                flush();
                building.emplace();
                set_position(building->item, m);
            }
            // Action is the last stage, so nothing can join this item any more.
            building->stage = Stage::Action;
            building->item.vehicle_action = VehicleAction::Land;
            break;
        }
        case kDoVtolTransition: {
            // Exact comparison works, as 3 and 4 have exact float values.
            if (m.param1 != kVtolStateFw && m.param1 != kVtolStateMc) {
                return {Mission::Result::Unsupported, {}};
            }
            const bool joins = building && building->stage < Stage::Action &&
                               building->item.vehicle_action == VehicleAction::None;
            // A transition needs no position, so it may also join an item that a speed or a delay
            // opened.
            if (!joins) {
                flush();
                building.emplace();
            }
            building->stage = Stage::Action;
            building->item.vehicle_action =
                m.param1 == kVtolStateFw ? VehicleAction::TransitionToFw : VehicleAction::TransitionToMc;
            break;
        }
        case kNavReturnToLaunch:
            // The plan holds the return only as a flag for its end, so one in the middle cannot be
            // expressed.
            if (seq + 1 != items.size()) {
                return {Mission::Result::Unsupported, {}};
            }
            out.return_to_launch = true;
            break;
        default: return {Mission::Result::Unsupported, {}};
        }
        // The open item is not in the plan yet, so its index equals the number of finished ones: 2
        // when two are done. A mission of only a return to launch has no open item and would give
        // -1, hence the max.
        const int index = static_cast<int>(out.plan.mission_items.size()) - (building ? 0 : 1);
        out.item_index.push_back(std::max(index, 0));
    }
    // The last item is still open when the list ends.
    flush();
    return {Mission::Result::Success, std::move(out)};
}

}  // namespace veltraxon::mav::detail
