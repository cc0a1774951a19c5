#pragma once

#include <optional>
#include <string_view>

namespace veltraxon_desktop_lib::sidecar::status {

// The coarse state of the gateway child as the page shows it.
enum class ConnectionStatus { NotActivated, Starting, Running, Connected, Exited };

// "not_activated", "starting", "running", "connected" or "exited": the JSON string of the event
// sidecar-status and of the command sidecar_status.
std::string_view to_string(ConnectionStatus status);

// The status one line of gateway output implies, if any. ASCII letters compare without case;
// "connected to relay" gives Connected, "transport: relay" or "loaded" give Running.
std::optional<ConnectionStatus> from_log_line(std::string_view line);

}  // namespace veltraxon_desktop_lib::sidecar::status
