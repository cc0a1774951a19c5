#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "noise/secret_key.h"
#include "relay/errors.h"

// The device's static X25519 key and peers' public keys, with the device key file: one line of
// standard base64 (44 characters) and a line feed, mode 0600.
namespace veltraxon_desktop_lib::strelix::crypto {

class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit PublicKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // kCrypto "public key must be 32 bytes" for any other length.
  static Result<PublicKey, errors::Error> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  // Standard base64 with padding, 44 characters.
  std::string to_base64() const;

  bool operator==(const PublicKey&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// 32 secret bytes, kept exactly as generated or read (X25519 clamps them when it uses them) and
// wiped when the value is dropped.
class PrivateKey {
 public:
  // A fresh key from the operating system's secure random source.
  static PrivateKey generate();
  // The key at `path`, or a new one saved there when nothing exists at the path. An existing path
  // is never replaced: a directory or an unreadable file ends in kIo.
  static Result<PrivateKey, errors::Error> load_or_generate(const std::filesystem::path& path);
  // The file's text, white space around it removed, through from_base64. kIo, kCrypto.
  static Result<PrivateKey, errors::Error> load_from_file(const std::filesystem::path& path);
  // Strict standard base64 of exactly 32 bytes; kCrypto with the decoder's message or
  // "private key must be 32 bytes".
  static Result<PrivateKey, errors::Error> from_base64(std::string_view text);

  // Creates the parent directories, writes the base64 line and sets mode 0600. kIo.
  errors::MaybeError save_to_file(const std::filesystem::path& path) const;

  PublicKey public_key() const;
  const veltraxon::noise::SecretKey& secret() const noexcept { return secret_; }

 private:
  explicit PrivateKey(veltraxon::noise::SecretKey secret) : secret_(std::move(secret)) {}

  veltraxon::noise::SecretKey secret_;
};

}  // namespace veltraxon_desktop_lib::strelix::crypto
