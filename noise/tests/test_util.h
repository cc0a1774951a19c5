/*
 * Turns hex text into bytes or a public key and back for the noise tests, and turns a thrown core
 * error into a value that tests can compare.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "noise/error.h"
#include "noise/secret_key.h"
#include "support/hex.h"

namespace veltraxon::noise::test {

inline Bytes FromHex(const std::string& text) { return test_support::from_hex(text); }

template <typename Range>
std::string ToHex(const Range& bytes) {
  return test_support::to_hex(std::span<const std::uint8_t>(std::data(bytes), std::size(bytes)));
}

inline PublicKey PublicFromHex(const std::string& text) {
  const Bytes bytes = FromHex(text);
  PublicKey key{};
  // The array's size is fixed, so a longer input would overrun it in the copy and a shorter one
  // would leave zeros at the end.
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
