#pragma once

#include <cstdint>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// The number under which the warnings of one remote address are counted (ClientWarningBudgets), so
// that every connection from that address draws on the same allowance: an IPv4 address (also
// written as IPv4-mapped IPv6) is its 32-bit value, any other address a 64-bit hash of its bytes
// with the top bit set, so that the two kinds never meet.
std::uint64_t address_warning_key(const boost::asio::ip::address& address);

}  // namespace veltraxon::gateway
