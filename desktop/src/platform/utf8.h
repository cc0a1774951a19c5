#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltraxon_desktop_lib::platform {

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (UTF-8) cut after `limit` characters, never inside a character, with an ellipsis ("…")
// in place of the rest; shorter text unchanged. For a server's texts shown to the user.
std::string shorten_utf8(std::string_view text, std::size_t limit);

// `text` (valid UTF-8) without the Unicode white space at either end.
std::string_view trim_utf8_whitespace(std::string_view text);

}  // namespace veltraxon_desktop_lib::platform
