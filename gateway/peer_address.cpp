/*
 * Reduces peer addresses to one comparable form, first by undoing the IPv4 mapping and then, for
 * hosts, by dropping the interface half of an IPv6 address.
 */
#include "peer_address.h"

#include <algorithm>

namespace veltraxon::gateway {

boost::asio::ip::address unmapped_address(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

boost::asio::ip::address host_of(const boost::asio::ip::address& address) {
  const auto plain = unmapped_address(address);
  if (plain.is_v4()) {
    return plain;
  }
  auto bytes = plain.to_v6().to_bytes();
  // Bytes 8 to 15 are cleared: 2001:db8::1 and 2001:db8::2 both become 2001:db8::.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace veltraxon::gateway
