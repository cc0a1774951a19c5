#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/json_reader.h"
#include "result.h"

// The JSON text frames of the relay protocol, as the desktop's relay client writes and reads them.
namespace veltraxon_desktop_lib::strelix::wire {

// One element of a welcome frame's `peers`.
struct WirePeer {
  std::string id;
  std::string static_key;

  bool operator==(const WirePeer&) const = default;
};

// Any text frame of the relay protocol: a frame type and the optional keys of every frame type.
// Absent is distinct from empty, zero and false.
struct WireMessage {
  std::string type;
  std::optional<std::uint32_t> protocol_version;
  std::optional<std::string> device_id;
  std::optional<std::vector<WirePeer>> peers;
  std::optional<std::string> static_key;
  std::optional<std::string> code;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> peer_id;
  std::optional<std::string> peer_static_key;
  std::optional<bool> online;
  std::optional<std::string> message;

  bool operator==(const WireMessage&) const = default;

  // The frames this client sends.
  static WireMessage ping();
  static WireMessage pair_accept(std::string code);
  static WireMessage announce_key(std::string static_key);

  // Compact JSON, keys in field order with `type` first, absent fields left out. Never fails.
  std::string encode() const;

  // Reads one received text frame: a JSON object (keys in any order, unknown keys ignored, null
  // read as absent) or an array of all eleven fields in order. The error is the reader's text,
  // e.g. "missing field `type` at line 1 column 22".
  static Result<WireMessage> decode(std::string_view text);
};

}  // namespace veltraxon_desktop_lib::strelix::wire
