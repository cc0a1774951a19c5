/*
 * Builds the gateway's own Event messages and broadcasts them. The time stamp is taken while the
 * envelope is built, not when it is sent, so an envelope held back keeps its earlier time. The
 * emit functions serialize and broadcast at once, while the envelope functions leave the sending
 * to the caller. Ordering against a ward's removal is settled separately, by place_for_ward().
 */
#include "ward_events.h"

#include <chrono>

#include "serialize_envelope.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

veltraxon::v1::Envelope event_envelope(const std::string& ward_id, veltraxon::v1::Severity severity,
                                       const std::string& code, const std::string& message) {
  veltraxon::v1::Envelope envelope;
  auto& event = *envelope.mutable_event();
  event.set_ward_id(ward_id);
  event.set_timestamp_ms(wall_clock_ms());
  event.set_severity(severity);
  event.set_code(code);
  event.set_message(message);
  return envelope;
}

void emit_event(Transport& transport, const std::string& ward_id, veltraxon::v1::Severity severity,
                const std::string& code, const std::string& message) {
  transport.broadcast(serialize_envelope(event_envelope(ward_id, severity, code, message)));
}

v1::Envelope link_event_envelope(const std::string& ward_id, bool connected) {
  if (connected) {
    return event_envelope(ward_id, v1::SEVERITY_INFO, "LINK_CONNECTED", "ward connected");
  }
  return event_envelope(ward_id, v1::SEVERITY_WARNING, "LINK_LOST", "ward link lost, reconnecting");
}

void emit_link_event(Transport& transport, const std::string& ward_id, bool connected) {
  transport.broadcast(serialize_envelope(link_event_envelope(ward_id, connected)));
}

// If the flag is set, the place just taken is given up for an empty one, so nothing is told of the
// ward after its removal. If it is not, the removal's place can only come later in the line.
OrderedAnnouncer::Place place_for_ward(OrderedAnnouncer& announcer, const ManagedWard& ward) {
  OrderedAnnouncer::Place place = announcer.take_place();
  // Read after the place is taken: a removal that took its place before this one has set it.
  if (ward.leaving.load()) {
    return {};
  }
  return place;
}

}  // namespace veltraxon::gateway
