#pragma once

#include <functional>
#include <optional>
#include <string>

#include "fleet_zone_store.h"
#include "transport/transport.h"
#include "veltraxon/v1/envelope.pb.h"
#include "veltraxon/v1/fleet.pb.h"

namespace veltraxon::gateway {

// The fleets and zones: the clients' requests that change them, each accepted change broadcast
// with what is stored now, and a new client's snapshot of them. It has no thread of its own:
// requests and snapshots run on transport threads. Request handlers never throw a standard
// exception: failures come back as REJECTED acknowledgements.
class FleetZones {
 public:
  // Opens (creating when absent) the database; throws the store's std::runtime_error.
  FleetZones(Transport& transport, const std::string& zones_db_path);
  FleetZones(const FleetZones&) = delete;
  FleetZones& operator=(const FleetZones&) = delete;

  std::optional<veltraxon::v1::Fleet> find_fleet(const std::string& fleet_id) const;
  std::optional<veltraxon::v1::Zone> find_zone(const std::string& zone_id) const;

  // On-connect snapshot: fleets then zones, each by name, each read from the store as the client
  // takes the one before (Transport::wait_for_room). False when the client went meanwhile.
  bool send_snapshot(Transport::ClientId client) const;

  veltraxon::v1::FleetAck handle_create_fleet(const veltraxon::v1::CreateFleet& request);
  veltraxon::v1::FleetAck handle_rename_fleet(const veltraxon::v1::RenameFleet& request);
  veltraxon::v1::FleetAck handle_delete_fleet(const veltraxon::v1::DeleteFleet& request);
  veltraxon::v1::FleetAck handle_add_ward_to_fleet(const veltraxon::v1::AddWardToFleet& request);
  veltraxon::v1::FleetAck handle_remove_ward_from_fleet(
      const veltraxon::v1::RemoveWardFromFleet& request);
  veltraxon::v1::ZoneAck handle_create_zone(const veltraxon::v1::CreateZone& request);
  veltraxon::v1::ZoneAck handle_update_zone(const veltraxon::v1::UpdateZone& request);
  veltraxon::v1::ZoneAck handle_delete_zone(const veltraxon::v1::DeleteZone& request);

 private:
  // A request that changes a fleet: `change` returns the store's refusal or nothing once done; the
  // fleet is then broadcast.
  veltraxon::v1::FleetAck change_fleet(const std::string& request_id, const std::string& fleet_id,
                                       const char* operation, const char* done,
                                       const std::function<std::optional<std::string>()>& change);
  void broadcast_fleet(const veltraxon::v1::Fleet& fleet) const;
  void broadcast_zone(const veltraxon::v1::Zone& zone) const;

  Transport& transport_;
  FleetZoneStore store_;
};

}  // namespace veltraxon::gateway
