/*
 * Turns a line of gateway output into a connection status by searching a lower-cased copy for
 * fixed phrases. One classifier sorts the line as relay connected, relay lost or progress, or
 * finds nothing in it. from_log_line maps that result without memory, while OutputStatus::on_line
 * also keeps a flag between lines, so one object must see the lines of one child in order. Nothing
 * is stored or sent here: the caller gets an optional and publishes it when it holds a value.
 */
#include "sidecar/status.h"

#include <initializer_list>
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
  // Reached only by a value that is none of the enumerators, such as a cast integer. The switch
  // has no default label, so a compiler can warn when a new enumerator lacks a case.
  return "exited";
}

namespace {

enum class LineKind { kRelayConnected, kRelayLost, kProgress };

bool contains_any(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The first matching group wins, so a line with both "relay transport stopped" and "loaded" counts
// as lost, not as progress.
std::optional<LineKind> classify(std::string_view line) {
  // Only A-Z are folded: the gateway's lines are ASCII, and other bytes must not be touched.
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The gateway's relay transport announces itself as "relay transport connected to {url}" and
  // "relay transport reconnected to {url}"; both mean the gateway reached the relay service.
  if (contains_any(lower, {"connected to relay", "relay transport connected to ", "relay transport reconnected to "})) {
    return LineKind::kRelayConnected;
  }
  if (contains_any(lower, {"relay transport lost connection", "relay transport failed to connect",
                           "relay transport retrying the connection", "relay transport stops retrying",
                           "relay transport stopped"})) {
    return LineKind::kRelayLost;
  }
  if (contains_any(lower, {"transport: relay", "loaded"})) return LineKind::kProgress;
  return std::nullopt;
}

}  // namespace

std::optional<ConnectionStatus> from_log_line(std::string_view line) {
  const auto kind = classify(line);
  if (!kind) return std::nullopt;
  return *kind == LineKind::kRelayConnected ? ConnectionStatus::Connected : ConnectionStatus::Running;
}

std::optional<ConnectionStatus> OutputStatus::on_line(std::string_view line) {
  const auto kind = classify(line);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case LineKind::kRelayConnected:
      relay_connected_ = true;
      return ConnectionStatus::Connected;
    case LineKind::kRelayLost:
      relay_connected_ = false;
      return ConnectionStatus::Running;
    case LineKind::kProgress:
      break;
  }
  // Empty means "leave the status as it is". After a connected line, "loaded x" gives nothing;
  // after "relay transport stopped", the same line gives Running.
  if (relay_connected_) return std::nullopt;
  return ConnectionStatus::Running;
}

}  // namespace veltraxon_desktop_lib::sidecar::status
