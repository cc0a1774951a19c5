/*
 * Wraps the core symmetric state of a Noise handshake; the mixing calls go straight through, while
 * encrypting, decrypting and splitting are defined out of line.
 */
#pragma once

#include <string_view>
#include <utility>

#include "noise/symmetric_state.h"
#include "strelix/cipher_state.h"
#include "strelix/primitives.h"

namespace strelix::noise {

// Chaining key, handshake hash and handshake cipher; see the Noise core.
class SymmetricState {
 public:
  // Comes first: the mixing calls build on the values it sets.
  void Initialize(std::string_view protocol_name) { state_.Initialize(protocol_name); }
  void MixKey(ByteView input_key_material) { state_.MixKey(input_key_material); }
  void MixHash(ByteView data) { state_.MixHash(data); }
  Bytes EncryptAndHash(ByteView plaintext);
  Bytes DecryptAndHash(ByteView ciphertext);
  std::pair<CipherState, CipherState> Split() const;
  // Copy the hash to keep it beyond this object or later mixing.
  const Key& handshake_hash() const noexcept { return state_.handshake_hash(); }

 private:
  veltraxon::noise::SymmetricState state_;
};

}  // namespace strelix::noise
