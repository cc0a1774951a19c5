#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "noise/session.h"
#include "strelix/primitives.h"

namespace strelix::noise {

using HandshakeStep = veltraxon::noise::HandshakeStep;  // {reply, done}

// One Noise XX session with a peer: the handshake, then transport messages.
class NoiseSession {
 public:
  using State = veltraxon::noise::SessionState;  // kHandshaking, kEstablished, kFailed
  static constexpr State kHandshaking = State::kHandshaking;
  static constexpr State kEstablished = State::kEstablished;
  static constexpr State kFailed = State::kFailed;

  // A new initiator and handshake message 1, to be sent at once.
  static std::pair<NoiseSession, Bytes> AsInitiator(const KeyPair& local_static);
  // A new responder waiting for message 1.
  static NoiseSession AsResponder(const KeyPair& local_static);

  // One received handshake message. After `done` the state tells whether the
  // handshake succeeded; any failure, and a message to a session that is not
  // handshaking, leaves it kFailed for good.
  HandshakeStep HandleHandshakeMessage(ByteView message);

  // NotReadyError outside kEstablished; Decrypt: DecryptError for a message
  // that does not authenticate (the session stays usable).
  Bytes Encrypt(ByteView plaintext);
  Bytes Decrypt(ByteView ciphertext);
  const Key& peer_static_key() const;

  State state() const noexcept { return session_.state(); }

 private:
  explicit NoiseSession(veltraxon::noise::Session session) : session_(std::move(session)) {}

  veltraxon::noise::Session session_;
};

// Binary relay frames: one envelope type byte, then the Noise message.
inline constexpr std::uint8_t kHandshakeEnvelope = 1;
inline constexpr std::uint8_t kTransportEnvelope = 2;

Bytes EncodeEnvelope(std::uint8_t type, const Bytes& payload);
// Nothing for an empty frame; otherwise its type byte (not judged) and the rest.
std::optional<std::pair<std::uint8_t, Bytes>> DecodeEnvelope(const Bytes& frame);

}  // namespace strelix::noise
