/*
 * Builds the fleet side of the gateway from one transport and two database paths, and wraps a
 * warning in an event envelope for broadcast.
 */
#include "fleet_manager.h"

#include "unique_nano_clock.h"
#include "serialize_envelope.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// zones is declared before missions, so it is fully built when missions takes its reference to it.
FleetManager::FleetManager(Transport& transport, const std::string& zones_db_path,
                           const std::string& missions_db_path)
    : zones(transport, zones_db_path), missions(transport, zones, missions_db_path) {}

void broadcast_gateway_warning(Transport& transport, const std::string& code,
                               const std::string& message) {
  veltraxon::v1::Envelope envelope;
  auto* event = envelope.mutable_event();
  event->set_timestamp_ms(system_now_ms());
  event->set_severity(veltraxon::v1::SEVERITY_WARNING);
  event->set_code(code);
  event->set_message(message);
  transport.broadcast(serialize_envelope(envelope));
}

}  // namespace veltraxon::gateway
