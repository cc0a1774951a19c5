/*
 * Builds the bytes a GT06 tracker would send, for the parser and server tests. The login, location
 * and heartbeat helpers assemble their content and pass it to gt06_frame, which adds the start
 * bytes, length, serial, CRC and stop bytes.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "herald/gt06_parser.h"

namespace veltraxon::gateway::test_rig {

using Bytes = std::vector<std::uint8_t>;

// A well-formed GT06 frame around the given content.
inline Bytes gt06_frame(std::uint8_t protocol, const Bytes& content, std::uint16_t serial) {
  // The length counts protocol, content, serial and CRC: 8 content bytes give 1 + 8 + 2 + 2 = 13.
  // Content over 250 bytes would overflow this byte.
  Bytes bytes{0x78, 0x78, static_cast<std::uint8_t>(content.size() + 5), protocol};
  bytes.insert(bytes.end(), content.begin(), content.end());
  bytes.push_back(static_cast<std::uint8_t>(serial >> 8));
  bytes.push_back(static_cast<std::uint8_t>(serial & 0xFF));
  // The CRC runs from the length byte through the serial, so it skips the two start bytes and is
  // taken before anything further is appended.
  const auto crc = Gt06Parser::crc16_x25(std::span<const std::uint8_t>(bytes).subspan(2));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  bytes.push_back(0x0D);
  bytes.push_back(0x0A);
  return bytes;
}

// Login of IMEI 0 followed by the 15 digits given (BCD, high nibble first).
inline Bytes gt06_login(const std::string& imei15, std::uint16_t serial) {
  const std::string digits = "0" + imei15;
  Bytes content;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    // Two digits to a byte: '3' and '5' become 0x35.
    content.push_back(static_cast<std::uint8_t>(((digits[i] - '0') << 4) | (digits[i + 1] - '0')));
  }
  return gt06_frame(0x01, content, serial);
}

// A location of 2024-03-10 12:34:56 UTC with the given raw coordinate units and status word.
inline Bytes gt06_location(std::uint32_t latitude_units, std::uint32_t longitude_units,
                           std::uint16_t status, std::uint16_t serial, std::uint8_t satellites = 9) {
  // The satellite count shares its byte with 0x10, so it must stay below 16: 9 gives 0x19.
  Bytes content{24, 3, 10, 12, 34, 56, 0xC9, static_cast<std::uint8_t>(0x10 | satellites)};
  for (const std::uint32_t value : {latitude_units, longitude_units}) {
    // Most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
      content.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  content.push_back(0x00);  // speed
  content.push_back(static_cast<std::uint8_t>(status >> 8));
  content.push_back(static_cast<std::uint8_t>(status & 0xFF));
  return gt06_frame(0x10, content, serial);
}

inline Bytes gt06_heartbeat(std::uint16_t serial) { return gt06_frame(0x23, {0x40, 0x04, 0x04, 0x00, 0x01}, serial); }

}  // namespace veltraxon::gateway::test_rig
