/*
 * Converts relay messages between JSON text and WireMessage. Decode parses the text, then reads
 * the known members through typed helpers that tell an absent member from one of the wrong type;
 * the latter is noted by key in the message's mistyped list and decoding goes on. Text that is not
 * an object, a type that is missing or not a string, and a peer with a non-string field refuse the
 * whole message instead. Encode goes the other way and leaves out optional members that are not
 * set.
 */
#include <strelix/wire.h>

#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace strelix {
namespace {

using nlohmann::json;

// Present with a value it may not have: noted, and read as absent.
std::nullopt_t Mistyped(std::vector<std::string>& mistyped, const char* key) {
  mistyped.emplace_back(key);
  // nullopt_t converts to an optional of whatever type the calling helper returns, so one function
  // serves them all.
  return std::nullopt;
}

std::optional<std::string> StringMember(const json& object, const char* key, std::vector<std::string>& mistyped) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) return Mistyped(mistyped, key);
  return it->get<std::string>();
}

// Only integers written without sign, fraction or exponent that fit in `Unsigned`:
// the parser stores exactly those of 64 bits as unsigned numbers.
template <class Unsigned>
std::optional<Unsigned> UnsignedMember(const json& object, const char* key, std::vector<std::string>& mistyped) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_unsigned()) return Mistyped(mistyped, key);
  const auto value = it->get<std::uint64_t>();
  // A number too large for the target is noted rather than cut down: 4294967296 read as 32 bits
  // would otherwise turn into 0.
  if (value > std::numeric_limits<Unsigned>::max()) return Mistyped(mistyped, key);
  return static_cast<Unsigned>(value);
}

std::optional<bool> BoolMember(const json& object, const char* key, std::vector<std::string>& mistyped) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_boolean()) return Mistyped(mistyped, key);
  return it->get<bool>();
}

// An element member that is present must be a string; a missing one is empty.
bool ReadPeerField(const json& element, const char* key, std::string& out) {
  // False makes Decode refuse the whole message. A missing member counts as success and leaves out
  // as the caller set it up.
  const auto it = element.find(key);
  if (it == element.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

void PutString(json& object, const char* key, const std::optional<std::string>& value) {
  // An unset value leaves the key out instead of writing null, which Decode would note as
  // mistyped.
  if (value) object[key] = *value;
}

}  // namespace

std::optional<WireMessage> WireMessage::Decode(std::string_view text) noexcept {
  try {
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
    WireMessage message;
    // Refers to the list inside the message, so the notes of the helpers below are returned with
    // it.
    std::vector<std::string>& mistyped = message.mistyped;
    // Read first because nothing else matters without it; on refusal the notes are dropped too.
    const auto type = StringMember(document, "type", mistyped);
    if (!type) return std::nullopt;

    message.type = *type;
    message.protocol_version = UnsignedMember<std::uint32_t>(document, "protocol_version", mistyped);
    message.device_id = StringMember(document, "device_id", mistyped);
    message.static_key = StringMember(document, "static_key", mistyped);
    message.code = StringMember(document, "code", mistyped);
    message.expires_in = UnsignedMember<std::uint64_t>(document, "expires_in", mistyped);
    message.peer_id = StringMember(document, "peer_id", mistyped);
    message.peer_static_key = StringMember(document, "peer_static_key", mistyped);
    message.online = BoolMember(document, "online", mistyped);
    message.message = StringMember(document, "message", mistyped);

    // Three outcomes: a missing key leaves peers unset, a value that is not an array is noted, and
    // an array sets peers even when it is empty.
    if (const auto it = document.find("peers"); it != document.end() && !it->is_array()) {
      mistyped.emplace_back("peers");
    } else if (it != document.end()) {
      std::vector<WirePeer> peers;
      for (const json& element : *it) {
        // Elements that are not objects are skipped without a note, so [1, {"id": "a"}] yields one
        // peer, whose static_key is empty.
        if (!element.is_object()) continue;
        WirePeer peer;
        if (!ReadPeerField(element, "id", peer.id) || !ReadPeerField(element, "static_key", peer.static_key)) {
          return std::nullopt;
        }
        peers.push_back(std::move(peer));
      }
      message.peers = std::move(peers);
    }
    return message;
  } catch (const std::exception&) {
    return std::nullopt;  // only lack of memory gets here
  }
}

std::string WireMessage::Encode() const {
  // json's default object is a std::map: keys come out in ascending byte order.
  json object = json::object();
  object["type"] = type;
  if (protocol_version) object["protocol_version"] = *protocol_version;
  PutString(object, "device_id", device_id);
  // A list that is set but empty is still written, as [], so the receiver can tell it from an
  // absent one.
  if (peers) {
    json list = json::array();
    // Each inner brace is a pair that starts with a string, which nlohmann::json turns into an
    // object with two keys rather than into nested arrays.
    for (const WirePeer& peer : *peers) list.push_back({{"id", peer.id}, {"static_key", peer.static_key}});
    object["peers"] = std::move(list);
  }
  PutString(object, "static_key", static_key);
  PutString(object, "code", code);
  if (expires_in) object["expires_in"] = *expires_in;
  PutString(object, "peer_id", peer_id);
  PutString(object, "peer_static_key", peer_static_key);
  if (online) object["online"] = *online;
  PutString(object, "message", message);
  // dump() throws if a string is not valid UTF-8, and that exception passes to the caller. The
  // mistyped list is not part of the output.
  return object.dump();
}

WireMessage WireMessage::PairRequest() { return WireMessage{.type = "pair_request"}; }

WireMessage WireMessage::Ping() { return WireMessage{.type = "ping"}; }

WireMessage WireMessage::AnnounceKey(std::string static_key) {
  WireMessage message{.type = "announce_key"};
  message.static_key = std::move(static_key);
  return message;
}

WireMessage WireMessage::PairAccept(std::string code) {
  WireMessage message{.type = "pair_accept"};
  message.code = std::move(code);
  return message;
}

}  // namespace strelix
