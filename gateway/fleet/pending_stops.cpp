/*
 * Keeps a mutex-guarded map of stop commands through which the dispatching thread and the one
 * handling the outcome agree on who holds a record.
 */
#include "pending_stops.h"

#include <utility>

namespace veltraxon::gateway {

bool PendingStops::reserve(const std::string& command_id, const std::string& fleet_mission_id,
                           const std::string& ward_id) {
  const std::lock_guard lock(mutex_);
  for (auto it = stops_.begin(); it != stops_.end();) {
    // The map is keyed by command id, so the ward's earlier stops are found by a full scan.
    if (it->second.fleet_mission_id == fleet_mission_id && it->second.ward_id == ward_id) {
      if (!it->second.finished) return false;
      it = stops_.erase(it);
    } else {
      ++it;
    }
  }
  // Reserved on the thread that dispatches the command.
  stops_[command_id] = Stop{fleet_mission_id, ward_id, false, std::this_thread::get_id()};
  return true;
}

void PendingStops::release(const std::string& command_id) {
  const std::lock_guard lock(mutex_);
  stops_.erase(command_id);
}

void PendingStops::dispatched(const std::string& command_id) {
  const std::lock_guard lock(mutex_);
  // The record may already have been taken during the dispatch; then there is nothing to clear.
  if (const auto it = stops_.find(command_id); it != stops_.end()) {
    it->second.dispatching_on.reset();
  }
}

std::optional<bool> PendingStops::dispatching_here(const std::string& command_id) const {
  const std::lock_guard lock(mutex_);
  const auto it = stops_.find(command_id);
  if (it == stops_.end()) {
    return std::nullopt;
  }
  // Once dispatched() has cleared the thread id, an empty optional equals no id, so the answer is
  // false, distinct from the empty result for an unknown command.
  return it->second.dispatching_on == std::this_thread::get_id();
}

std::optional<PendingStops::Stop> PendingStops::take(const std::string& command_id) {
  const std::lock_guard lock(mutex_);
  if (auto node = stops_.extract(command_id)) {
    return std::move(node.mapped());
  }
  return std::nullopt;
}

void PendingStops::keep_finished(const std::string& command_id, Stop stop) {
  const std::lock_guard lock(mutex_);
  stop.finished = true;
  // For a record removed by take(); emplace leaves an existing entry with this id untouched.
  stops_.emplace(command_id, std::move(stop));
}

}  // namespace veltraxon::gateway
