#pragma once

#include <string>

#include "fleet_missions.h"
#include "fleet_zones.h"
#include "transport/transport.h"

namespace veltraxon::gateway {

// Fleet management: the fleets and zones, and the fleet missions flown by their wards. The fleet
// missions go first: the outcomes still queued are stored before anything they use goes.
struct FleetManager {
  // Opens (creating when absent) both databases; throws the stores' std::runtime_error.
  FleetManager(Transport& transport, const std::string& zones_db_path,
               const std::string& missions_db_path);

  FleetManager(const FleetManager&) = delete;
  FleetManager& operator=(const FleetManager&) = delete;

  FleetZones zones;
  FleetMissions missions;
};

// Broadcasts a warning of the gateway's own (no ward) to every client.
void broadcast_gateway_warning(Transport& transport, const std::string& code,
                               const std::string& message);

}  // namespace veltraxon::gateway
