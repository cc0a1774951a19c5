#pragma once

#include <string_view>

namespace veltraxon::gateway {

// True when a browser Origin names a page served from this machine: host "localhost", an address
// in 127.0.0.0/8, or [::1], with any scheme and port. Anything else, "null" (a sandboxed or file
// page) and malformed values included, is another site: a web page the user happens to have open
// must not get to command wards through the local websocket.
bool is_local_origin(std::string_view origin);

}  // namespace veltraxon::gateway
