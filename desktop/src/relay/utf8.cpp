/*
 * Checks and trims UTF-8 text by decoding it one code point at a time. Both public functions go
 * through decode_at, which gives the code point with its length in bytes, and that length is what
 * moves them on. Trimming copies nothing: its result is a view into the caller's bytes, which must
 * outlive it.
 */
#include "relay/utf8.h"

#include <cstdint>
#include <optional>

namespace veltraxon_desktop_lib::strelix::utf8 {
namespace {

struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};

// The code point that starts at `pos`, or nothing for an invalid sequence.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
  const unsigned char lead = b(0);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  // 0xC0 and 0xC1 could start only overlong forms of ASCII, so they are left out here and the
  // overlong check below needs no two-byte case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + length > bytes.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 80 89 goes 0x2, 0x80, 0x2009, a space that
    // trim_whitespace removes.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
  return Decoded{cp, length};
}

bool is_whitespace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = decode_at(bytes, pos);
    if (!decoded) return false;
    pos += decoded->length;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_at(text, begin);
    if (!decoded || !is_whitespace(decoded->code_point)) break;
    begin += decoded->length;
  }
  // From the end: step back to the start of each code point.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto decoded = decode_at(text, start);
    // The sequence must end exactly at `end`. In "a", space, 0x80 the step back stops at the
    // space, one byte long, and without this test the stray byte would be cut off with it.
    if (!decoded || start + decoded->length != end || !is_whitespace(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace veltraxon_desktop_lib::strelix::utf8
