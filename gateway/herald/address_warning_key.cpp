/*
 * Turns an address into a 64-bit key, by value for IPv4 and by hash otherwise.
 */
#include "address_warning_key.h"

namespace veltraxon::gateway {

std::uint64_t address_warning_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    return address.to_v4().to_uint();
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint();
  }
  // FNV-1a over the 16 bytes.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const auto byte : v6.to_bytes()) {
    hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  // IPv4 keys stay below 2^32, so bit 63 rules out a match.
  return hash | (1ULL << 63);
}

}  // namespace veltraxon::gateway
