#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/mav/mission.h"

namespace veltraxon::mav::detail {

// Mission progress as the vehicle reports it (MISSION_CURRENT with its mission_state, and
// MISSION_ITEM_REACHED), counted in mission items through the map from MAVLink sequence to item
// index of the mission we uploaded or downloaded. Without such a map, or when the vehicle's item
// count shows it holds another mission, MAVLink items are counted. A finished mission reports
// current == total. Each on_* returns the progress when it differs from the last one returned.
class MissionProgressTracker {
public:
    // A new mission is on the vehicle: its map, and nothing heard yet.
    void reset(std::vector<int> item_index);
    // The mission read back from the vehicle: its map; what was heard stays.
    void set_item_index(std::vector<int> item_index);
    // The link was lost: what was heard is forgotten (the map stays), so the next report counts
    // as a change.
    void forget();
    // The mission was set back to an item: it is no longer finished.
    void restarted();

    std::optional<Mission::MissionProgress> on_current(const msg::MissionCurrent& current);
    std::optional<Mission::MissionProgress> on_reached(const msg::MissionItemReached& reached);

    [[nodiscard]] Mission::MissionProgress progress() const;
    [[nodiscard]] bool finished() const;
    // The first MAVLink sequence of a mission item, or nothing when there is no such item.
    [[nodiscard]] std::optional<std::uint16_t> first_seq_of(std::int32_t index) const;

private:
    void forget_locked();
    [[nodiscard]] bool map_usable_locked() const;
    [[nodiscard]] std::int32_t total_locked() const;
    [[nodiscard]] std::size_t mavlink_count_locked() const;
    [[nodiscard]] bool is_last_locked(std::uint16_t seq) const;
    [[nodiscard]] Mission::MissionProgress progress_locked() const;
    std::optional<Mission::MissionProgress> report_locked();

    mutable std::mutex mutex_;
    std::vector<int> item_index_;
    std::optional<std::uint16_t> current_seq_;
    std::optional<std::uint16_t> reached_seq_;
    std::optional<std::uint16_t> vehicle_total_;  // from MISSION_CURRENT, when it reports one
    bool reports_state_{false};                   // then mission_state alone says when it is finished
    bool finished_{false};
    std::optional<Mission::MissionProgress> reported_;
};

}  // namespace veltraxon::mav::detail
