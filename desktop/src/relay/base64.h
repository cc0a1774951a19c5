#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), as the relay protocol and the
// key files write keys.
namespace veltraxon_desktop_lib::strelix::base64 {

std::string encode(const std::uint8_t* data, std::size_t size);
// The same, appended to `out` (no temporary copy, for secrets).
void append_encoded(std::string& out, const std::uint8_t* data, std::size_t size);

// Strict decoding: only the alphabet and "=", no whitespace, canonical padding (the length a
// multiple of 4) and zero bits after the last data bits. A failure is the decoder's message:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
std::variant<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace veltraxon_desktop_lib::strelix::base64
