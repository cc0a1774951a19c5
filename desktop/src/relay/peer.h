#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "relay/crypto.h"
#include "relay/errors.h"
#include "relay/noise.h"
#include "relay/one_shot.h"

namespace veltraxon_desktop_lib::strelix::peer {

// What a pairing waiter receives: success or an error, and the fields that apply (a pairing code
// and its expiry for a code request, the peer and its static key for a finished handshake).
struct PairResult {
  errors::MaybeError error;  // absent on success
  std::string code;
  std::string peer_id;
  std::uint64_t expires_in = 0;
  std::optional<crypto::PublicKey> peer_static_key;
};

using PairResultSender = OneShotSender<PairResult>;

// What one received handshake message did. The empty outcome (every field empty or false) means
// that the message was ignored.
struct HandshakeOutcome {
  std::optional<noise::Bytes> reply;  // to be sent back as a handshake envelope
  bool done = false;                  // the handshake ended with this message, either way
  bool used_pending = false;          // the rekey slot handled it
  std::optional<veltraxon::noise::PublicKey> remote_static;  // present when the session is established
  bool failed = false;                // the session that handled it has failed
};

// One paired peer: the session in use (or running the first handshake), a rekey handshake in
// progress, and the pairing that waits for this peer's handshake. Not thread-safe: the run loop
// owns it.
class PeerConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Rekeys started by the peer are accepted at most once per this interval.
  static constexpr std::chrono::seconds kPeerRekeyInterval{2};

  explicit PeerConn(std::string announced_static_key) : announced_static_key_(std::move(announced_static_key)) {}

  // A new initiator in the current slot (whatever was there is dropped); its first message.
  Result<noise::Bytes, errors::Error> start_as_initiator(const crypto::PrivateKey& local);
  // A new initiator in the rekey slot; its first message.
  Result<noise::Bytes, errors::Error> start_rekey_as_initiator(const crypto::PrivateKey& local);

  // Keeps `sender` as the pairing that waits for this peer; an earlier one is dropped (its
  // receiver sees the channel closed).
  void set_first_pair_waiter(PairResultSender sender);
  std::optional<PairResultSender> take_first_pair_waiter();

  // Picks the session for a received handshake message and runs it. Never fails: failures show
  // in the outcome.
  HandshakeOutcome handle_handshake_envelope(const crypto::PrivateKey& local, noise::ByteView message,
                                             Clock::time_point now = Clock::now());

  void promote_pending();
  void abandon_pending();
  // Forgets the current session (its peer's key was refused).
  void drop_current() { current_.reset(); }

  // The plaintext of one transport message from the current session: kNotReady without an
  // established one, kCrypto when it does not decrypt.
  Result<noise::Bytes, errors::Error> recv(noise::ByteView message);

  const std::string& announced_static_key() const noexcept { return announced_static_key_; }
  void set_announced_static_key(std::string key) { announced_static_key_ = std::move(key); }
  std::optional<noise::State> current_state() const;
  bool has_pending() const noexcept { return pending_.has_value(); }
  bool has_first_pair_waiter() const noexcept { return first_pair_waiter_.has_value(); }

 private:
  std::optional<PairResultSender> first_pair_waiter_;
  std::string announced_static_key_;
  std::optional<noise::NoiseSession> current_;
  std::optional<noise::NoiseSession> pending_;
  std::optional<Clock::time_point> last_peer_rekey_;
};

}  // namespace veltraxon_desktop_lib::strelix::peer
