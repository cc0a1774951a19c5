#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/hex.h"

namespace veltraxon::proto_test {

// "AA 01 03" (blanks ignored) to the bytes it spells.
inline std::string from_hex(std::string_view hex) {
  const auto bytes = test_support::from_hex(hex);
  return {bytes.begin(), bytes.end()};
}

// Bytes as upper-case hex pairs separated by blanks, the way the golden frames are written.
inline std::string to_hex(std::string_view bytes) {
  const std::string plain = test_support::to_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string hex;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 2 == 0) hex.push_back(' ');
    hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(plain[i]))));
  }
  return hex;
}

}  // namespace veltraxon::proto_test
