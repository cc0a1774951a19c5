#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veltraxon::gateway {

// The stop commands of fleet missions in flight, by command id. A ward gets a new stop command only
// when none of its stop commands is still in flight; one whose outcome arrived but could not be
// stored is finished, and no longer holds back a new one. Thread-safe.
class PendingStops {
 public:
  // One stop command in flight.
  struct Stop {
    std::string fleet_mission_id;
    std::string ward_id;
    bool finished = false;
    // The thread inside whose dispatch_command the command is, until that call returns.
    std::optional<std::thread::id> dispatching_on;
  };

  // Registers the command, as being dispatched on this thread, unless one of the ward's stop
  // commands is still in flight (a finished one gives way).
  bool reserve(const std::string& command_id, const std::string& fleet_mission_id,
               const std::string& ward_id);
  void release(const std::string& command_id);
  // The command's dispatch_command call has returned.
  void dispatched(const std::string& command_id);
  // Whether the command is in flight, and if so whether this thread is inside its dispatch.
  std::optional<bool> dispatching_here(const std::string& command_id) const;
  // The command's record, taken out; empty when it is not in flight.
  std::optional<Stop> take(const std::string& command_id);
  // A command whose outcome could not be stored: its record stays, finished.
  void keep_finished(const std::string& command_id, Stop stop);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Stop> stops_;
};

}  // namespace veltraxon::gateway
