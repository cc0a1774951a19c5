#pragma once

#include <cstdint>
#include <string>

#include "managed_ward.h"
#include "ordered_announcer.h"
#include "transport/transport.h"
#include "veltraxon/v1/common.pb.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// Wall-clock milliseconds since the Unix epoch: the time stamp of everything the gateway makes
// itself (events, ward states, its own commands and mission ids).
std::uint64_t wall_clock_ms();

// One Event, stamped with the wall clock now, in its envelope.
veltraxon::v1::Envelope event_envelope(const std::string& ward_id, veltraxon::v1::Severity severity,
                                       const std::string& code, const std::string& message);

// Broadcasts one Event to every client, stamped with the wall clock now. Every ward-layer event
// (link, ward added or removed, command and mission rejections) goes out through here, but for a
// refusal that concerns one client alone, which is sent to it.
void emit_event(Transport& transport, const std::string& ward_id, veltraxon::v1::Severity severity,
                const std::string& code, const std::string& message);

// LINK_CONNECTED ("ward connected", info) or LINK_LOST ("ward link lost, reconnecting", warning).
veltraxon::v1::Envelope link_event_envelope(const std::string& ward_id, bool connected);
void emit_link_event(Transport& transport, const std::string& ward_id, bool connected);

// A place in the announcer's line for what is said of `ward`, taken once it is ready to leave;
// none (telling it does nothing) when the ward's removal has taken its place already.
OrderedAnnouncer::Place place_for_ward(OrderedAnnouncer& announcer, const ManagedWard& ward);

}  // namespace veltraxon::gateway
