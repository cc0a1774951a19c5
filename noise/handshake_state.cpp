/*
 * Runs the three XX messages, with index_ choosing the tokens to write or read. Each token feeds
 * the symmetric state, and both sides must do so in the same order or their hashes and keys part
 * and the next decryption fails. After the third message Advance splits the state into two
 * transport ciphers.
 */
#include "noise/handshake_state.h"

#include <algorithm>

#include "noise/error.h"
#include "noise/primitives.h"

namespace veltraxon::noise {

// Both sides must pass the same prologue: it goes into the hash that authenticates later messages,
// though it is never sent.
HandshakeState::HandshakeState(Role role, const KeyPair& local_static, ByteView prologue,
                               std::optional<KeyPair> fixed_ephemeral)
    : role_(role), static_(local_static), fixed_ephemeral_(std::move(fixed_ephemeral)) {
  symmetric_.Initialize(kProtocolName);
  // An empty prologue is hashed too: h changes even then.
  symmetric_.MixHash(prologue);
}

// The three accessors turn a missing key into kOutOfOrder. An initiator that writes message 1
// instead of reading it stops at RemoteEphemeral.
const KeyPair& HandshakeState::Ephemeral() const {
  if (!ephemeral_) throw Error(Errc::kOutOfOrder);
  return *ephemeral_;
}

const PublicKey& HandshakeState::RemoteEphemeral() const {
  if (!remote_ephemeral_) throw Error(Errc::kOutOfOrder);
  return *remote_ephemeral_;
}

const PublicKey& HandshakeState::RemoteStatic() const {
  if (!remote_static_) throw Error(Errc::kOutOfOrder);
  return *remote_static_;
}

void HandshakeState::WriteEphemeral(Bytes& out) {
  ephemeral_ = fixed_ephemeral_ ? *fixed_ephemeral_ : GenerateKeypair();
  out.insert(out.end(), ephemeral_->public_key.begin(), ephemeral_->public_key.end());
  symmetric_.MixHash(ephemeral_->public_key);
}

void HandshakeState::WriteStatic(Bytes& out) { symmetric_.EncryptAndHash(static_.public_key, out); }

std::size_t HandshakeState::ReadEphemeral(ByteView message) {
  if (message.size() < kKeySize) throw Error(Errc::kMessageTooShort);
  PublicKey key{};
  std::copy_n(message.begin(), kKeySize, key.begin());
  remote_ephemeral_ = key;
  symmetric_.MixHash(key);
  return kKeySize;
}

std::size_t HandshakeState::ReadStatic(ByteView message, std::size_t offset) {
  // A static key is 32 bytes, plus a 16-byte tag once a key is set. In XX the ee token always
  // comes first, so 48 bytes are read.
  const std::size_t length = kKeySize + (symmetric_.HasKey() ? kTagSize : 0);
  if (message.size() < offset + length) throw Error(Errc::kMessageTooShort);
  const Bytes key = symmetric_.DecryptAndHash(message.subspan(offset, length));
  PublicKey remote{};
  std::copy(key.begin(), key.end(), remote.begin());
  remote_static_ = remote;
  return offset + length;
}

HandshakeState::MessageResult HandshakeState::WriteMessage(ByteView payload) {
  Bytes out;
  switch (index_) {
    case 0:  // -> e
      WriteEphemeral(out);
      break;
    case 1:  // <- e, ee, s, es
      WriteEphemeral(out);
      // Mixing ee before writing the static key is what encrypts that key.
      symmetric_.MixKey(Dh(Ephemeral().private_key, RemoteEphemeral()).view());
      WriteStatic(out);
      symmetric_.MixKey(Dh(static_.private_key, RemoteEphemeral()).view());
      break;
    case 2:  // -> s, se
      WriteStatic(out);
      symmetric_.MixKey(Dh(static_.private_key, RemoteEphemeral()).view());
      break;
    default:
      throw Error(Errc::kPatternComplete);
  }
  // The payload comes last, under the newest key; in message 0 there is no key yet, so it travels
  // in the clear. With empty payloads the messages take 32, 32 + 48 + 16 = 96 and 48 + 16 = 64
  // bytes.
  symmetric_.EncryptAndHash(payload, out);
  return Advance(std::move(out));
}

HandshakeState::MessageResult HandshakeState::ReadMessage(ByteView message) {
  std::size_t offset = 0;
  switch (index_) {
    case 0:  // -> e
      offset = ReadEphemeral(message);
      break;
    case 1:  // <- e, ee, s, es
      offset = ReadEphemeral(message);
      symmetric_.MixKey(Dh(Ephemeral().private_key, RemoteEphemeral()).view());
      offset = ReadStatic(message, offset);
      // Gives the same secret as the writer's Dh of its static key with our ephemeral one, since
      // X25519 agrees from either side.
      symmetric_.MixKey(Dh(Ephemeral().private_key, RemoteStatic()).view());
      break;
    case 2:  // -> s, se
      offset = ReadStatic(message, offset);
      symmetric_.MixKey(Dh(Ephemeral().private_key, RemoteStatic()).view());
      break;
    default:
      throw Error(Errc::kPatternComplete);
  }
  Bytes payload = symmetric_.DecryptAndHash(message.subspan(offset));
  return Advance(std::move(payload));
}

HandshakeState::MessageResult HandshakeState::Advance(Bytes bytes) {
  // Counted only after the whole message has succeeded; the third one brings the index to 3 and
  // completes the pattern.
  ++index_;
  MessageResult result{std::move(bytes), std::nullopt};
  if (IsComplete()) {
    auto [c1, c2] = symmetric_.Split();
    SplitResult split;
    // c1 carries initiator-to-responder traffic.
    split.send = IsInitiator() ? c1 : c2;
    split.receive = IsInitiator() ? c2 : c1;
    split.remote_static = RemoteStatic();
    split.handshake_hash = symmetric_.handshake_hash();
    result.split = std::move(split);
  }
  return result;
}

}  // namespace veltraxon::noise
