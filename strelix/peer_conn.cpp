/*
 * Runs one peer's handshakes in two slots: current_ holds the session that carries traffic or the
 * first handshake, pending_ a rekey beside it. A received message is routed to a slot, Run feeds
 * it to that slot's session, and the outcome says what came of it. A finished rekey takes effect
 * only when PromotePending moves it into current_; until then Send and Recv stay on the old
 * session. Two values outlive the slots: last_peer_rekey_ spaces out the peer's rekeys, and
 * timeouts_ sets how long this side's next handshake may take.
 */
#include "strelix/peer_conn.h"

#include <utility>

#include "common/backoff.h"

namespace strelix {
namespace {

// Message 1 of XX with the empty payload every party of the relay protocol
// sends: the initiator's ephemeral key alone.
constexpr std::size_t kFirstMessageSize = 32;

// Size alone tells message 1 apart: with empty payloads, message 2 of XX has 32 + 48 + 16 = 96
// bytes and message 3 has 48 + 16 = 64.
bool IsFirstMessage(noise::ByteView message) { return message.size() == kFirstMessageSize; }

}  // namespace

PeerConn::PeerConn(std::string announced_static_key) : announced_static_key_(std::move(announced_static_key)) {}

HandshakeOutcome PeerConn::Run(Slot& slot, noise::ByteView message, bool used_pending) {
  noise::HandshakeStep step = slot.session->HandleHandshakeMessage(message);
  HandshakeOutcome outcome;
  outcome.reply = std::move(step.reply);
  outcome.done = step.done;
  outcome.used_pending = used_pending;
  if (step.done) {
    // A finished handshake, good or bad, gives up its deadline; otherwise TakeExpired would later
    // drop the session as timed out.
    slot.deadline.reset();
    if (slot.session->state() == noise::NoiseSession::kFailed) {
      outcome.failed = true;
    } else {
      outcome.peer_static_key = PublicKey{slot.session->peer_static_key()};
      timeouts_ = 0;
    }
  }
  return outcome;
}

noise::Bytes PeerConn::StartAsInitiator(const noise::KeyPair& local, Clock::time_point deadline) {
  auto [session, first] = noise::NoiseSession::AsInitiator(local);
  current_.Start(std::move(session), true, Clock::now(), deadline);
  // A structured binding is not moved implicitly on return; without the move the bytes would be
  // copied.
  return std::move(first);
}

noise::Bytes PeerConn::StartRekeyAsInitiator(const noise::KeyPair& local, Clock::time_point deadline) {
  auto [session, first] = noise::NoiseSession::AsInitiator(local);
  pending_.Start(std::move(session), true, Clock::now(), deadline);
  return std::move(first);
}

HandshakeOutcome PeerConn::HandleHandshakeEnvelope(const noise::KeyPair& local, noise::ByteView message,
                                                   Clock::time_point now, Clock::time_point deadline) {
  if (pending_.session) {
    // A responder has taken its message 1 already: another one means the peer
    // gave up on that handshake (it never saw the answer) and starts afresh.
    if (!pending_.ours && IsFirstMessage(message)) {
      pending_.Start(noise::NoiseSession::AsResponder(local), false, now, deadline);
    }
    return Run(pending_, message, true);
  }

  if (!current_.session) {
    current_.Start(noise::NoiseSession::AsResponder(local), false, now, deadline);
    return Run(current_, message, false);
  }

  switch (current_.session->state()) {
    case noise::NoiseSession::kEstablished:
      // If the peer's last completed rekey started at 10 s, a message at 11.5 s gets the empty
      // outcome and one at 12 s opens a responder.
      if (last_peer_rekey_ && now - *last_peer_rekey_ < kPeerRekeyInterval) return {};
      pending_.Start(noise::NoiseSession::AsResponder(local), false, now, deadline);
      return Run(pending_, message, true);
    case noise::NoiseSession::kFailed:
      // A failed session can never recover; a fresh first message from the peer
      // starts over, so one forged or broken handshake does not cut the peer off.
      if (IsFirstMessage(message)) current_.Start(noise::NoiseSession::AsResponder(local), false, now, deadline);
      break;
    case noise::NoiseSession::kHandshaking:
      // A handshake this side started is left in place, so even a message of 32 bytes goes to our
      // initiator.
      if (!current_.ours && IsFirstMessage(message)) {
        current_.Start(noise::NoiseSession::AsResponder(local), false, now, deadline);
      }
      break;
  }
  return Run(current_, message, false);
}

void PeerConn::PromotePending() {
  if (!pending_.session) return;
  if (!pending_.ours) last_peer_rekey_ = pending_.started;
  current_ = std::move(pending_);
  // A moved-from optional still holds a value: without Clear, has_pending would stay true and
  // later handshake messages would go to a spent session.
  pending_.Clear();
  timeouts_ = 0;
}

void PeerConn::AbandonPending() { pending_.Clear(); }

void PeerConn::DropCurrent() { current_.Clear(); }

void PeerConn::EndHalfFinished() {
  pending_.Clear();
  if (current_.session && current_.session->state() != noise::NoiseSession::kEstablished) current_.Clear();
  last_peer_rekey_.reset();
  timeouts_ = 0;
}

// Drops at most one handshake per call, so both slots are drained only by calling until nothing
// comes back. A deadline equal to `now` has passed.
std::optional<ExpiredHandshake> PeerConn::TakeExpired(Clock::time_point now) {
  for (Slot* slot : {&pending_, &current_}) {
    if (!slot->deadline || now < *slot->deadline) continue;
    const ExpiredHandshake expired{slot->ours, slot == &pending_};
    if (expired.ours && timeouts_ < 32) ++timeouts_;
    slot->Clear();
    return expired;
  }
  return std::nullopt;
}

std::optional<PeerConn::Clock::time_point> PeerConn::NextDeadline() const {
  std::optional<Clock::time_point> next = pending_.deadline;
  if (current_.deadline && (!next || *current_.deadline < *next)) next = current_.deadline;
  return next;
}

std::chrono::nanoseconds PeerConn::HandshakeLimit(std::chrono::nanoseconds base) const {
  return veltraxon::Backoff<std::chrono::nanoseconds>(base, kLongestHandshake).after(timeouts_);
}

// Checks only for an empty slot; a session still in its handshake is passed on to Encrypt.
noise::Bytes PeerConn::Send(noise::ByteView plaintext) {
  if (!current_.session) throw noise::NotReadyError();
  return current_.session->Encrypt(plaintext);
}

noise::Bytes PeerConn::Recv(noise::ByteView ciphertext) {
  if (!current_.session) throw noise::NotReadyError();
  return current_.session->Decrypt(ciphertext);
}

std::optional<noise::NoiseSession::State> PeerConn::current_state() const {
  if (!current_.session) return std::nullopt;
  return current_.session->state();
}

}  // namespace strelix
