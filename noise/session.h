#pragma once

#include <optional>
#include <utility>

#include "noise/cipher_state.h"
#include "noise/handshake_state.h"
#include "noise/secret_key.h"

namespace veltraxon::noise {

enum class SessionState { kHandshaking = 0, kEstablished = 1, kFailed = 2 };

struct HandshakeStep {
  std::optional<Bytes> reply;  // the handshake message to send back, if any
  bool done = false;           // the handshake ended, established or failed
};

// One XX handshake with one peer and the transport that follows it, with an
// empty prologue and empty payloads. Not thread-safe: its owner serialises calls.
class Session {
 public:
  // A new initiator and its first handshake message.
  static std::pair<Session, Bytes> StartAsInitiator(const KeyPair& local_static);
  // A new responder, waiting for the peer's first message.
  static Session StartAsResponder(const KeyPair& local_static);

  // Feeds one received handshake message. Any failure (a short or forged message,
  // an all-zero DH result, a message when none is expected) turns the session
  // into kFailed for good and reports {no reply, done}.
  HandshakeStep HandleHandshakeMessage(ByteView message);

  // Transport messages; each direction counts its own nonce from 0. Error
  // kNotReady outside kEstablished; Decrypt: kDecryptFailed for a message that
  // does not authenticate, leaving the session and its nonce unchanged.
  Bytes Encrypt(ByteView plaintext);
  Bytes Decrypt(ByteView ciphertext);

  // Into caller buffers of plaintext.size() + kTagSize and ciphertext.size() - kTagSize bytes.
  void Encrypt(ByteView plaintext, std::span<std::uint8_t> out);
  void Decrypt(ByteView ciphertext, std::span<std::uint8_t> out);

  // The peer's authenticated static key; Error kNotReady outside kEstablished.
  const PublicKey& peer_static_key() const;
  SessionState state() const noexcept { return state_; }

 private:
  explicit Session(HandshakeState handshake);
  void Finish(HandshakeState::SplitResult split);
  void Fail() noexcept;
  void RequireEstablished() const;

  SessionState state_ = SessionState::kHandshaking;
  std::optional<HandshakeState> handshake_;
  std::optional<CipherState> send_;
  std::optional<CipherState> receive_;
  PublicKey peer_static_key_{};
};

}  // namespace veltraxon::noise
