#pragma once

#include "transport/transport.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// The message of every refusal a viewer session gets.
inline constexpr char kReadOnlySession[] = "read-only session";

// The router's answer to a viewer's request, whatever its kind: one warning naming the request and
// what it names, and the refusal "read-only session" in the form that kind is answered, broadcast
// to every client like any acknowledgement:
// - a command: a REJECTED CommandAck, then its COMMAND_REJECTED event;
// - a mission upload, mission file upload or mission download request: the event
//   MISSION_UPLOAD_REJECTED or MISSION_DOWNLOAD_REJECTED for the ward it names;
// - a ward, fleet, zone or fleet-mission request: the REJECTED acknowledgement of its kind with the
//   request's ids.
// Nothing reaches a handler or the command-outcome observer: a viewer must not settle a
// fleet-mission stop by naming its command id. A payload that is no request is logged and
// ignored.
void refuse_viewer_request(Transport& transport, Transport::ClientId client,
                           const veltraxon::v1::Envelope& envelope);

}  // namespace veltraxon::gateway
