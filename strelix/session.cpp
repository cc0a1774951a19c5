/*
 * Wraps the core Noise session for callers in strelix, running its own calls through Translated
 * except when creating a responder or handling a handshake message, and packs messages into frames
 * with a leading type byte.
 */
#include "strelix/session.h"

namespace strelix::noise {

std::pair<NoiseSession, Bytes> NoiseSession::AsInitiator(const KeyPair& local_static) {
  return Translated([&] {
    auto [session, first] = veltraxon::noise::Session::StartAsInitiator(local_static);
    return std::pair<NoiseSession, Bytes>(NoiseSession(std::move(session)), std::move(first));
  });
}

NoiseSession NoiseSession::AsResponder(const KeyPair& local_static) {
  return NoiseSession(veltraxon::noise::Session::StartAsResponder(local_static));
}

HandshakeStep NoiseSession::HandleHandshakeMessage(ByteView message) {
  return session_.HandleHandshakeMessage(message);
}

Bytes NoiseSession::Encrypt(ByteView plaintext) {
  return Translated([&] { return session_.Encrypt(plaintext); });
}

Bytes NoiseSession::Decrypt(ByteView ciphertext) {
  return Translated([&] { return session_.Decrypt(ciphertext); });
}

// Without the explicit return type the lambda would yield a copy of the key instead of a reference
// to the session's own.
const Key& NoiseSession::peer_static_key() const {
  return Translated([&]() -> const Key& { return session_.peer_static_key(); });
}

Bytes EncodeEnvelope(std::uint8_t type, const Bytes& payload) {
  Bytes frame;
  frame.reserve(payload.size() + 1);
  frame.push_back(type);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// A lone type byte is a valid frame: {2} gives type 2 and an empty payload.
std::optional<std::pair<std::uint8_t, Bytes>> DecodeEnvelope(const Bytes& frame) {
  if (frame.empty()) return std::nullopt;
  return std::make_pair(frame.front(), Bytes(frame.begin() + 1, frame.end()));
}

}  // namespace strelix::noise
