/*
 * Derives mission progress from the vehicle's reports and decides when the mission is finished.
 * on_current() and on_reached() store what was heard, and report_locked() turns it into item
 * counts and drops repeats. Public methods take mutex_ once and the *_locked helpers rely on it
 * being held, since locking it again would hang.
 */
#include "mission_progress_tracker.h"

#include <algorithm>

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kStateUnknown = 0;
constexpr std::uint8_t kStateComplete = 5;

}  // namespace

// Map and reports change under one lock, so no reader pairs the new map with an old sequence.
void MissionProgressTracker::reset(std::vector<int> item_index)
{
    std::lock_guard lock(mutex_);
    item_index_ = std::move(item_index);
    forget_locked();
}

void MissionProgressTracker::set_item_index(std::vector<int> item_index)
{
    std::lock_guard lock(mutex_);
    item_index_ = std::move(item_index);
}

void MissionProgressTracker::forget()
{
    std::lock_guard lock(mutex_);
    forget_locked();
}

// Whether the vehicle reports states is learned anew too. Clearing reported_ lets the next report
// through even if its numbers are unchanged.
void MissionProgressTracker::forget_locked()
{
    current_seq_.reset();
    reached_seq_.reset();
    vehicle_total_.reset();
    reports_state_ = false;
    finished_ = false;
    reported_.reset();
}

void MissionProgressTracker::restarted()
{
    std::lock_guard lock(mutex_);
    finished_ = false;
    reached_seq_.reset();
}

std::optional<Mission::MissionProgress> MissionProgressTracker::on_current(const msg::MissionCurrent& current)
{
    std::lock_guard lock(mutex_);
    // An autopilot without state reporting sends neither a state nor a total.
    const bool has_state = current.mission_state != kStateUnknown;
    // A total of 0 counts only beside a known state; otherwise it means "not reported" and the
    // earlier total stays.
    if (has_state || current.total != 0) {
        vehicle_total_ = current.total;
    }
    // Stays set once a state was seen, which stops on_reached() from finishing the mission by
    // itself.
    reports_state_ = reports_state_ || has_state;
    if (has_state) {
        finished_ = current.mission_state == kStateComplete;
    } else if (mavlink_count_locked() > 0 && current.seq >= mavlink_count_locked()) {
        // With 5 MAVLink items, sequence 5 is past the end, as they run from 0 to 4.
        finished_ = true;  // past the last item
    } else if (reached_seq_ && current.seq != *reached_seq_) {
        // Without a state, only MISSION_ITEM_REACHED shows the end; the vehicle then stays on the
        // last item until the mission is set back.
        finished_ = false;
    }
    current_seq_ = current.seq;
    return report_locked();
}

std::optional<Mission::MissionProgress> MissionProgressTracker::on_reached(const msg::MissionItemReached& reached)
{
    std::lock_guard lock(mutex_);
    reached_seq_ = reached.seq;
    if (!reports_state_ && is_last_locked(reached.seq)) {
        finished_ = true;
    }
    return report_locked();
}

Mission::MissionProgress MissionProgressTracker::progress() const
{
    std::lock_guard lock(mutex_);
    return progress_locked();
}

bool MissionProgressTracker::finished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<std::uint16_t> MissionProgressTracker::first_seq_of(std::int32_t index) const
{
    std::lock_guard lock(mutex_);
    if (index < 0) {
        return std::nullopt;
    }
    if (!map_usable_locked()) {
        // Without a usable map the index is itself the sequence, bounded by the total if known and
        // by 16 bits.
        const bool in_range = !vehicle_total_ || index < static_cast<std::int32_t>(*vehicle_total_);
        return in_range && index <= 0xFFFF ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(index))
                                           : std::nullopt;
    }
    const auto it = std::find(item_index_.begin(), item_index_.end(), index);
    if (it == item_index_.end()) {
        return std::nullopt;
    }
    // The position in the map is the sequence; find stops at the first of an item's entries.
    return static_cast<std::uint16_t>(it - item_index_.begin());
}

// A map of 5 entries is set aside when the vehicle reports 7 items.
bool MissionProgressTracker::map_usable_locked() const
{
    return !item_index_.empty() && (!vehicle_total_ || *vehicle_total_ == item_index_.size());
}

std::int32_t MissionProgressTracker::total_locked() const
{
    if (map_usable_locked()) {
        // The last entry holds the highest item index: {0, 0, 1, 1, 2} gives 3 mission items,
        // while mavlink_count_locked() gives 5.
        return item_index_.back() + 1;
    }
    return vehicle_total_ ? static_cast<std::int32_t>(*vehicle_total_) : 0;
}

std::size_t MissionProgressTracker::mavlink_count_locked() const
{
    if (map_usable_locked()) {
        return item_index_.size();
    }
    return vehicle_total_ ? *vehicle_total_ : 0;
}

bool MissionProgressTracker::is_last_locked(std::uint16_t seq) const
{
    // A count of 0 never matches, and 1U keeps the sum from wrapping at 65535.
    return seq + 1U == mavlink_count_locked();
}

Mission::MissionProgress MissionProgressTracker::progress_locked() const
{
    const std::int32_t total = total_locked();
    if (finished_) {
        return {total, total};
    }
    if (!current_seq_) {
        return {0, total};
    }
    if (map_usable_locked()) {
        const std::size_t seq = *current_seq_;
        // With that map, sequence 3 reads as item 1 of 3; a sequence beyond the map reads as the
        // total.
        return {seq < item_index_.size() ? item_index_[seq] : total, total};
    }
    // Clamped so current never exceeds total; with no total known this gives 0 of 0.
    return {std::min(static_cast<std::int32_t>(*current_seq_), total), total};
}

std::optional<Mission::MissionProgress> MissionProgressTracker::report_locked()
{
    const auto now = progress_locked();
    if (reported_ && reported_->current == now.current && reported_->total == now.total) {
        return std::nullopt;
    }
    reported_ = now;
    return now;
}

}  // namespace veltraxon::mav::detail
