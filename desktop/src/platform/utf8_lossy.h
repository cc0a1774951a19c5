#pragma once

#include <string>
#include <string_view>

namespace veltraxon_desktop_lib::platform {

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veltraxon_desktop_lib::platform
