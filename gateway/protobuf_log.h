#pragma once

namespace veltraxon::gateway {

// Sends the protobuf library's own lines (a string field that is not UTF-8, say) through the
// default logger instead of straight to standard error: escaped like all outside text, and, when
// a client's frame caused them, charged to that client's warning budget like the gateway's own
// warnings. Call it before other threads start.
void route_protobuf_log();

}  // namespace veltraxon::gateway
