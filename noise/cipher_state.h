#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "noise/secret_key.h"

namespace veltraxon::noise {

// A cipher key and its nonce counter (the CipherState of the Noise framework).
class CipherState {
 public:
  // The last nonce value; Noise reserves it, so a state that reached it is spent.
  static constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

  void InitializeKey(const SecretKey& key);
  bool HasKey() const noexcept { return key_.has_value(); }
  void SetNonce(std::uint64_t nonce) noexcept { nonce_ = nonce; }
  std::uint64_t nonce() const noexcept { return nonce_; }

  // Without a key both return the text unchanged. With a key they use the
  // current nonce and then count it up; a failed decryption (Error kDecryptFailed)
  // leaves the nonce as it was, so the next genuine message still decrypts.
  // Error kNonceExhausted once the nonce has reached kReservedNonce.
  Bytes EncryptWithAd(ByteView ad, ByteView plaintext);
  Bytes DecryptWithAd(ByteView ad, ByteView ciphertext);

  // Size of the text EncryptWithAd / DecryptWithAd produce for an input of n bytes.
  std::size_t EncryptedSize(std::size_t n) const noexcept { return HasKey() ? n + kTagSize : n; }

  // Into a caller buffer of exactly the produced size.
  void EncryptWithAd(ByteView ad, ByteView plaintext, std::span<std::uint8_t> out);
  void DecryptWithAd(ByteView ad, ByteView ciphertext, std::span<std::uint8_t> out);

 private:
  void CheckNonce() const;

  std::optional<SecretKey> key_;
  std::uint64_t nonce_ = 0;
};

}  // namespace veltraxon::noise
