#include "sidecar/status.h"

#include <string>

namespace veltraxon_desktop_lib::sidecar::status {

std::string_view to_string(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::NotActivated:
      return "not_activated";
    case ConnectionStatus::Starting:
      return "starting";
    case ConnectionStatus::Running:
      return "running";
    case ConnectionStatus::Connected:
      return "connected";
    case ConnectionStatus::Exited:
      return "exited";
  }
  return "exited";
}

std::optional<ConnectionStatus> from_log_line(std::string_view line) {
  // Only A-Z are folded: the gateway's lines are ASCII, and other bytes must not be touched.
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The gateway's relay transport announces itself as "relay transport connected to {url}" and
  // "relay transport reconnected to {url}"; both mean the gateway reached the relay service.
  if (lower.find("connected to relay") != std::string::npos ||
      lower.find("relay transport connected to ") != std::string::npos ||
      lower.find("relay transport reconnected to ") != std::string::npos) {
    return ConnectionStatus::Connected;
  }
  if (lower.find("transport: relay") != std::string::npos || lower.find("loaded") != std::string::npos) {
    return ConnectionStatus::Running;
  }
  return std::nullopt;
}

}  // namespace veltraxon_desktop_lib::sidecar::status
