#pragma once

#include <string>
#include <string_view>

namespace veltraxon_desktop_lib::platform {

// Outside text (a path, a server's reply) made safe for one line on standard error: backslashes
// and control characters are written as escapes, so no text can start a line of its own.
std::string log_text(std::string_view text);

}  // namespace veltraxon_desktop_lib::platform
