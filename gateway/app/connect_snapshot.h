#pragma once

#include "fleet/fleet_manager.h"
#include "herald/herald_ward_manager.h"
#include "transport/transport.h"
#include "wards/ward_registry.h"

namespace veltraxon::gateway {

// The transport's connect callback: sends the new client, and only it, the current state: the
// WardInfo of every MAVLink ward, every fleet then every zone, every fleet mission, then the
// WardInfo of every known Herald ward. Broadcasts from other threads may arrive before, between
// or after these. Each item is made as the client takes the one before (Transport::wait_for_room), so
// that a large snapshot is never held whole for a client that reads slowly or not at all. It never
// throws: a failure is logged with the client id.
class ConnectSnapshot {
 public:
  ConnectSnapshot(const WardRegistry& wards, const FleetManager& fleets,
                  const HeraldWardManager& heralds);

  void operator()(Transport::ClientId client) const noexcept;

 private:
  const WardRegistry& wards_;
  const FleetManager& fleets_;
  const HeraldWardManager& heralds_;
};

}  // namespace veltraxon::gateway
