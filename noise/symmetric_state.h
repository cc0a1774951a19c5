#pragma once

#include <string_view>
#include <utility>

#include "noise/cipher_state.h"
#include "noise/secret_key.h"

namespace veltraxon::noise {

// The chaining key, the handshake hash and the handshake's cipher state (the
// SymmetricState of the Noise framework).
class SymmetricState {
 public:
  // h = the name padded with zeros when it fits in 32 bytes, else Hash(name);
  // ck = h; no cipher key.
  void Initialize(std::string_view protocol_name);
  void MixKey(ByteView input_key_material);
  void MixHash(ByteView data);
  // Encrypts (or copies, before the first MixKey) with h as associated data,
  // appends the result to `out` and mixes it into h.
  void EncryptAndHash(ByteView plaintext, Bytes& out);
  // Decrypts with h as associated data, then mixes the ciphertext into h; on a
  // failed decryption h is left as it was.
  Bytes DecryptAndHash(ByteView ciphertext);
  // The two transport cipher states: c1 (initiator to responder), c2.
  std::pair<CipherState, CipherState> Split() const;

  const Digest& handshake_hash() const noexcept { return hash_; }
  bool HasKey() const noexcept { return cipher_.HasKey(); }

 private:
  SecretKey chaining_key_;
  Digest hash_{};
  CipherState cipher_;
};

}  // namespace veltraxon::noise
