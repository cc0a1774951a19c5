#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltraxon::gateway {

// Outside text (ids, URLs, request bodies) made safe for one log line, so that no input can start
// a forged line or rearrange what a terminal shows:
//   - C0 controls, DEL and backslashes are escaped (\n, \r, \t, \\, \xNN);
//   - C1 controls (U+0080 to U+009F), the line and paragraph separators U+2028 and U+2029, and the
//     bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) are
//     written as \uNNNN;
//   - bytes that are not part of valid UTF-8 are written as \xNN (a lone 0x9b is a C1 control to an
//     8-bit terminal).
// The text is cut at max_bytes of input, never inside a character; a cut is marked with "...".
std::string log_text(std::string_view text, std::size_t max_bytes = 256);

// True when the whole text is UTF-8 as above (and as protobuf requires of a string field): no
// stray byte, overlong form, surrogate or value above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace veltraxon::gateway
