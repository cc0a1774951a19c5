/*
 * Turns key bytes into key objects and back, and keeps the device key in a file. Loading reads the
 * text, trims it and decodes it through from_base64, which alone decides what counts as a private
 * key; saving encodes the secret and replaces the file. Temporary buffers that held key material
 * are wiped on success and failure alike.
 */
#include "relay/crypto.h"

#include <sys/stat.h>

#include <cerrno>
#include <variant>
#include <vector>

#include "noise/primitives.h"
#include "platform/text_file.h"
#include "platform/utf8.h"
#include "relay/base64.h"

namespace veltraxon_desktop_lib::strelix::crypto {
namespace {

// Wipes a string that held key text when it goes out of scope.
class WipedText {
 public:
  WipedText() = default;
  // Wipes size() bytes, so the string must not be shortened while it holds key text: the cut-off
  // tail would stay in memory.
  ~WipedText() { veltraxon::noise::Wipe({reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()}); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
};

}  // namespace

Result<PublicKey, errors::Error> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // Must come before the copy, which would run past the 32-byte array on longer input.
  if (bytes.size() != kSize) return errors::Error::crypto("public key must be 32 bytes");
  std::array<std::uint8_t, kSize> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return PublicKey(key);
}

std::string PublicKey::to_base64() const { return base64::encode(bytes_.data(), bytes_.size()); }

PrivateKey PrivateKey::generate() { return PrivateKey(veltraxon::noise::GenerateKeypair().private_key); }

Result<PrivateKey, errors::Error> PrivateKey::load_or_generate(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return load_from_file(path);
  // Only ENOENT leads to a new key. With EACCES, for example, a key may exist, and a fresh one
  // would not match what a peer has pinned.
  if (errno != ENOENT) return errors::Error(std::error_code(errno, std::system_category()));
  PrivateKey key = generate();
  // A key that could not be saved is not handed out, since the next start would generate a
  // different one.
  if (errors::MaybeError failed = key.save_to_file(path)) return std::move(*failed);
  return key;
}

Result<PrivateKey, errors::Error> PrivateKey::load_from_file(const std::filesystem::path& path) {
  WipedText text;
  if (const std::error_code error = platform::read_utf8_file(path, text.get())) return errors::Error(error);
  return from_base64(platform::trim_utf8_whitespace(text.get()));
}

Result<PrivateKey, errors::Error> PrivateKey::from_base64(std::string_view text) {
  auto decoded = base64::decode(text);
  if (auto* message = std::get_if<std::string>(&decoded)) return errors::Error::crypto(std::move(*message));
  std::vector<std::uint8_t>& bytes = std::get<std::vector<std::uint8_t>>(decoded);
  // Base64 length cannot settle this: 31, 32 and 33 bytes all encode to 44 characters. The result
  // is noted, the key built and the buffer wiped before any return, so bytes of a wrong length are
  // wiped too.
  const bool right_size = bytes.size() == veltraxon::noise::kKeySize;
  std::optional<PrivateKey> key;
  if (right_size) key.emplace(PrivateKey(veltraxon::noise::SecretKey(bytes)));
  veltraxon::noise::Wipe(bytes);
  if (!key) return errors::Error::crypto("private key must be 32 bytes");
  return std::move(*key);
}

errors::MaybeError PrivateKey::save_to_file(const std::filesystem::path& path) const {
  // A bare file name has no directory to create; one that already exists is no error.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return errors::Error(error);
  }
  WipedText text;
  // 32 bytes encode to 44 characters, 45 with the line feed, so 64 is enough.
  text.get().reserve(64);  // no reallocation leaves a copy behind
  base64::append_encoded(text.get(), secret_.data(), secret_.size());
  text.get() += '\n';
  // 0600 from the first byte, and whole or not there at all.
  if (const std::error_code error = platform::replace_private_file(path, text.get())) return errors::Error(error);
  return std::nullopt;
}

// Derived from the secret on each call; nothing is cached.
PublicKey PrivateKey::public_key() const {
  return PublicKey(veltraxon::noise::PublicKeyFromPrivate(secret_));
}

}  // namespace veltraxon_desktop_lib::strelix::crypto
