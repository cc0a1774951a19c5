/*
 * Forwards the Noise primitives to the shared core and turns the core's error codes into this
 * library's exceptions. Calls wrapped in Translated pass a caught core error to ThrowTranslated,
 * which picks the exception type and text.
 */
#include "strelix/primitives.h"

#include "noise/primitives.h"

namespace strelix::noise {

namespace core = veltraxon::noise;

NotReadyError::NotReadyError() : std::runtime_error("strelix: peer session is not ready") {}

DecryptError::DecryptError() : std::runtime_error("strelix: AEAD decryption failed") {}

// A failed decryption and a session that is not ready get types of their own, so callers can catch
// them separately. Calls made in the wrong order become logic_error, the other failures
// runtime_error.
void ThrowTranslated(const core::Error& error, Operation operation) {
  switch (error.code()) {
    case core::Errc::kDecryptFailed:
      throw DecryptError();
    case core::Errc::kNotReady:
      throw NotReadyError();
    case core::Errc::kDhFailed:
      throw std::runtime_error("strelix: crypto_scalarmult (DH) failed");
    case core::Errc::kBaseMultFailed:
      throw std::runtime_error("strelix: crypto_scalarmult_base failed");
    case core::Errc::kMessageTooShort:
      throw std::runtime_error("strelix: handshake message too short");
    case core::Errc::kNonceExhausted:
      throw std::runtime_error("strelix: cipher nonce exhausted");
    case core::Errc::kPatternComplete:
      // Every operation but kReadMessage gets the WriteMessage text, the default kOther included.
      throw std::logic_error(operation == Operation::kReadMessage
                                 ? "strelix: ReadMessage called after XX pattern completed"
                                 : "strelix: WriteMessage called after XX pattern completed");
    case core::Errc::kOutOfOrder:
      throw std::logic_error("strelix: handshake message out of order");
  }
  // Covers a code the switch does not list, and keeps this [[noreturn]] function from returning,
  // which would be undefined behaviour.
  throw std::runtime_error(error.what());
}

KeyPair GenerateKeypair() { return core::GenerateKeypair(); }

Key PublicKeyFromPrivate(const SecretKey& private_key) {
  // Capturing by reference is enough, since Translated runs the lambda before it returns.
  return Translated([&] { return core::PublicKeyFromPrivate(private_key); });
}

SecretKey Dh(const SecretKey& private_key, const Key& public_key) {
  return Translated([&] { return core::Dh(private_key, public_key); });
}

Key Hash(ByteView data) { return core::Hash({data}); }

std::pair<SecretKey, SecretKey> Hkdf2(const SecretKey& chaining_key, ByteView input_key_material) {
  return core::Hkdf2(chaining_key, input_key_material);
}

Bytes AeadEncrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext) {
  return core::AeadEncrypt(key, nonce, ad, plaintext);
}

Bytes AeadDecrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext) {
  return Translated([&] { return core::AeadDecrypt(key, nonce, ad, ciphertext); });
}

}  // namespace strelix::noise
