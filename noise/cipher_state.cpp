/*
 * Encrypts and decrypts under one key, taking the nonce from a counter so that both ends stay in
 * step without sending it. The Bytes overloads size a buffer for the span overloads, where the
 * nonce check, the AEAD call and the count take place in that order.
 */
#include "noise/cipher_state.h"

#include <algorithm>
#include <stdexcept>

#include "noise/error.h"
#include "noise/primitives.h"

namespace veltraxon::noise {

// Starting again at nonce 0 requires a new key: the same key would meet nonces it has already
// used.
void CipherState::InitializeKey(const SecretKey& key) {
  key_ = key;
  nonce_ = 0;
}

void CipherState::CheckNonce() const {
  if (nonce_ == kReservedNonce) throw Error(Errc::kNonceExhausted);
}

void CipherState::EncryptWithAd(ByteView ad, ByteView plaintext, std::span<std::uint8_t> out) {
  if (!key_) {
    if (out.size() != plaintext.size()) throw std::invalid_argument("output buffer has the wrong size");
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    return;
  }
  CheckNonce();
  AeadEncrypt(*key_, nonce_, ad, plaintext, out);
  ++nonce_;
}

void CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext, std::span<std::uint8_t> out) {
  if (!key_) {
    if (out.size() != ciphertext.size()) throw std::invalid_argument("output buffer has the wrong size");
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    return;
  }
  CheckNonce();
  AeadDecrypt(*key_, nonce_, ad, ciphertext, out);
  ++nonce_;
}

Bytes CipherState::EncryptWithAd(ByteView ad, ByteView plaintext) {
  Bytes out(EncryptedSize(plaintext.size()));
  EncryptWithAd(ad, plaintext, out);
  return out;
}

Bytes CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext) {
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  // Guards the subtraction below, which is unsigned: 10 bytes less a 16-byte tag would wrap to a
  // huge size.
  if (ciphertext.size() < kTagSize) throw Error(Errc::kDecryptFailed);
  Bytes out(ciphertext.size() - kTagSize);
  DecryptWithAd(ad, ciphertext, out);
  return out;
}

}  // namespace veltraxon::noise
