#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <strelix/export.h>

namespace strelix {

// An X25519 public key. Its text form is standard base64 with padding (44
// characters); only that canonical form of exactly 32 bytes is accepted.
struct STRELIX_EXPORT PublicKey {
  std::array<std::uint8_t, 32> bytes{};

  // Throws Error kCrypto "key must be 32 bytes of base64" for any other text.
  static PublicKey FromBase64(std::string_view text);
  std::string ToBase64() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The device's X25519 private key, held as generated or decoded (the X25519
// operations clamp it). Its bytes are wiped when the value is dropped.
//
// The device key file holds the base64 text and one line feed, mode 0600, in a
// directory of mode 0700.
struct STRELIX_EXPORT PrivateKey {
  std::array<std::uint8_t, 32> bytes{};

  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // A new key from the operating system's secure random source.
  static PrivateKey Generate();
  // Throws Error kCrypto "key must be 32 bytes of base64" unless canonical.
  static PrivateKey FromBase64(std::string_view text);
  std::string ToBase64() const;
  PublicKey GetPublicKey() const;

  // Writes the key file: the parent directory is created as needed and set to
  // mode 0700; the key goes into a temporary file of mode 0600, flushed to disk,
  // which then replaces the file through a rename. Throws Error kIo "failed to
  // write key file: <path>", or the file system library's error when the
  // directory cannot be created.
  void SaveToFile(const std::filesystem::path& path) const;
  // Reads the key file; blanks (" \t\r\n") around the text are ignored. Throws
  // Error kIo "failed to open key file: <path>" or Error kCrypto.
  static PrivateKey LoadFromFile(const std::filesystem::path& path);
  // The key of the file at `path` when something exists there (whatever it is),
  // else a new key saved there. The path is used as given ("~" is not expanded).
  // A status query that fails for another reason than a missing path throws the
  // file system library's error.
  static PrivateKey LoadOrGenerate(const std::filesystem::path& path);
};

}  // namespace strelix
