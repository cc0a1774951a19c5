/*
 * Takes one handshake to its end from either side, then carries transport messages.
 * HandleHandshakeMessage reads a message and writes the answer until one of the two steps yields a
 * split, which Finish turns into the transport state. An exception on the way leads to Fail, which
 * clears the handshake and both ciphers.
 */
#include "noise/session.h"

#include <exception>

#include "noise/error.h"

namespace veltraxon::noise {

Session::Session(HandshakeState handshake) : handshake_(std::move(handshake)) {}

std::pair<Session, Bytes> Session::StartAsInitiator(const KeyPair& local_static) {
  Session session(HandshakeState(Role::kInitiator, local_static));
  Bytes first = session.handshake_->WriteMessage().bytes;
  return {std::move(session), std::move(first)};
}

Session Session::StartAsResponder(const KeyPair& local_static) {
  return Session(HandshakeState(Role::kResponder, local_static));
}

HandshakeStep Session::HandleHandshakeMessage(ByteView message) {
  if (state_ != SessionState::kHandshaking || !handshake_) {
    Fail();
    return {std::nullopt, true};
  }
  try {
    HandshakeState::MessageResult read = handshake_->ReadMessage(message);
    // Must come before the write: the pattern is complete here, so another WriteMessage would
    // throw and fail a good session.
    if (read.split) {  // the responder read the last message
      Finish(std::move(*read.split));
      return {std::nullopt, true};
    }
    HandshakeState::MessageResult written = handshake_->WriteMessage();
    if (written.split) {  // the initiator wrote the last message
      Finish(std::move(*written.split));
      // The caller must still send this reply although done is true, because the peer can't finish
      // without it.
      return {std::move(written.bytes), true};
    }
    return {std::move(written.bytes), false};
  } catch (const std::exception&) {
    Fail();
    return {std::nullopt, true};
  }
}

void Session::Finish(HandshakeState::SplitResult split) {
  send_ = std::move(split.send);
  receive_ = std::move(split.receive);
  peer_static_key_ = split.remote_static;
  handshake_.reset();  // drops the ephemeral and chaining keys
  state_ = SessionState::kEstablished;
}

void Session::Fail() noexcept {
  state_ = SessionState::kFailed;
  handshake_.reset();
  send_.reset();
  receive_.reset();
}

// Guards the dereferences below: Finish fills send_ and receive_ before it sets kEstablished, and
// Fail leaves that state whenever it empties them.
void Session::RequireEstablished() const {
  if (state_ != SessionState::kEstablished) throw Error(Errc::kNotReady);
}

Bytes Session::Encrypt(ByteView plaintext) {
  RequireEstablished();
  return send_->EncryptWithAd({}, plaintext);
}

Bytes Session::Decrypt(ByteView ciphertext) {
  RequireEstablished();
  return receive_->DecryptWithAd({}, ciphertext);
}

void Session::Encrypt(ByteView plaintext, std::span<std::uint8_t> out) {
  RequireEstablished();
  send_->EncryptWithAd({}, plaintext, out);
}

void Session::Decrypt(ByteView ciphertext, std::span<std::uint8_t> out) {
  RequireEstablished();
  receive_->DecryptWithAd({}, ciphertext, out);
}

const PublicKey& Session::peer_static_key() const {
  RequireEstablished();
  return peer_static_key_;
}

}  // namespace veltraxon::noise
