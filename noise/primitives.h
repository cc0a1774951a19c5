#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "noise/secret_key.h"

// The cryptographic functions of Noise_XX_25519_ChaChaPoly_BLAKE2s: X25519 and
// ChaCha20-Poly1305 (IETF) from libsodium, BLAKE2s-256 from libb2.
namespace veltraxon::noise {

inline constexpr std::size_t kHmacBlockSize = 64;  // BLAKE2s block, as HMAC uses it

// Initialises libsodium once (picks the fast cipher implementations for this CPU).
void EnsureSodium();

// A fresh X25519 key pair from the operating system's secure random source.
KeyPair GenerateKeypair();

// The X25519 public key of a private key; throws Error(kBaseMultFailed) when refused.
PublicKey PublicKeyFromPrivate(const SecretKey& private_key);

// A key pair from a private key (the public half derived).
KeyPair KeypairFromPrivate(const SecretKey& private_key);

// X25519; throws Error(kDhFailed) for the all-zero result of a low-order point.
SecretKey Dh(const SecretKey& private_key, const PublicKey& public_key);

// BLAKE2s-256 of the concatenation of the parts.
Digest Hash(std::initializer_list<ByteView> parts);

// HMAC (RFC 2104) over BLAKE2s-256 with a 64-byte block, of the concatenation of
// the data parts. Not BLAKE2s keyed mode: Noise defines HMAC-HASH.
void HmacBlake2s(ByteView key, std::initializer_list<ByteView> data,
                 std::span<std::uint8_t, kHashSize> out);
Digest HmacBlake2s(ByteView key, std::initializer_list<ByteView> data);

// HKDF of the Noise framework with two outputs.
std::pair<SecretKey, SecretKey> Hkdf2(const SecretKey& chaining_key, ByteView input_key_material);

// ChaCha20-Poly1305 (IETF) with the Noise nonce: 4 zero bytes, then the counter
// as 8 bytes little-endian. `out` holds plaintext.size() + kTagSize bytes.
void AeadEncrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext,
                 std::span<std::uint8_t> out);
Bytes AeadEncrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext);

// The reverse; `out` holds ciphertext.size() - kTagSize bytes. Throws
// Error(kDecryptFailed) for a bad tag or a text shorter than a tag.
void AeadDecrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                 std::span<std::uint8_t> out);
Bytes AeadDecrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext);

}  // namespace veltraxon::noise
