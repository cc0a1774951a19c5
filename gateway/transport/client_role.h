#pragma once

#include <string_view>

#include "transport.h"

namespace veltraxon::gateway {

// The role a websocket client asked for in its request target: Viewer when one parameter of the
// query (the text after the first "?", split at "&") is exactly "role=viewer"; Operator otherwise.
// No percent-decoding, case-sensitive, whole parameters only.
Transport::ClientRole role_from_target(std::string_view target);

}  // namespace veltraxon::gateway
