#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltraxon::gateway {

// Outside text (ids, URLs, request bodies) made safe for one log line: control characters and
// backslashes are escaped, so no input can start a forged line, and the text is cut at max_bytes
// (a cut is marked with "...").
std::string log_text(std::string_view text, std::size_t max_bytes = 256);

}  // namespace veltraxon::gateway
