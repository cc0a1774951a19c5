/*
 * Escapes byte by byte; bytes from 0x80 up are copied as they are, so UTF-8 letters stay readable.
 */
#include "platform/log_text.h"

#include <cstdio>

namespace veltraxon_desktop_lib::platform {

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for four characters and the terminator: a newline becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace veltraxon_desktop_lib::platform
