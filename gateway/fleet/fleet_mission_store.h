#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/sqlite/sqlite_connection.h"
#include "unique_nano_clock.h"
#include "veltraxon/v1/fleet.pb.h"

namespace veltraxon::gateway {

// Fleet missions with one route plan and one state per ward, kept in one SQLite file
// (fleet_missions.db). Plans are stored whole in the protobuf wire encoding. Every call goes to the
// database under the store's mutex; SQLite failures are thrown as std::runtime_error, a missing row
// comes back as an error text.
class FleetMissionStore {
 public:
  using ErrorText = std::optional<std::string>;

  // Opens or creates the file; one the store cannot use is kept aside and replaced by a fresh one
  // (SqliteConnection).
  explicit FleetMissionStore(const std::string& path);
  FleetMissionStore(const FleetMissionStore&) = delete;
  FleetMissionStore& operator=(const FleetMissionStore&) = delete;

  // Stored ACTIVE, each ward UNSPECIFIED; all or nothing. Two plans for one ward throw.
  std::string create_fleet_mission(const std::string& fleet_id, const std::string& mission_name,
                                   std::uint32_t repeat_count,
                                   const std::vector<veltraxon::v1::WardMissionPlan>& plans);
  // Replaces name, count, plans and states (all UNSPECIFIED again); status back to ACTIVE.
  ErrorText update_ward_plans(const std::string& fleet_mission_id, const std::string& mission_name,
                              std::uint32_t repeat_count,
                              const std::vector<veltraxon::v1::WardMissionPlan>& plans);
  ErrorText set_status(const std::string& fleet_mission_id,
                       veltraxon::v1::FleetMissionStatus status);
  ErrorText update_ward_state(const std::string& fleet_mission_id,
                              const veltraxon::v1::WardMissionState& state);
  ErrorText delete_fleet_mission(const std::string& fleet_mission_id);

  // Throws "corrupt ward_plan blob for fleet_mission_id: <id>" when a stored plan does not parse.
  std::optional<veltraxon::v1::FleetMission> get_fleet_mission(
      const std::string& fleet_mission_id) const;
  // Oldest first. A mission whose plans do not parse is left out, with an error line.
  std::vector<veltraxon::v1::FleetMission> list_fleet_missions() const;
  // The ids of that list in its order, and one mission as the list holds it (none when it is gone
  // or left out), so that a long list can be read a mission at a time.
  std::vector<std::string> fleet_mission_ids() const;
  std::optional<veltraxon::v1::FleetMission> listed_fleet_mission(const std::string& fleet_mission_id) const;

  // The ward states alone (no plan is parsed), by ward id; empty when the mission does not exist.
  std::optional<std::vector<veltraxon::v1::WardMissionState>> get_ward_states(
      const std::string& fleet_mission_id) const;
  std::optional<veltraxon::v1::WardMissionState> get_ward_state(
      const std::string& fleet_mission_id, const std::string& ward_id) const;

  // UNSPECIFIED becomes UPLOADING with the ward mission id, only while the ward is still
  // UNSPECIFIED (a stop may have settled it first); true when it was written.
  bool claim_for_upload(const std::string& fleet_mission_id, const std::string& ward_id,
                        const std::string& mission_id);

  // The start of a stop, in one transaction: each ward of `to_command` becomes STOPPING while it is
  // still in the status and with the mission id the caller read; each ward still UNSPECIFIED in
  // `never_uploaded` (it never got the mission, so no command goes to it) becomes STOPPED; the
  // fleet mission becomes STOPPING when any ward changed. Returns the wards now STOPPING and the
  // number settled as STOPPED.
  struct StopStart {
    std::vector<std::string> stopping;
    std::size_t settled = 0;
  };
  StopStart begin_stop(const std::string& fleet_mission_id,
                       const std::vector<veltraxon::v1::WardMissionState>& to_command,
                       const std::vector<std::string>& never_uploaded);

  // Writes the state only while the ward is still in from_status with the state's mission id;
  // true when it was written.
  bool transition_ward_state(const std::string& fleet_mission_id,
                             const veltraxon::v1::WardMissionState& state,
                             veltraxon::v1::WardMissionStatus from_status);

  // The upload of mission_id on ward_id finished: the oldest fleet mission whose state for that
  // ward is UPLOADING with that mission id becomes ACTIVE (ok) or REJECTED with the message.
  // Returns that fleet mission's id, or nothing when no state matched.
  std::optional<std::string> apply_upload_outcome(const std::string& ward_id,
                                                  const std::string& mission_id, bool ok,
                                                  const std::string& message);

  // STOPPING becomes STOPPED when every ward is REJECTED or STOPPED, in one conditional update;
  // true when it changed.
  bool finalize_stop(const std::string& fleet_mission_id);

  // After a restart no stop command or upload of the last run can still report: STOPPING wards go
  // back to ACTIVE; UPLOADING wards, and UNSPECIFIED ones whose upload was never dispatched, become
  // REJECTED; stops that this settles are finalized. Returns the number of ward states changed.
  int settle_interrupted();

 private:
  mutable std::mutex mutex_;
  mutable SqliteConnection db_;
  UniqueNanoClock clock_;
};

}  // namespace veltraxon::gateway
