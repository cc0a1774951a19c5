/*
 * Chains the four snapshot steps with &&, so the first one that returns false ends the rest.
 * Exceptions stop here, because one leaving a noexcept function would terminate the process.
 */
#include "connect_snapshot.h"

#include <exception>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

// Holds references only: all three objects must outlive the callback.
ConnectSnapshot::ConnectSnapshot(const WardRegistry& wards, const FleetManager& fleets,
                                 const HeraldWardManager& heralds)
    : wards_(wards), fleets_(fleets), heralds_(heralds) {}

void ConnectSnapshot::operator()(Transport::ClientId client) const noexcept {
  try {
    // What follows is not made for a client that has gone meanwhile.
    (void)(wards_.send_ward_info(client) && fleets_.zones.send_snapshot(client) &&
           fleets_.missions.send_snapshot(client) && heralds_.send_known_wards(client));
  } catch (const std::exception& error) {
    spdlog::error("snapshot for client {} failed: {}", client, error.what());
  } catch (...) {
    spdlog::error("snapshot for client {} failed", client);
  }
}

}  // namespace veltraxon::gateway
