#pragma once

#include <string_view>

namespace veltraxon_desktop_lib::strelix::utf8 {

bool is_valid(std::string_view bytes);

// `text` (valid UTF-8) without the Unicode white space at either end.
std::string_view trim_whitespace(std::string_view text);

}  // namespace veltraxon_desktop_lib::strelix::utf8
