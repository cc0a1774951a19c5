/*
 * Turns relay frames into JSON text and back. Encoding builds an ordered JSON object from the
 * fields that are present; decoding pulls values one by one from a json::Reader and accepts either
 * an object or a positional array. The two directions share one field order, which kFields, the
 * case numbers in read_field and the assignments in encode follow. Reading errors travel as
 * exceptions and become a failed Result in decode.
 */
#include "relay/wire.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace veltraxon_desktop_lib::strelix::wire {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kWireMessage = "struct WireMessage";
constexpr std::string_view kWirePeer = "struct WirePeer";

// A name's position is its case number in read_field and its place in the array form, so a new or
// moved name needs the matching change there. The size sets how many elements read_message
// demands, while the 11 in its error text is written out separately.
constexpr std::array<std::string_view, 11> kFields = {
    "type", "protocol_version", "device_id", "peers",  "static_key", "code",
    "expires_in", "peer_id", "peer_static_key", "online", "message",
};

// Reads a peer as an object or as an array of two strings, id first. The length in an error is the
// number of elements found: `["a"]` fails with "invalid length 1".
WirePeer read_peer(json::Reader& reader) {
  const char first = reader.peek_value();
  if (first == '[') {
    reader.begin_array();
    WirePeer peer;
    if (!reader.next_element()) reader.fail("invalid length 0, expected struct WirePeer with 2 elements");
    peer.id = reader.read_string();
    if (!reader.next_element()) reader.fail("invalid length 1, expected struct WirePeer with 2 elements");
    peer.static_key = reader.read_string();
    if (reader.next_element()) reader.fail("trailing characters");
    return peer;
  }
  if (first != '{') reader.fail_invalid_type(kWirePeer);
  reader.begin_object();
  std::optional<std::string> id;
  std::optional<std::string> static_key;
  while (const auto key = reader.next_key()) {
    // A filled slot marks its key as seen. This works because read_string gives a string and not
    // an absent value.
    if (*key == "id" || *key == "static_key") {
      std::optional<std::string>& slot = *key == "id" ? id : static_key;
      if (slot) reader.fail("duplicate field `" + *key + "`");
      slot = reader.read_string();
    } else {
      reader.skip_value();
    }
  }
  if (!id) reader.fail("missing field `id`");
  if (!static_key) reader.fail("missing field `static_key`");
  return WirePeer{std::move(*id), std::move(*static_key)};
}

// null gives an absent list, while `[]` gives a present but empty one; encode keeps the two apart.
std::optional<std::vector<WirePeer>> read_peers(json::Reader& reader) {
  if (reader.read_null()) return std::nullopt;
  if (reader.peek_value() != '[') reader.fail_invalid_type("a sequence");
  reader.begin_array();
  std::vector<WirePeer> peers;
  while (reader.next_element()) peers.push_back(read_peer(reader));
  return peers;
}

// Reads the value of field `index` (0 to 10) into the message.
void read_field(json::Reader& reader, std::size_t index, WireMessage& message) {
  switch (index) {
    case 0:
      message.type = reader.read_string();
      return;
    case 1:
      // A null leaves the field absent. The limit handed to the reader is the 32-bit maximum, to
      // match the narrowing cast.
      if (const auto v = reader.read_optional_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32")) {
        message.protocol_version = static_cast<std::uint32_t>(*v);
      }
      return;
    case 2:
      message.device_id = reader.read_optional_string();
      return;
    case 3:
      message.peers = read_peers(reader);
      return;
    case 4:
      message.static_key = reader.read_optional_string();
      return;
    case 5:
      message.code = reader.read_optional_string();
      return;
    case 6:
      message.expires_in = reader.read_optional_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
      return;
    case 7:
      message.peer_id = reader.read_optional_string();
      return;
    case 8:
      message.peer_static_key = reader.read_optional_string();
      return;
    case 9:
      message.online = reader.read_optional_bool();
      return;
    default:
      message.message = reader.read_optional_string();
      return;
  }
}

WireMessage read_message(json::Reader& reader) {
  WireMessage message;
  const char first = reader.peek_value();
  if (first == '[') {
    reader.begin_array();
    // The array form has no optional places: an absent field still needs its null. `["ping"]`
    // fails at index 1 with "invalid length 1".
    for (std::size_t index = 0; index < kFields.size(); ++index) {
      if (!reader.next_element()) {
        reader.fail("invalid length " + std::to_string(index) + ", expected struct WireMessage with 11 elements");
      }
      read_field(reader, index, message);
    }
    if (reader.next_element()) reader.fail("trailing characters");
    return message;
  }
  if (first != '{') reader.fail_invalid_type(kWireMessage);

  reader.begin_object();
  // Kept apart from the message because a null leaves its field empty: in
  // {"type":"x","code":null,"code":"a"} only this array shows that the second `code` is a
  // duplicate.
  std::array<bool, kFields.size()> seen{};
  while (const auto key = reader.next_key()) {
    std::size_t index = 0;
    while (index < kFields.size() && kFields[index] != *key) ++index;
    if (index == kFields.size()) {
      // The value has to be consumed even when the key is unknown, or the reader would not stand
      // at the next key. Repeated unknown keys are no error.
      reader.skip_value();
      continue;
    }
    if (seen[index]) reader.fail("duplicate field `" + *key + "`");
    seen[index] = true;
    read_field(reader, index, message);
  }
  // `type` is the only required key: {"type":"ping"} is a whole message.
  if (!seen[0]) reader.fail("missing field `type`");
  return message;
}

}  // namespace

WireMessage WireMessage::ping() {
  WireMessage message;
  message.type = "ping";
  return message;
}

WireMessage WireMessage::pair_accept(std::string code) {
  WireMessage message;
  message.type = "pair_accept";
  message.code = std::move(code);
  return message;
}

WireMessage WireMessage::announce_key(std::string static_key) {
  WireMessage message;
  message.type = "announce_key";
  message.static_key = std::move(static_key);
  return message;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the output:
// pair_accept("42") gives {"type":"pair_accept","code":"42"}. The conditions test presence, not
// truth, so an `online` of false and an empty string are written.
std::string WireMessage::encode() const {
  ordered_json frame = ordered_json::object();
  frame["type"] = type;
  if (protocol_version) frame["protocol_version"] = *protocol_version;
  if (device_id) frame["device_id"] = *device_id;
  if (peers) {
    ordered_json list = ordered_json::array();
    // A list of pairs that each start with a string becomes a JSON object here, not an array of
    // arrays.
    for (const WirePeer& peer : *peers) list.push_back(ordered_json{{"id", peer.id}, {"static_key", peer.static_key}});
    frame["peers"] = std::move(list);
  }
  if (static_key) frame["static_key"] = *static_key;
  if (code) frame["code"] = *code;
  if (expires_in) frame["expires_in"] = *expires_in;
  if (peer_id) frame["peer_id"] = *peer_id;
  if (peer_static_key) frame["peer_static_key"] = *peer_static_key;
  if (online) frame["online"] = *online;
  if (message) frame["message"] = *message;
  // Bytes that are not UTF-8 become U+FFFD: encoding never fails.
  return frame.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<WireMessage> WireMessage::decode(std::string_view text) {
  try {
    json::Reader reader(text);
    WireMessage message = read_message(reader);
    // Called before the result is made, so that an error it raises still fails the decode.
    reader.finish();
    return Result<WireMessage>::success(std::move(message));
  } catch (const json::ReadError& error) {
    return Result<WireMessage>::failure(error.text());
  }
}

}  // namespace veltraxon_desktop_lib::strelix::wire
