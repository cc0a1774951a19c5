/*
 * Adapts the core symmetric state: encryption and decryption run through Translated, and both
 * ciphers from Split are wrapped as CipherState, moved rather than copied.
 */
#include "strelix/symmetric_state.h"

namespace strelix::noise {

Bytes SymmetricState::EncryptAndHash(ByteView plaintext) {
  return Translated([&] {
    Bytes out;
    state_.EncryptAndHash(plaintext, out);
    return out;
  });
}

Bytes SymmetricState::DecryptAndHash(ByteView ciphertext) {
  return Translated([&] { return state_.DecryptAndHash(ciphertext); });
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  auto [c1, c2] = state_.Split();
  return {CipherState(std::move(c1)), CipherState(std::move(c2))};
}

}  // namespace strelix::noise
