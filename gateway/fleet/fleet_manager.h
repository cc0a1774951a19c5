#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fleet_mission_store.h"
#include "fleet_zone_store.h"
#include "ordered_work_thread.h"
#include "transport/transport.h"
#include "unique_nano_clock.h"
#include "veltraxon/v1/command.pb.h"
#include "veltraxon/v1/envelope.pb.h"
#include "veltraxon/v1/fleet.pb.h"
#include "wards/ward_dispatcher.h"

namespace veltraxon::gateway {

// The gateway's one owner of fleets, zones and fleet missions. Request handlers and snapshots run on
// transport threads, handle_mission_upload_outcome on the ward layer's publishing thread. Command
// outcomes come from the ward layer on whichever thread produced the acknowledgement (a ward's
// strand, or inside WardDispatcher::dispatch_command) through queue_command_outcome, and are
// stored on fleet management's one thread of its own, in the order they came. Request handlers
// never throw a standard exception: failures come back as REJECTED acknowledgements.
class FleetManager {
 public:
  // One stop command in flight, keyed by its command id. A finished entry is one whose outcome
  // arrived but could not be stored; it no longer holds back a new stop command for the ward.
  struct PendingStop {
    std::string fleet_mission_id;
    std::string ward_id;
    bool finished = false;
    // The thread inside whose dispatch_command the command is, until that call returns.
    std::optional<std::thread::id> dispatching_on;
  };

  // Opens (creating when absent) both databases; throws the store's std::runtime_error. Ward
  // states that the previous run left waiting for an upload or a stop are settled here.
  FleetManager(Transport& transport, const std::string& zones_db_path,
               const std::string& missions_db_path);
  FleetManager(const FleetManager&) = delete;
  FleetManager& operator=(const FleetManager&) = delete;

  std::optional<veltraxon::v1::Fleet> find_fleet(const std::string& fleet_id) const;
  std::optional<veltraxon::v1::Zone> find_zone(const std::string& zone_id) const;

  void broadcast_fleet(const veltraxon::v1::Fleet& fleet) const;
  void broadcast_zone(const veltraxon::v1::Zone& zone) const;
  void broadcast_fleet_mission(const veltraxon::v1::FleetMission& mission) const;
  void broadcast_gateway_warning(const std::string& code, const std::string& message) const;

  // On-connect snapshot: fleets then zones (each by name), then fleet missions (oldest first), each
  // read from its store as the client takes the one before (Transport::wait_for_room). False when the
  // client went meanwhile.
  bool send_fleet_zone_snapshot(Transport::ClientId client) const;
  bool send_fleet_mission_snapshot(Transport::ClientId client) const;

  veltraxon::v1::FleetAck handle_create_fleet(const veltraxon::v1::CreateFleet& request);
  veltraxon::v1::FleetAck handle_rename_fleet(const veltraxon::v1::RenameFleet& request);
  veltraxon::v1::FleetAck handle_delete_fleet(const veltraxon::v1::DeleteFleet& request);
  veltraxon::v1::FleetAck handle_add_ward_to_fleet(const veltraxon::v1::AddWardToFleet& request);
  veltraxon::v1::FleetAck handle_remove_ward_from_fleet(
      const veltraxon::v1::RemoveWardFromFleet& request);
  veltraxon::v1::ZoneAck handle_create_zone(const veltraxon::v1::CreateZone& request);
  veltraxon::v1::ZoneAck handle_update_zone(const veltraxon::v1::UpdateZone& request);
  veltraxon::v1::ZoneAck handle_delete_zone(const veltraxon::v1::DeleteZone& request);

  veltraxon::v1::FleetMissionAck handle_create_fleet_mission(
      const veltraxon::v1::CreateFleetMission& request, WardDispatcher& wards);
  veltraxon::v1::FleetMissionAck handle_stop_fleet_mission(
      const veltraxon::v1::StopFleetMission& request, WardDispatcher& wards);
  veltraxon::v1::FleetMissionAck handle_remove_fleet_mission(
      const veltraxon::v1::RemoveFleetMission& request);
  veltraxon::v1::FleetMissionAck handle_update_fleet_mission_routes(
      const veltraxon::v1::UpdateFleetMissionRoutes& request, WardDispatcher& wards);

  // Observers wired to the ward layer; they never throw. queue_command_outcome hands an outcome
  // that ends one of the stop commands in flight to handle_command_outcome on fleet management's
  // own thread, behind the outcomes queued before it, and returns at once; only the refusal of a
  // stop command inside the dispatch_command call that sends it is stored on the caller's thread
  // before the call returns. handle_command_outcome stores the outcome on the caller's thread.
  void queue_command_outcome(const veltraxon::v1::CommandAck& ack);
  void handle_command_outcome(const veltraxon::v1::CommandAck& ack);
  void handle_mission_upload_outcome(const std::string& ward_id, const std::string& mission_id,
                                     bool ok, const std::string& message);

 private:
  // A request that changes a fleet: `change` returns the store's refusal or nothing once done; the
  // fleet is then broadcast.
  veltraxon::v1::FleetAck change_fleet(const std::string& request_id, const std::string& fleet_id,
                                       const char* operation, const char* done,
                                       const std::function<std::optional<std::string>()>& change);
  void maybe_finalize_stop(const std::string& fleet_mission_id);
  void broadcast_fleet_mission_by_id(const std::string& fleet_mission_id) const;
  // Hands each plan's mission to its ward; a refusal makes that ward REJECTED.
  void dispatch_plans(
      const std::string& fleet_mission_id, const std::string& mission_name,
      std::uint32_t repeat_count,
      const google::protobuf::RepeatedPtrField<veltraxon::v1::WardMissionPlan>& plans,
      WardDispatcher& wards);
  // Registers a stop command for the ward unless one of its stop commands is still in flight.
  bool reserve_stop(const std::string& command_id, const std::string& fleet_mission_id,
                    const std::string& ward_id);
  void release_stop(const std::string& command_id);
  // The stop command's dispatch_command call has returned.
  void dispatched(const std::string& command_id);

  Transport& transport_;
  FleetZoneStore zone_store_;
  FleetMissionStore mission_store_;
  std::mutex stop_mutex_;
  std::map<std::string, PendingStop> pending_stops_;
  UniqueNanoClock clock_;
  // Stores the outcomes of stop commands. Its queue holds at most one task per stop command in
  // flight. Last: what is queued runs before the rest goes.
  OrderedWorkThread outcome_thread_{"fleet-outcomes"};
};

}  // namespace veltraxon::gateway
