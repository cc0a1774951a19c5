#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <strelix/export.h>

namespace strelix {

// One element of a welcome's "peers".
struct WirePeer {
  std::string id;
  std::string static_key;  // base64 static public key as announced to the relay

  friend bool operator==(const WirePeer&, const WirePeer&) = default;
};

// One JSON text frame of the relay protocol. A field the frame does not carry,
// or carries with the wrong JSON type, is absent.
struct STRELIX_EXPORT WireMessage {
  std::string type;
  // Unsigned 32-bit on the wire: a larger number has the wrong type and reads as
  // absent, so it is never mistaken for a small one.
  std::optional<std::uint32_t> protocol_version{};
  std::optional<std::string> device_id{};
  std::optional<std::vector<WirePeer>> peers{};
  std::optional<std::string> static_key{};
  std::optional<std::string> code{};
  std::optional<std::uint64_t> expires_in{};
  std::optional<std::string> peer_id{};
  std::optional<std::string> peer_static_key{};
  std::optional<bool> online{};
  std::optional<std::string> message{};
  // The keys among those above that the frame carries with a JSON type (or a
  // number) they may not have, and so read as absent. Not encoded.
  std::vector<std::string> mistyped{};

  // The frame in `text`, or nothing when it is not a valid text frame (invalid
  // JSON, not an object, no string "type", a peer whose id or static_key is not
  // a string). Never throws.
  static std::optional<WireMessage> Decode(std::string_view text) noexcept;

  // Compact JSON, keys in ascending byte order. Throws the JSON library's
  // type_error for a string that is not valid UTF-8.
  std::string Encode() const;

  static WireMessage PairRequest();
  static WireMessage Ping();
  static WireMessage AnnounceKey(std::string static_key);
  static WireMessage PairAccept(std::string code);

  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

}  // namespace strelix
