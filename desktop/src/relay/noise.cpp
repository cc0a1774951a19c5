/*
 * Wraps the shared Noise core for the relay client, turning its exceptions into Result errors and
 * its enums and steps into the client's own. A session comes from one of the two factories, is fed
 * handshake messages until its state leaves kHandshaking, and only then decrypts or reveals the
 * peer's key.
 */
#include "relay/noise.h"

#include "noise/error.h"
#include "noise/primitives.h"

namespace veltraxon_desktop_lib::strelix::noise {
namespace {

// This client's texts for the core's failures (shown after "crypto error: ").
std::string describe(veltraxon::noise::Errc code) {
  using veltraxon::noise::Errc;
  switch (code) {
    case Errc::kDecryptFailed:
      return "decryption failed";
    case Errc::kDhFailed:
      return "key exchange gave an all-zero secret";
    case Errc::kBaseMultFailed:
      return "static key refused";
    case Errc::kMessageTooShort:
      return "handshake message too short";
    case Errc::kPatternComplete:
      return "handshake already complete";
    case Errc::kNonceExhausted:
      return "nonce exhausted";
    case Errc::kNotReady:
      return "session not established";
    case Errc::kOutOfOrder:
      return "handshake message out of order";
  }
  // Follows the switch instead of a default case, so compilers that warn about unhandled
  // enumerators can point out a new code.
  return "unknown failure";
}

}  // namespace

// The session and its first message belong together: the message must reach the peer before this
// session can go on.
Result<std::pair<NoiseSession, Bytes>, errors::Error> NoiseSession::as_initiator(
    const crypto::PrivateKey& local_static) {
  try {
    auto [session, first] =
        veltraxon::noise::Session::StartAsInitiator(veltraxon::noise::KeypairFromPrivate(local_static.secret()));
    return std::pair<NoiseSession, Bytes>(NoiseSession(std::move(session)), std::move(first));
  } catch (const veltraxon::noise::Error& error) {
    return errors::Error::crypto(describe(error.code()));
  }
}

Result<NoiseSession, errors::Error> NoiseSession::as_responder(const crypto::PrivateKey& local_static) {
  try {
    return NoiseSession(
        veltraxon::noise::Session::StartAsResponder(veltraxon::noise::KeypairFromPrivate(local_static.secret())));
  } catch (const veltraxon::noise::Error& error) {
    return errors::Error::crypto(describe(error.code()));
  }
}

// done covers failure as well as success, so callers must look at state() to tell them apart.
HandshakeStep NoiseSession::handle_handshake_message(ByteView message) {
  veltraxon::noise::HandshakeStep step = session_.HandleHandshakeMessage(message);
  return HandshakeStep{std::move(step.reply), step.done};
}

Result<Bytes, errors::Error> NoiseSession::decrypt(ByteView message) {
  // Checked first so that calling too early gives not_ready and not a crypto error.
  if (state() != State::kEstablished) return errors::Error::not_ready();
  try {
    return session_.Decrypt(message);
  } catch (const veltraxon::noise::Error& error) {
    return errors::Error::crypto(describe(error.code()));
  }
}

State NoiseSession::state() const noexcept {
  switch (session_.state()) {
    case veltraxon::noise::SessionState::kHandshaking:
      return State::kHandshaking;
    case veltraxon::noise::SessionState::kEstablished:
      return State::kEstablished;
    case veltraxon::noise::SessionState::kFailed:
      // Shares the return below, so a state that is not listed also counts as failed and never as
      // established.
      break;
  }
  return State::kFailed;
}

std::optional<veltraxon::noise::PublicKey> NoiseSession::remote_static() const {
  // Before the handshake completes, no key is given out, since the peer has not yet proved it
  // holds one.
  if (state() != State::kEstablished) return std::nullopt;
  return session_.peer_static_key();
}

// Type 2 with payload AA BB gives 02 AA BB; an empty payload gives the type byte alone.
Bytes encode_envelope(std::uint8_t type, ByteView payload) {
  Bytes envelope;
  envelope.reserve(payload.size() + 1);
  envelope.push_back(type);
  envelope.insert(envelope.end(), payload.begin(), payload.end());
  return envelope;
}

}  // namespace veltraxon_desktop_lib::strelix::noise
