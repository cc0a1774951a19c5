/*
 * Turns 32-byte X25519 keys into base64 text and back, and keeps the private key in a file. Both
 * key types go through EncodeKey and DecodeKey, so they share one text form. A save encodes the
 * key, adds a line feed and replaces the file as a whole; a load reads, trims and decodes it, with
 * the text held in a WipedString on both paths.
 */
#include <strelix/crypto.h>

#include <sodium.h>

#include <string>

#include <strelix/error.h>

#include "noise/primitives.h"
#include "relaycommon/private_file.h"
#include "strelix/private_file.h"

namespace strelix {

namespace relaycommon = veltraxon::relaycommon;
namespace {

using Key = std::array<std::uint8_t, 32>;

constexpr std::size_t kBase64KeyLength = 44;  // 32 bytes, padded
const char* const kBadKeyText = "key must be 32 bytes of base64";

// Wipes a string that held key text once it goes out of scope.
class WipedString {
 public:
  WipedString() = default;
  ~WipedString() { sodium_memzero(text_.data(), text_.size()); }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
};

void AppendKeyText(const Key& key, std::string& out) {
  veltraxon::noise::EnsureSodium();
  // The macro counts the terminating NUL, so the buffer has 45 bytes: 32 key bytes give 43
  // characters and one '=', then the NUL, which the append below leaves out.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  out.append(text, kBase64KeyLength);
  sodium_memzero(text, sizeof text);
}

std::string EncodeKey(const Key& key) {
  std::string out;
  AppendKeyText(key, out);
  return out;
}

// Only the canonical text: 44 characters of the standard alphabet with its
// padding, no blanks, and the unused low bits of the last character zero
// (libsodium checks the bits and the padding).
Key DecodeKey(std::string_view text) {
  veltraxon::noise::EnsureSodium();
  if (text.size() != kBase64KeyLength) throw Error(ErrorCode::kCrypto, kBadKeyText);
  Key key{};
  std::size_t length = 0;
  // With no ignore set and no end pointer, a blank or leftover character makes the call fail. The
  // length check catches text that decodes without error but is short: 42 characters and "==" also
  // make 44, yet give 31 bytes.
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != key.size()) {
    // A failed decode may already have written part of a private key.
    sodium_memzero(key.data(), key.size());
    throw Error(ErrorCode::kCrypto, kBadKeyText);
  }
  return key;
}

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For 44 characters and a line feed, first is 0 and last is 43, so the view has 44 characters.
  // Text of blanks alone has already returned empty, which DecodeKey refuses by its length.
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

PublicKey PublicKey::FromBase64(std::string_view text) { return PublicKey{DecodeKey(text)}; }

std::string PublicKey::ToBase64() const { return EncodeKey(bytes); }

PrivateKey::~PrivateKey() { sodium_memzero(bytes.data(), bytes.size()); }

PrivateKey PrivateKey::Generate() {
  const veltraxon::noise::KeyPair pair = veltraxon::noise::GenerateKeypair();
  PrivateKey key;
  std::copy(pair.private_key.view().begin(), pair.private_key.view().end(), key.bytes.begin());
  return key;
}

PrivateKey PrivateKey::FromBase64(std::string_view text) {
  PrivateKey key;
  // Kept in a named variable so that it can be wiped; assigning the result directly would leave
  // the key in a temporary.
  Key decoded = DecodeKey(text);
  key.bytes = decoded;
  sodium_memzero(decoded.data(), decoded.size());
  return key;
}

std::string PrivateKey::ToBase64() const { return EncodeKey(bytes); }

PublicKey PrivateKey::GetPublicKey() const {
  veltraxon::noise::EnsureSodium();
  PublicKey key;
  // Cannot fail for X25519 base-point multiplication in libsodium's builds here.
  crypto_scalarmult_base(key.bytes.data(), bytes.data());
  return key;
}

void PrivateKey::SaveToFile(const std::filesystem::path& path) const {
  PrepareParentDirectory(path);
  WipedString text;
  text.get().reserve(kBase64KeyLength + 1);  // no reallocation leaves a copy behind
  AppendKeyText(bytes, text.get());
  text.get() += '\n';
  using relaycommon::ReplaceFailure;
  const auto failure = relaycommon::ReplaceFile(path, text.get(), relaycommon::FileReaders::kOwner);
  // An unflushed folder leaves a complete key file: saved all the same.
  if (failure && failure->step != ReplaceFailure::Step::kSyncFolder) {
    throw Error(ErrorCode::kIo, "failed to write key file: " + path.string());
  }
}

PrivateKey PrivateKey::LoadFromFile(const std::filesystem::path& path) {
  WipedString text;
  if (relaycommon::ReadWholeFile(path, text.get())) {
    throw Error(ErrorCode::kIo, "failed to open key file: " + path.string());
  }
  return FromBase64(TrimBlanks(text.get()));
}

PrivateKey PrivateKey::LoadOrGenerate(const std::filesystem::path& path) {
  if (std::filesystem::exists(std::filesystem::status(path))) return LoadFromFile(path);
  // Saved before it is returned: if the save throws, the caller gets no key that a later start
  // could not load again.
  const PrivateKey key = Generate();
  key.SaveToFile(path);
  return key;
}

}  // namespace strelix
