#pragma once

#include <optional>
#include <string_view>

namespace veltraxon_desktop_lib::sidecar::status {

// The coarse state of the gateway child as the page shows it.
enum class ConnectionStatus { NotActivated, Starting, Running, Connected, Exited };

// "not_activated", "starting", "running", "connected" or "exited": the JSON string of the event
// sidecar-status and of the command sidecar_status.
std::string_view to_string(ConnectionStatus status);

// The status one line of gateway output implies on its own, if any. ASCII letters compare without
// case. The relay transport's "connected to" and "reconnected to" lines (and "connected to relay")
// give Connected; its lines about a lost or failed connection, and "transport: relay" or "loaded",
// give Running.
std::optional<ConnectionStatus> from_log_line(std::string_view line);

// The status of one gateway child as its output goes by. Connected holds while the relay transport
// is connected: the gateway's later progress lines ("transport: relay", "loaded ...") do not take
// it back, only a line about a lost or failed relay connection does. A gateway that runs another
// transport never prints a connected line, so it never shows Connected.
class OutputStatus {
 public:
  // The status this line sets, if any.
  std::optional<ConnectionStatus> on_line(std::string_view line);

 private:
  bool relay_connected_ = false;
};

}  // namespace veltraxon_desktop_lib::sidecar::status
