/*
 * Turns client events into log lines: a warning for a frame over the limit, an error for a handler
 * that threw.
 */
#include "transport.h"

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

const char* role_name(Transport::ClientRole role) {
  // Any value but Viewer reads as "operator".
  return role == Transport::ClientRole::Viewer ? "viewer" : "operator";
}

// Only logs; disconnecting is left to the caller.
void log_oversized_frame(Transport::ClientId client, std::size_t size) {
  spdlog::warn("client {} sent an oversized frame ({} bytes > {} limit), disconnecting", client, size,
               kMaxInboundFrameBytes);
}

void log_handler_failure(const char* what, Transport::ClientId client, const char* error) {
  if (error == nullptr) {
    spdlog::error("{} handler for client {} failed", what, client);
  } else {
    spdlog::error("{} handler for client {} failed: {}", what, client, log_text(error));
  }
}

}  // namespace veltraxon::gateway
