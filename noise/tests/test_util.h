#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "noise/error.h"
#include "noise/secret_key.h"

namespace veltraxon::noise::test {

inline Bytes FromHex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd-length hex string");
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <typename Range>
std::string ToHex(const Range& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

inline PublicKey PublicFromHex(const std::string& text) {
  const Bytes bytes = FromHex(text);
  PublicKey key{};
  if (bytes.size() != key.size()) throw std::invalid_argument("public key must be 32 bytes");
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The code of the core error that `call` raises, or nothing when it raises none.
inline std::optional<Errc> ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.code();
  }
  return std::nullopt;
}

}  // namespace veltraxon::noise::test
