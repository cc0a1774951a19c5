#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <strelix/crypto.h>

#include "strelix/primitives.h"
#include "strelix/session.h"

namespace strelix {

// What one received handshake message did. Every field empty or false: the
// message was ignored.
struct HandshakeOutcome {
  std::optional<noise::Bytes> reply;  // the handshake message to send back
  bool done = false;                  // the handshake ended, either way
  bool used_pending = false;          // the pending slot handled it
  std::optional<PublicKey> peer_static_key;  // set when it ended successfully
  bool failed = false;                // it ended in failure
};

// One paired peer: the session that carries the traffic (or runs the first
// handshake) and a rekey handshake in progress. Not thread-safe: the client
// calls it under its peer-table lock.
class PeerConn {
 public:
  using Clock = std::chrono::steady_clock;

  // A peer started rekeys are accepted at most once per this interval.
  static constexpr std::chrono::seconds kPeerRekeyInterval{2};

  explicit PeerConn(std::string announced_static_key);

  // A new initiator in the current slot (replacing any); returns message 1.
  noise::Bytes StartAsInitiator(const noise::KeyPair& local);
  // A new initiator in the pending slot (replacing any); returns message 1.
  noise::Bytes StartRekeyAsInitiator(const noise::KeyPair& local);

  // Picks the session for a received handshake message and runs it: the
  // pending one; else a new responder when there is no current session, or when
  // the current one has failed and this is a first message; else, with an
  // established current session, a new pending responder for the peer's rekey
  // (ignored within kPeerRekeyInterval of the last accepted one); else the
  // current session.
  HandshakeOutcome HandleHandshakeEnvelope(const noise::KeyPair& local, noise::ByteView message,
                                           Clock::time_point now = Clock::now());

  void PromotePending();
  void AbandonPending();
  // Drops the current session (its peer's key was rejected).
  void DropCurrent();

  // Encrypt and decrypt with the current session; noise::NotReadyError without
  // an established one, noise::DecryptError for a message that fails.
  noise::Bytes Send(noise::ByteView plaintext);
  noise::Bytes Recv(noise::ByteView ciphertext);

  const std::string& announced_static_key() const noexcept { return announced_static_key_; }
  bool has_current() const noexcept { return current_session_.has_value(); }
  bool has_pending() const noexcept { return pending_session_.has_value(); }
  std::optional<noise::NoiseSession::State> current_state() const;

 private:
  std::string announced_static_key_;
  std::optional<noise::NoiseSession> current_session_;
  std::optional<noise::NoiseSession> pending_session_;
  std::optional<Clock::time_point> last_peer_rekey_;
};

}  // namespace strelix
