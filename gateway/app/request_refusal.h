#pragma once

#include <string>

#include "transport/transport.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// The message of every refusal a viewer session gets.
inline constexpr char kReadOnlySession[] = "read-only session";

// Refuses a client's request before anything handles it, in the form that kind is answered, to that
// client alone: a refusal concerns nobody else, and no other client has to read what the request
// repeats. The ids the answer repeats are cut to kMaxIdBytes (id_limit.h).
// - a command: a REJECTED CommandAck, then its COMMAND_REJECTED event;
// - a mission upload, mission file upload or mission download request: the event
//   MISSION_UPLOAD_REJECTED or MISSION_DOWNLOAD_REJECTED for the ward it names;
// - a ward, fleet, zone or fleet-mission request: the REJECTED acknowledgement of its kind with the
//   request's ids.
// Nothing reaches a handler or the command-outcome observer: a client must not settle a
// fleet-mission stop by naming its command id. False, and nothing sent, for a payload that is no
// request.
bool refuse_request(Transport& transport, Transport::ClientId client,
                    const veltraxon::v1::Envelope& envelope, const std::string& reason);

// The router's answer to a viewer's request, whatever its kind: one warning naming the request and
// what it names, and refuse_request with "read-only session". A payload that is no request is
// logged and ignored.
void refuse_viewer_request(Transport& transport, Transport::ClientId client,
                           const veltraxon::v1::Envelope& envelope);

}  // namespace veltraxon::gateway
