#pragma once

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// A peer's address as the gateway counts and names it: an IPv4 address that a dual-stack listener
// sees mapped into IPv6 (::ffff:a.b.c.d) is the plain IPv4 address, so that both forms are one peer.
boost::asio::ip::address unmapped_address(const boost::asio::ip::address& address);

// The host an address stands for when places are shared out between hosts: an IPv4 address as it
// is (unmapped), an IPv6 address by its /64, all of which one machine on a network may use.
boost::asio::ip::address host_of(const boost::asio::ip::address& address);

}  // namespace veltraxon::gateway
