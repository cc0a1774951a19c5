#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltraxon::test_support {

// Hex digit pairs to the bytes they spell; blanks between pairs are ignored ("AA 01 03" and
// "aa0103" alike). Throws std::invalid_argument for anything else, an odd digit count included.
std::vector<std::uint8_t> from_hex(std::string_view hex);

// Lower-case hex digit pairs without separators ("aa0103").
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace veltraxon::test_support
