#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "noise/session.h"
#include "relay/crypto.h"
#include "relay/errors.h"

// The Noise_XX_25519_ChaChaPoly_BLAKE2s channel with one peer (empty prologue, empty payloads),
// on the shared Noise core.
namespace veltraxon_desktop_lib::strelix::noise {

using Bytes = veltraxon::noise::Bytes;
using ByteView = veltraxon::noise::ByteView;

enum class State { kHandshaking, kEstablished, kFailed };

// What one received handshake message did to a session.
struct HandshakeStep {
  std::optional<Bytes> reply;  // the next handshake message, to be sent back
  bool done = false;           // the handshake ended, established or failed
};

// One handshake and the transport that follows it. A session starts handshaking and ends
// established or failed for good; a new handshake always makes a new session.
class NoiseSession {
 public:
  // A new initiator and its first handshake message (32 bytes); kCrypto when the key is refused.
  static Result<std::pair<NoiseSession, Bytes>, errors::Error> as_initiator(const crypto::PrivateKey& local_static);
  // A new responder waiting for the peer's first message.
  static Result<NoiseSession, errors::Error> as_responder(const crypto::PrivateKey& local_static);

  // Feeds one handshake message; any failure, and a message to a session that is not
  // handshaking, fails the session: {no reply, done}.
  HandshakeStep handle_handshake_message(ByteView message);

  // The plaintext of one transport message: kNotReady outside kEstablished, kCrypto for a message
  // that does not authenticate (the session stays established).
  Result<Bytes, errors::Error> decrypt(ByteView message);

  State state() const noexcept;
  // The peer's static key as the handshake proved it; only in kEstablished.
  std::optional<veltraxon::noise::PublicKey> remote_static() const;

 private:
  explicit NoiseSession(veltraxon::noise::Session session) : session_(std::move(session)) {}

  veltraxon::noise::Session session_;
};

inline constexpr std::uint8_t kHandshakeEnvelope = 1;
inline constexpr std::uint8_t kTransportEnvelope = 2;

// A binary relay frame: the envelope type byte, then the payload.
Bytes encode_envelope(std::uint8_t type, ByteView payload);

}  // namespace veltraxon_desktop_lib::strelix::noise
