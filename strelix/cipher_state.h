#pragma once

#include <cstdint>

#include "noise/cipher_state.h"
#include "strelix/primitives.h"

namespace strelix::noise {

// A cipher key and its nonce; see the Noise core's CipherState.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(veltraxon::noise::CipherState state) : state_(std::move(state)) {}

  void InitializeKey(const SecretKey& key) { state_.InitializeKey(key); }
  bool HasKey() const noexcept { return state_.HasKey(); }
  std::uint64_t nonce() const noexcept { return state_.nonce(); }
  // Without a key the text passes unchanged. DecryptWithAd throws DecryptError
  // and leaves the nonce as it was.
  Bytes EncryptWithAd(ByteView ad, ByteView plaintext);
  Bytes DecryptWithAd(ByteView ad, ByteView ciphertext);

 private:
  veltraxon::noise::CipherState state_;
};

}  // namespace strelix::noise
