/*
 * Checks, repairs, trims and shortens UTF-8 held as plain bytes. Validation, repair and decoding
 * rest on sequence_length: the sign of its result tells valid from invalid, and its size tells how
 * far to advance. Trimming decodes code points at both ends, whereas shorten_utf8 does not
 * validate and simply counts bytes that are not continuation bytes.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <optional>

namespace veltraxon_desktop_lib::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the length of the maximal prefix of a valid
// sequence (at least 1) negated when it is invalid there.
int sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need = 0;
  // These bounds apply to the second byte only. Narrowing them rejects overlong forms after E0 and
  // F0, surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // A stray continuation byte, C0 or C1 (which could only begin overlong forms), or F5 and
    // above.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // The k bytes before this one were good: E2 82 at the end of the text gives -2, while E2 41
    // gives -1, so that 41 is read again on its own.
    if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
    const unsigned char b = byte(i + static_cast<std::size_t>(k));
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) return -k;
  }
  return need + 1;
}

struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};

// The code point that starts at `pos`, or nothing for an invalid sequence.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t pos) {
  const int n = sequence_length(bytes, pos);
  if (n < 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(n);
  // Indexed by sequence length, each mask strips the lead byte's marker bits. E2 82 AC: E2 & 0F is
  // 2, then 82 makes it 0x82, and AC makes it 0x20AC.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t cp = static_cast<unsigned char>(bytes[pos]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + i]) & 0x3F);
  return Decoded{cp, length};
}

// The code points with Unicode's White_Space property; zero-width ones such as U+200B are not
// among them and survive trimming.
bool is_whitespace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      // At least one byte is skipped, so the loop ends, and each invalid prefix yields one
      // replacement: E2 82 41 becomes the replacement and "A".
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_utf8_whitespace(std::string_view text) {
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
    // The length check stops at stray bytes: in "a", 20, 80 the step back lands on the space,
    // whose one byte does not reach `end`, so nothing is cut.
    if (!decoded || start + decoded->length != end || !is_whitespace(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string shorten_utf8(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Cuts only when a character beyond the limit begins: with limit 3, "abc" stays whole and
    // "abcd" becomes "abc" plus the ellipsis, which is not counted.
    if (characters++ == limit) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

}  // namespace veltraxon_desktop_lib::platform
