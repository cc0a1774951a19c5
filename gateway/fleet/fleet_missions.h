#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet_mission_store.h"
#include "fleet_zones.h"
#include "ordered_work_thread.h"
#include "pending_stops.h"
#include "transport/transport.h"
#include "unique_nano_clock.h"
#include "veltraxon/v1/command.pb.h"
#include "veltraxon/v1/envelope.pb.h"
#include "veltraxon/v1/fleet.pb.h"
#include "wards/ward_dispatcher.h"

namespace veltraxon::gateway {

// The fleet missions: the clients' requests that create, re-route, stop and remove them, each
// ward's mission handed to it and stopped through the ward layer, the outcomes the ward layer
// reports, and a new client's snapshot of them. Every change is broadcast with what is stored now.
//
// Threads: requests and snapshots run on transport threads, handle_mission_upload_outcome on the
// ward layer's publishing thread. Command outcomes come from the ward layer on whichever thread
// produced the acknowledgement (a ward's strand, or inside WardDispatcher::dispatch_command)
// through queue_command_outcome, and are stored on a thread of its own, in the order they came.
// Request handlers never throw a standard exception: failures come back as REJECTED
// acknowledgements.
class FleetMissions {
 public:
  // Opens (creating when absent) the database; throws the store's std::runtime_error. Ward states
  // that the previous run left waiting for an upload or a stop are settled here. A fleet mission
  // names a fleet of `fleets`.
  FleetMissions(Transport& transport, const FleetZones& fleets,
                const std::string& missions_db_path);
  FleetMissions(const FleetMissions&) = delete;
  FleetMissions& operator=(const FleetMissions&) = delete;

  // On-connect snapshot: every fleet mission, oldest first, each read from the store as the
  // client takes the one before (Transport::wait_for_room). False when the client went meanwhile.
  bool send_snapshot(Transport::ClientId client) const;

  veltraxon::v1::FleetMissionAck handle_create_fleet_mission(
      const veltraxon::v1::CreateFleetMission& request, WardDispatcher& wards);
  veltraxon::v1::FleetMissionAck handle_stop_fleet_mission(
      const veltraxon::v1::StopFleetMission& request, WardDispatcher& wards);
  veltraxon::v1::FleetMissionAck handle_remove_fleet_mission(
      const veltraxon::v1::RemoveFleetMission& request);
  veltraxon::v1::FleetMissionAck handle_update_fleet_mission_routes(
      const veltraxon::v1::UpdateFleetMissionRoutes& request, WardDispatcher& wards);

  // Observers wired to the ward layer; they never throw. queue_command_outcome hands an outcome
  // that ends one of the stop commands in flight to handle_command_outcome on this piece's own
  // thread, behind the outcomes queued before it, and returns at once; only the refusal of a
  // stop command inside the dispatch_command call that sends it is stored on the caller's thread
  // before the call returns. handle_command_outcome stores the outcome on the caller's thread.
  void queue_command_outcome(const veltraxon::v1::CommandAck& ack);
  void handle_command_outcome(const veltraxon::v1::CommandAck& ack);
  void handle_mission_upload_outcome(const std::string& ward_id, const std::string& mission_id,
                                     bool ok, const std::string& message);

 private:
  // The stop commands a stop request sends, already reserved and their wards stored STOPPING,
  // and how many wards the request settled without a command.
  struct StopPlan {
    std::vector<veltraxon::v1::Command> commands;
    std::size_t settled = 0;
  };
  // Reads the fleet mission, reserves a stop command for each ward to stop and stores the new
  // states, before any command goes out; empty when the fleet mission is unknown. Throws the
  // store's errors with nothing reserved.
  std::optional<StopPlan> plan_stop(const veltraxon::v1::StopFleetMission& request);
  // Sends the plan's commands, no lock held: an immediate refusal comes back through
  // queue_command_outcome.
  void send_stops(const std::string& request_id,
                  const std::vector<veltraxon::v1::Command>& commands, WardDispatcher& wards);
  void broadcast_fleet_mission_by_id(const std::string& fleet_mission_id) const;
  // Hands each plan's mission to its ward; a refusal makes that ward REJECTED.
  void dispatch_plans(
      const std::string& fleet_mission_id, const std::string& mission_name,
      std::uint32_t repeat_count,
      const google::protobuf::RepeatedPtrField<veltraxon::v1::WardMissionPlan>& plans,
      WardDispatcher& wards);

  Transport& transport_;
  const FleetZones& fleets_;
  FleetMissionStore store_;
  PendingStops pending_stops_;
  UniqueNanoClock clock_;
  // Stores the outcomes of stop commands. Its queue holds at most one task per stop command in
  // flight. Last: what is queued runs before the rest goes.
  OrderedWorkThread outcome_thread_{"fleet-outcomes"};
};

}  // namespace veltraxon::gateway
