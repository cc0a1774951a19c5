#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltraxon::noise {

inline constexpr std::size_t kKeySize = 32;   // DHLEN: X25519 keys and shared secrets
inline constexpr std::size_t kHashSize = 32;  // HASHLEN: BLAKE2s-256
inline constexpr std::size_t kTagSize = 16;   // Poly1305 tag

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using PublicKey = std::array<std::uint8_t, kKeySize>;
using Digest = std::array<std::uint8_t, kHashSize>;

// 32 secret bytes (a private key, a chaining key, a cipher key). The bytes are
// wiped when the value is dropped, so no copy of a secret outlives its owner in
// freed memory. Copies are allowed; each copy wipes itself.
class SecretKey {
 public:
  SecretKey() noexcept;
  // Takes exactly kKeySize bytes; throws std::invalid_argument otherwise.
  explicit SecretKey(ByteView bytes);
  SecretKey(const SecretKey& other) noexcept = default;
  SecretKey& operator=(const SecretKey& other) noexcept = default;
  ~SecretKey();

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return kKeySize; }
  ByteView view() const noexcept { return bytes_; }
  std::span<std::uint8_t, kKeySize> writable() noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

struct KeyPair {
  SecretKey private_key;
  PublicKey public_key{};
};

// Wipes a buffer with sodium_memzero (the compiler may not drop it).
void Wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace veltraxon::noise
