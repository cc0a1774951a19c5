/*
 * Forwards both operations to the wrapped core cipher state, running each inside Translated and
 * returning what it gives.
 */
#include "strelix/cipher_state.h"

namespace strelix::noise {

Bytes CipherState::EncryptWithAd(ByteView ad, ByteView plaintext) {
  return Translated([&] { return state_.EncryptWithAd(ad, plaintext); });
}

Bytes CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext) {
  return Translated([&] { return state_.DecryptWithAd(ad, ciphertext); });
}

}  // namespace strelix::noise
