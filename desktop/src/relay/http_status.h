#pragma once

#include <string>

namespace veltraxon_desktop_lib::strelix {

// An HTTP status as people read it: the number, a blank and the standard reason phrase
// ("404 Not Found"), or "<unknown status code>" for a code without one.
std::string http_status_text(unsigned code);

}  // namespace veltraxon_desktop_lib::strelix
