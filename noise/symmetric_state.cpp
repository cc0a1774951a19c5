/*
 * Keeps a chaining key, a running hash and a cipher in step during a handshake. MixKey renews the
 * first and rekeys the cipher, while each text is bound to the hash so far and then mixed into it.
 */
#include "noise/symmetric_state.h"

#include <algorithm>

#include "noise/primitives.h"

namespace veltraxon::noise {

void SymmetricState::Initialize(std::string_view protocol_name) {
  const ByteView name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= kHashSize) {
    hash_.fill(0);
    std::copy(name.begin(), name.end(), hash_.begin());
  } else {
    hash_ = Hash({name});
  }
  chaining_key_ = SecretKey(hash_);
  cipher_ = CipherState{};
}

void SymmetricState::MixKey(ByteView input_key_material) {
  auto [chaining_key, temp_key] = Hkdf2(chaining_key_, input_key_material);
  chaining_key_ = chaining_key;
  cipher_.InitializeKey(temp_key);
}

void SymmetricState::MixHash(ByteView data) { hash_ = Hash({hash_, data}); }

void SymmetricState::EncryptAndHash(ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  // Resizes before taking the span, which a reallocation would leave dangling. With 32 bytes in
  // `out` and a cipher key set, a 32-byte plaintext fills bytes 32 to 79, tag included.
  out.resize(start + cipher_.EncryptedSize(plaintext.size()));
  const std::span<std::uint8_t> written(out.data() + start, out.size() - start);
  cipher_.EncryptWithAd(hash_, plaintext, written);
  MixHash(written);
}

Bytes SymmetricState::DecryptAndHash(ByteView ciphertext) {
  Bytes plaintext = cipher_.DecryptWithAd(hash_, ciphertext);
  // Mixes the ciphertext, as the sender did, so both hashes stay equal.
  MixHash(ciphertext);
  return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  const auto [key1, key2] = Hkdf2(chaining_key_, {});
  std::pair<CipherState, CipherState> states;
  states.first.InitializeKey(key1);
  states.second.InitializeKey(key2);
  return states;
}

}  // namespace veltraxon::noise
