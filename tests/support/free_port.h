#pragma once

#include <cstdint>

namespace veltraxon::test_support {

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

}  // namespace veltraxon::test_support
