/*
 * Checks and escapes text one UTF-8 sequence at a time. Both public functions walk the input with
 * decode_utf8, whose zero length marks a bad byte: is_valid_utf8 stops there, while log_text
 * escapes that byte and goes on with the next.
 */
#include "log_text.h"

#include <algorithm>
#include <array>

namespace veltraxon::gateway {

namespace {

constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Length of the valid UTF-8 sequence starting text[0], and its code point; 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut
// short).
std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1f;
    minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0f;
    minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: for C3 A9 the lead gives 3, and 3 * 64 + 0x29 is 0xE9.
    value = (value << 6) | (byte & 0x3f);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must
  // reach.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  code_point = value;
  return length;
}

// Characters that move the cursor, end a line or reorder the text around them on display.
bool is_format_hazard(char32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x2028 ||
         code_point == 0x2029 || (code_point >= 0x202a && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

// Writes exactly four hex digits, enough because is_format_hazard accepts nothing above U+2069; a
// higher range added there would be cut short here.
void append_code_point_escape(std::string& out, char32_t code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(code_point >> shift) & 0x0f];
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = decode_utf8(text.substr(at), code_point);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string log_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = decode_utf8(text.substr(at), code_point);
    // An invalid byte is consumed alone, so a valid character right after it is still recognised.
    const std::size_t taken = length == 0 ? 1 : length;
    // The limit counts input, not output, where one byte can grow to four characters. With a limit
    // of 2, "a" followed by a two-byte character stops after the "a", since 1 + 2 exceeds 2.
    if (at + taken > max_bytes) {
      break;
    }
    if (length == 0) {
      append_byte_escape(out, static_cast<unsigned char>(text[at]));
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point == '\r') {
      out += "\\r";
    } else if (code_point == '\t') {
      out += "\\t";
    } else if (code_point == '\\') {
      // Doubled so that a backslash and an "n" in the input cannot be mistaken for an escaped
      // newline.
      out += "\\\\";
    } else if (code_point < 0x20 || code_point == 0x7f) {
      append_byte_escape(out, static_cast<unsigned char>(code_point));
    } else if (is_format_hazard(code_point)) {
      append_code_point_escape(out, code_point);
    } else {
      out.append(text.substr(at, length));
    }
    at += taken;
  }
  if (at < text.size()) {
    out += "...";
  }
  return out;
}

}  // namespace veltraxon::gateway
