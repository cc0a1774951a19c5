#include "peer_address.h"

namespace veltraxon::gateway {

boost::asio::ip::address unmapped_address(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace veltraxon::gateway
