/*
 * Builds and wipes 32-byte secrets: the constructor refuses any other length before copying, and
 * the destructor has Wipe zero the whole array through libsodium, skipping empty spans.
 */
#include "noise/secret_key.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace veltraxon::noise {

SecretKey::SecretKey() noexcept : bytes_{} {}

SecretKey::SecretKey(ByteView bytes) : bytes_{} {
  if (bytes.size() != kKeySize) {
    throw std::invalid_argument("secret key must be 32 bytes");
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { Wipe(bytes_); }

void Wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace veltraxon::noise
