#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "noise/error.h"
#include "noise/secret_key.h"

// The relay SDK's view of the Noise primitives: the shared Noise core under this
// library's names, with its error texts.
namespace strelix::noise {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using SecretKey = veltraxon::noise::SecretKey;  // wiped when dropped
using KeyPair = veltraxon::noise::KeyPair;      // private key, then public key

class NotReadyError : public std::runtime_error {
 public:
  NotReadyError();
};

class DecryptError : public std::runtime_error {
 public:
  DecryptError();
};

KeyPair GenerateKeypair();
Key PublicKeyFromPrivate(const SecretKey& private_key);
SecretKey Dh(const SecretKey& private_key, const Key& public_key);
Key Hash(ByteView data);
std::pair<SecretKey, SecretKey> Hkdf2(const SecretKey& chaining_key, ByteView input_key_material);
Bytes AeadEncrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext);
Bytes AeadDecrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext);

// Which call failed, where the texts differ by call.
enum class Operation { kOther, kWriteMessage, kReadMessage };

// Throws this library's exception for an error of the Noise core.
[[noreturn]] void ThrowTranslated(const veltraxon::noise::Error& error, Operation operation = Operation::kOther);

// Runs `call`, translating errors of the Noise core.
template <typename Call>
decltype(auto) Translated(Call&& call, Operation operation = Operation::kOther) {
  try {
    return call();
  } catch (const veltraxon::noise::Error& error) {
    ThrowTranslated(error, operation);
  }
}

}  // namespace strelix::noise
