#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltraxon::gateway {

// Codec of the GT06 tracker protocol: one frame at the front of a buffer, checked and decoded, and the
// acknowledgement frames. Stateless; every function is safe on any number of threads.
//
// Frame: 78 78 | L | protocol | content (L - 5 bytes) | serial (2) | CRC-16/X-25 (2) | 0D 0A,
// L + 5 bytes in all, the CRC covering the L - 1 bytes from the length byte through the serial.
class Gt06Parser {
 public:
  enum class PacketType : std::uint32_t { Login = 0, Location = 1, Heartbeat = 2, Unknown = 3 };

  struct Location {
    std::uint64_t timestamp_ms = 0;  // UTC
    double latitude_deg = 0.0;       // north positive
    double longitude_deg = 0.0;      // east positive
    bool gps_fixed = false;
    std::uint32_t satellites = 0;
  };

  struct ParsedPacket {
    PacketType type = PacketType::Login;
    std::uint16_t serial = 0;
    std::optional<std::string> imei;      // Login only
    std::optional<Location> location;     // Location only
  };

  enum class Status : std::uint32_t { Ok = 0, NeedMore = 1, Invalid = 2 };

  struct FrameResult {
    Status status = Status::NeedMore;
    std::size_t consumed = 0;  // L + 5 for Ok, 0 otherwise
    ParsedPacket packet;       // meaningful for Ok only
  };

  static constexpr std::uint8_t kStartByte = 0x78;
  static constexpr std::uint8_t kStopByte1 = 0x0D;
  static constexpr std::uint8_t kStopByte2 = 0x0A;
  static constexpr std::uint8_t kProtocolLogin = 0x01;
  static constexpr std::uint8_t kProtocolLocation = 0x10;
  static constexpr std::uint8_t kProtocolHeartbeat = 0x23;
  static constexpr std::size_t kMinFrameSize = 10;
  static constexpr std::size_t kMaxFrameSize = 260;

  // Looks at the front of the buffer only; never reads past the first frame or the buffer's end.
  static FrameResult parse_frame(std::span<const std::uint8_t> buffer);

  // Empty when the content cannot be decoded for its protocol number.
  static std::optional<ParsedPacket> parse_content(std::uint8_t protocol,
                                                   std::span<const std::uint8_t> content,
                                                   std::uint16_t serial);

  // The acknowledgement frame for a login or heartbeat; empty for the other kinds.
  static std::vector<std::uint8_t> build_ack(PacketType type, std::uint16_t serial);

  // CRC-16/X-25 (reflected 0x1021, init and final XOR 0xFFFF); 0x906E for "123456789".
  static std::uint16_t crc16_x25(std::span<const std::uint8_t> bytes);
};

}  // namespace veltraxon::gateway
