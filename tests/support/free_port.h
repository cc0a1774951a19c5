#pragma once

#include <cstdint>

namespace veltraxon::test_support {

// A UDP port on 127.0.0.1 that was free a moment ago. It is taken from just below the range the
// kernel hands out for port 0, so that no socket bound to port 0 meanwhile (a simulated vehicle's,
// a resolver's, the thousands of a benchmark running beside) can take it before the test binds it.
std::uint16_t free_udp_port();

}  // namespace veltraxon::test_support
