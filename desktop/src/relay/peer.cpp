#include "relay/peer.h"

#include <utility>

namespace veltraxon_desktop_lib::strelix::peer {
namespace {

// Message 1 of XX with the empty payload that every party of the relay protocol sends.
constexpr std::size_t kFirstMessageSize = 32;

HandshakeOutcome run(noise::NoiseSession& session, noise::ByteView message, bool used_pending) {
  noise::HandshakeStep step = session.handle_handshake_message(message);
  HandshakeOutcome outcome;
  outcome.done = step.done;
  outcome.used_pending = used_pending;
  outcome.remote_static = session.remote_static();
  outcome.failed = session.state() == noise::State::kFailed;
  // A reply is sent only by a session that is still handshaking or has just been established.
  if (!outcome.failed) outcome.reply = std::move(step.reply);
  return outcome;
}

}  // namespace

Result<noise::Bytes, errors::Error> PeerConn::start_as_initiator(const crypto::PrivateKey& local) {
  auto started = noise::NoiseSession::as_initiator(local);
  if (!started) return std::move(started).error();
  auto [session, first] = std::move(started).value();
  current_.emplace(std::move(session));
  return std::move(first);
}

Result<noise::Bytes, errors::Error> PeerConn::start_rekey_as_initiator(const crypto::PrivateKey& local) {
  auto started = noise::NoiseSession::as_initiator(local);
  if (!started) return std::move(started).error();
  auto [session, first] = std::move(started).value();
  pending_.emplace(std::move(session));
  return std::move(first);
}

void PeerConn::set_first_pair_waiter(PairResultSender sender) { first_pair_waiter_ = std::move(sender); }

std::optional<PairResultSender> PeerConn::take_first_pair_waiter() {
  std::optional<PairResultSender> waiter = std::move(first_pair_waiter_);
  first_pair_waiter_.reset();
  return waiter;
}

HandshakeOutcome PeerConn::handle_handshake_envelope(const crypto::PrivateKey& local, noise::ByteView message,
                                                     Clock::time_point now) {
  if (pending_) return run(*pending_, message, true);

  if (!current_) {
    auto responder = noise::NoiseSession::as_responder(local);
    if (!responder) return {};
    current_.emplace(std::move(responder).value());
    return run(*current_, message, false);
  }

  switch (current_->state()) {
    case noise::State::kHandshaking:
      return run(*current_, message, false);
    case noise::State::kFailed:
      // A failed session never recovers; a fresh first message from the peer starts over, so one
      // forged or broken handshake does not cut the peer off for the rest of the connection.
      if (message.size() == kFirstMessageSize) {
        auto responder = noise::NoiseSession::as_responder(local);
        if (responder) current_.emplace(std::move(responder).value());
      }
      return run(*current_, message, false);
    case noise::State::kEstablished:
      break;
  }

  // The peer starts a rekey: accepted at most once per interval (the elapsed time saturates at 0).
  if (last_peer_rekey_) {
    const Clock::duration elapsed = now > *last_peer_rekey_ ? now - *last_peer_rekey_ : Clock::duration::zero();
    if (elapsed < kPeerRekeyInterval) return {};
  }
  last_peer_rekey_ = now;
  auto responder = noise::NoiseSession::as_responder(local);
  if (!responder) return {};
  pending_.emplace(std::move(responder).value());
  return run(*pending_, message, true);
}

void PeerConn::promote_pending() {
  if (!pending_) return;
  current_ = std::move(pending_);
  pending_.reset();
}

void PeerConn::abandon_pending() { pending_.reset(); }

Result<noise::Bytes, errors::Error> PeerConn::recv(noise::ByteView message) {
  if (!current_) return errors::Error::not_ready();
  return current_->decrypt(message);
}

std::optional<noise::State> PeerConn::current_state() const {
  if (!current_) return std::nullopt;
  return current_->state();
}

}  // namespace veltraxon_desktop_lib::strelix::peer
