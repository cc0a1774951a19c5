#pragma once

#include <chrono>
#include <cstdint>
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

// A handshake that ran out of time and was dropped.
struct ExpiredHandshake {
  bool ours = false;     // this side had started it
  bool pending = false;  // it ran in the pending slot (a rekey)
};

// One paired peer: the session that carries the traffic (or runs the first
// handshake) and a rekey handshake in progress, each handshake with a deadline.
// Not thread-safe: the client calls it under its peer-table lock.
class PeerConn {
 public:
  using Clock = std::chrono::steady_clock;

  // A rekey the peer starts is answered only this long after the start of the
  // last one of its that completed (one that failed or was cut off does not
  // count, so the peer's next attempt is answered at once).
  static constexpr std::chrono::seconds kPeerRekeyInterval{2};
  // The time a handshake of this side's may take doubles with each one that
  // ran out of time, up to this.
  static constexpr std::chrono::seconds kLongestHandshake{60};

  explicit PeerConn(std::string announced_static_key);

  // A new initiator in the current slot (replacing any); returns message 1.
  noise::Bytes StartAsInitiator(const noise::KeyPair& local, Clock::time_point deadline);
  // A new initiator in the pending slot (replacing any); returns message 1.
  noise::Bytes StartRekeyAsInitiator(const noise::KeyPair& local, Clock::time_point deadline);

  // Picks the session for a received handshake message and runs it: the
  // pending one, unless it is the peer's and the message is a fresh message 1,
  // which starts a new pending responder in its place; else a new responder
  // when there is no current session, or when the current one is the peer's
  // and has failed or this is a fresh message 1; else, with an established
  // current session, a new pending responder for the peer's rekey (ignored
  // within kPeerRekeyInterval of the last completed one); else the current
  // session. A new responder must finish by `deadline`.
  HandshakeOutcome HandleHandshakeEnvelope(const noise::KeyPair& local, noise::ByteView message, Clock::time_point now,
                                           Clock::time_point deadline);

  void PromotePending();
  void AbandonPending();
  // Drops the current session (its peer's key was rejected).
  void DropCurrent();

  // Ends every handshake that has not finished (the connection that carried it
  // is gone, or the peer went offline): the pending one, and a current session
  // that is not established. The peer's next rekey is accepted at once.
  void EndHalfFinished();
  // The peer was reported online again: a rekey it starts is accepted at once.
  void ForgetLastPeerRekey() { last_peer_rekey_.reset(); }

  // Drops a handshake whose deadline has passed (the pending one first).
  std::optional<ExpiredHandshake> TakeExpired(Clock::time_point now);
  // The earliest deadline of a running handshake.
  std::optional<Clock::time_point> NextDeadline() const;
  // How long this side's next handshake may take: `base`, doubled for each of
  // this side's handshakes that ran out of time in a row.
  std::chrono::nanoseconds HandshakeLimit(std::chrono::nanoseconds base) const;

  // Encrypt and decrypt with the current session; noise::NotReadyError without
  // an established one, noise::DecryptError for a message that fails.
  noise::Bytes Send(noise::ByteView plaintext);
  noise::Bytes Recv(noise::ByteView ciphertext);

  const std::string& announced_static_key() const noexcept { return announced_static_key_; }
  bool has_current() const noexcept { return current_.session.has_value(); }
  bool has_pending() const noexcept { return pending_.session.has_value(); }
  std::optional<noise::NoiseSession::State> current_state() const;

  // As the relay last reported it; unknown until then.
  std::optional<bool> online() const noexcept { return online_; }
  void set_online(std::optional<bool> online) noexcept { online_ = online; }

 private:
  struct Slot {
    std::optional<noise::NoiseSession> session;
    bool ours = false;                          // this side started the handshake
    std::optional<Clock::time_point> deadline;  // while the handshake runs
    Clock::time_point started;

    void Start(noise::NoiseSession session_in, bool by_us, Clock::time_point at, Clock::time_point by) {
      session.emplace(std::move(session_in));
      ours = by_us;
      started = at;
      deadline = by;
    }
    void Clear() {
      session.reset();
      ours = false;
      deadline.reset();
    }
  };

  HandshakeOutcome Run(Slot& slot, noise::ByteView message, bool used_pending);

  std::string announced_static_key_;
  Slot current_;
  Slot pending_;
  std::optional<Clock::time_point> last_peer_rekey_;  // start of the last one that completed
  std::uint32_t timeouts_ = 0;                        // this side's handshakes that ran out of time in a row
  std::optional<bool> online_;
};

}  // namespace strelix
