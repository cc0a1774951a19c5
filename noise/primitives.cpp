/*
 * Wraps libsodium and BLAKE2s as the primitives that the Noise states are built from: X25519 keys
 * and shared secrets, hashing, HMAC, key derivation and ChaCha20-Poly1305. Functions that call
 * libsodium first go through EnsureSodium. Failures of the cryptography throw Error, while a
 * buffer of the wrong size throws std::invalid_argument. Intermediate key material sits in types
 * that wipe themselves.
 */
#include "noise/primitives.h"

#include <blake2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "noise/error.h"

namespace veltraxon::noise {
namespace {

using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES>;

// Noise lays out the 12-byte nonce as four zero bytes and then the counter in little-endian order:
// for 0x0102, byte 4 is 0x02, byte 5 is 0x01 and the rest are zero.
Nonce MakeNonce(std::uint64_t counter) {
  Nonce nonce{};
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  return nonce;
}

// Wipes a hash state on scope exit: it holds the HMAC key block.
class Blake2sState {
 public:
  Blake2sState() { blake2s_init(&state_, kHashSize); }
  ~Blake2sState() { sodium_memzero(&state_, sizeof state_); }
  Blake2sState(const Blake2sState&) = delete;
  Blake2sState& operator=(const Blake2sState&) = delete;

  void Update(ByteView data) {
    // An empty view may hold a null pointer, so it is not passed on to the C function.
    if (!data.empty()) blake2s_update(&state_, data.data(), data.size());
  }
  void Final(std::span<std::uint8_t, kHashSize> out) { blake2s_final(&state_, out.data(), out.size()); }

 private:
  blake2s_state state_{};
};

// A zero-filled buffer for key material that is wiped on every way out of its scope, exceptions
// included. It can't be copied, so no second copy escapes the wipe.
template <std::size_t N>
class WipedArray {
 public:
  WipedArray() : bytes_{} {}
  ~WipedArray() { Wipe(bytes_); }
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  std::array<std::uint8_t, N>& get() { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace

void EnsureSodium() {
  // A static local is initialised once even when several threads arrive together. sodium_init
  // returns 1 if the library was already set up, so only a negative result counts as failure.
  static const bool initialised = sodium_init() >= 0;
  if (!initialised) throw std::runtime_error("libsodium failed to initialise");
}

KeyPair GenerateKeypair() {
  EnsureSodium();
  KeyPair pair;
  crypto_box_keypair(pair.public_key.data(), pair.private_key.data());
  return pair;
}

PublicKey PublicKeyFromPrivate(const SecretKey& private_key) {
  EnsureSodium();
  PublicKey public_key{};
  if (crypto_scalarmult_base(public_key.data(), private_key.data()) != 0) {
    throw Error(Errc::kBaseMultFailed);
  }
  return public_key;
}

KeyPair KeypairFromPrivate(const SecretKey& private_key) {
  // Derives the public half from the private one, so the two always belong together.
  return KeyPair{private_key, PublicKeyFromPrivate(private_key)};
}

SecretKey Dh(const SecretKey& private_key, const PublicKey& public_key) {
  EnsureSodium();
  SecretKey shared;
  // libsodium refuses (returns -1) when the result is all zero bytes.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    throw Error(Errc::kDhFailed);
  }
  return shared;
}

// Hashes the parts as one continuous stream with no lengths between them: "ab" and "c" give the
// same digest as "a" and "bc".
Digest Hash(std::initializer_list<ByteView> parts) {
  Blake2sState state;
  for (const ByteView part : parts) state.Update(part);
  Digest digest{};
  state.Final(digest);
  return digest;
}

// HMAC built by hand over plain BLAKE2s, as Noise specifies, and not the keyed mode that BLAKE2s
// has of its own.
void HmacBlake2s(ByteView key, std::initializer_list<ByteView> data,
                 std::span<std::uint8_t, kHashSize> out) {
  WipedArray<kHmacBlockSize> block;
  // HMAC needs a key of exactly one block: a longer one is replaced by its hash, a shorter one is
  // filled up with the zeros already in block.
  if (key.size() > kHmacBlockSize) {
    Digest hashed = Hash({key});
    std::copy(hashed.begin(), hashed.end(), block.get().begin());
    Wipe(hashed);
  } else {
    std::copy(key.begin(), key.end(), block.get().begin());
  }

  WipedArray<kHmacBlockSize> pad;
  WipedArray<kHashSize> inner_digest;
  {
    // The inner hash covers the key block XORed with 0x36, then the data. The outer hash covers
    // the key block XORed with 0x5c, then the inner digest.
    std::transform(block.get().begin(), block.get().end(), pad.get().begin(),
                   [](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0x36); });
    Blake2sState inner;
    inner.Update(pad.get());
    for (const ByteView part : data) inner.Update(part);
    inner.Final(inner_digest.get());
  }
  // Starts again from block, since pad now holds the inner mask; the same buffer can be reused
  // because the inner hash is finished.
  std::transform(block.get().begin(), block.get().end(), pad.get().begin(),
                 [](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0x5c); });
  Blake2sState outer;
  outer.Update(pad.get());
  outer.Update(inner_digest.get());
  outer.Final(out);
}

Digest HmacBlake2s(ByteView key, std::initializer_list<ByteView> data) {
  Digest digest{};
  HmacBlake2s(key, data, digest);
  return digest;
}

// Noise's HKDF with two outputs: the chaining key and the input give temp_key, and temp_key gives
// both outputs.
std::pair<SecretKey, SecretKey> Hkdf2(const SecretKey& chaining_key, ByteView input_key_material) {
  SecretKey temp_key;
  HmacBlake2s(chaining_key.view(), {input_key_material}, temp_key.writable());
  std::pair<SecretKey, SecretKey> outputs;
  static constexpr std::uint8_t kOne[] = {0x01};
  static constexpr std::uint8_t kTwo[] = {0x02};
  HmacBlake2s(temp_key.view(), {kOne}, outputs.first.writable());
  // The second output also covers the first, followed by the byte 2, so this call has to come
  // after the one above.
  HmacBlake2s(temp_key.view(), {outputs.first.view(), kTwo}, outputs.second.writable());
  return outputs;
}

void AeadEncrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext,
                 std::span<std::uint8_t> out) {
  // The C function is given no buffer size and writes the text plus a 16-byte tag, so the size has
  // to be right before the call.
  if (out.size() != plaintext.size() + kTagSize) {
    throw std::invalid_argument("AEAD output buffer has the wrong size");
  }
  EnsureSodium();
  const Nonce npub = MakeNonce(nonce);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, npub.data(), key.data());
}

Bytes AeadEncrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  AeadEncrypt(key, nonce, ad, plaintext, out);
  return out;
}

void AeadDecrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext,
                 std::span<std::uint8_t> out) {
  // Comes before the size check because ciphertext.size() - kTagSize would wrap for a text shorter
  // than a tag.
  if (ciphertext.size() < kTagSize) throw Error(Errc::kDecryptFailed);
  if (out.size() != ciphertext.size() - kTagSize) {
    throw std::invalid_argument("AEAD output buffer has the wrong size");
  }
  EnsureSodium();
  const Nonce npub = MakeNonce(nonce);
  unsigned long long written = 0;
  // Returns nonzero when the tag doesn't match the key, nonce, associated data and text; out must
  // not be used after the throw.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), npub.data(),
                                                key.data()) != 0) {
    throw Error(Errc::kDecryptFailed);
  }
}

Bytes AeadDecrypt(const SecretKey& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext) {
  // Repeated here because the buffer is sized before the overload that makes the same check is
  // called.
  if (ciphertext.size() < kTagSize) throw Error(Errc::kDecryptFailed);
  Bytes out(ciphertext.size() - kTagSize);
  AeadDecrypt(key, nonce, ad, ciphertext, out);
  return out;
}

}  // namespace veltraxon::noise
