#include "strelix/peer_conn.h"

#include <utility>

namespace strelix {
namespace {

// Message 1 of XX with the empty payload every party of the relay protocol
// sends: the initiator's ephemeral key alone.
constexpr std::size_t kFirstMessageSize = 32;

HandshakeOutcome Run(noise::NoiseSession& session, noise::ByteView message, bool used_pending) {
  noise::HandshakeStep step = session.HandleHandshakeMessage(message);
  HandshakeOutcome outcome;
  outcome.reply = std::move(step.reply);
  outcome.done = step.done;
  outcome.used_pending = used_pending;
  if (step.done) {
    if (session.state() == noise::NoiseSession::kFailed) {
      outcome.failed = true;
    } else {
      outcome.peer_static_key = PublicKey{session.peer_static_key()};
    }
  }
  return outcome;
}

}  // namespace

PeerConn::PeerConn(std::string announced_static_key) : announced_static_key_(std::move(announced_static_key)) {}

noise::Bytes PeerConn::StartAsInitiator(const noise::KeyPair& local) {
  auto [session, first] = noise::NoiseSession::AsInitiator(local);
  current_session_.emplace(std::move(session));
  return std::move(first);
}

noise::Bytes PeerConn::StartRekeyAsInitiator(const noise::KeyPair& local) {
  auto [session, first] = noise::NoiseSession::AsInitiator(local);
  pending_session_.emplace(std::move(session));
  return std::move(first);
}

HandshakeOutcome PeerConn::HandleHandshakeEnvelope(const noise::KeyPair& local, noise::ByteView message,
                                                   Clock::time_point now) {
  if (pending_session_) return Run(*pending_session_, message, true);

  if (!current_session_) {
    current_session_.emplace(noise::NoiseSession::AsResponder(local));
    return Run(*current_session_, message, false);
  }

  switch (current_session_->state()) {
    case noise::NoiseSession::kEstablished:
      if (last_peer_rekey_ && now - *last_peer_rekey_ < kPeerRekeyInterval) return {};
      last_peer_rekey_ = now;
      pending_session_.emplace(noise::NoiseSession::AsResponder(local));
      return Run(*pending_session_, message, true);
    case noise::NoiseSession::kFailed:
      // A failed session can never recover; a fresh first message from the peer
      // starts over, so one forged or broken handshake does not cut the peer off.
      if (message.size() == kFirstMessageSize) current_session_.emplace(noise::NoiseSession::AsResponder(local));
      return Run(*current_session_, message, false);
    case noise::NoiseSession::kHandshaking:
      break;
  }
  return Run(*current_session_, message, false);
}

void PeerConn::PromotePending() {
  if (!pending_session_) return;
  current_session_ = std::move(pending_session_);
  pending_session_.reset();
}

void PeerConn::AbandonPending() { pending_session_.reset(); }

void PeerConn::DropCurrent() { current_session_.reset(); }

noise::Bytes PeerConn::Send(noise::ByteView plaintext) {
  if (!current_session_) throw noise::NotReadyError();
  return current_session_->Encrypt(plaintext);
}

noise::Bytes PeerConn::Recv(noise::ByteView ciphertext) {
  if (!current_session_) throw noise::NotReadyError();
  return current_session_->Decrypt(ciphertext);
}

std::optional<noise::NoiseSession::State> PeerConn::current_state() const {
  if (!current_session_) return std::nullopt;
  return current_session_->state();
}

}  // namespace strelix
