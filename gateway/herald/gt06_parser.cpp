/*
 * Decodes one tracker frame from the front of a byte buffer and builds the short replies.
 * parse_frame settles size, start bytes, length, stop bytes and checksum in that order, so that
 * each later step may index the buffer without checks of its own. Only then does parse_content
 * pick a decoder by the protocol byte. A decoder that cannot use its content returns empty, which
 * parse_frame turns into Invalid, while NeedMore asks for the same bytes again with more behind
 * them.
 */
#include "gt06_parser.h"

#include <ctime>

namespace veltraxon::gateway {
namespace {

constexpr std::size_t kLoginContentSize = 8;
constexpr std::size_t kLocationContentSize = 19;
constexpr std::uint16_t kStatusGpsFixed = 0x1000;
constexpr std::uint16_t kStatusWest = 0x0800;
constexpr std::uint16_t kStatusNorth = 0x0400;
// Coordinates travel in units of 1/30000 of a minute of arc.
constexpr double kMinutesPerDegree = 60.0;
constexpr double kUnitsPerMinute = 30000.0;

// High byte first: 0x12, 0x34 gives 0x1234. There is no bounds check, so the caller must have
// shown that at + 1 lies inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(bytes[at]) << 24) |
         (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 8) | static_cast<std::uint32_t>(bytes[at + 3]);
}

// One degree is 1800000 units, so 40500000 gives 22.5. The result is never negative; the
// hemisphere comes from the status bits.
double to_degrees(std::uint32_t units) {
  return static_cast<double>(units) / kMinutesPerDegree / kUnitsPerMinute;
}

std::optional<Gt06Parser::ParsedPacket> parse_location(std::span<const std::uint8_t> content,
                                                       std::uint16_t serial) {
  // The 19 bytes reach just past the last read, the status word at 17 and 18. A zero in byte 6
  // also refuses the content, even though the checksum was right.
  if (content.size() < kLocationContentSize || content[6] == 0) {
    return std::nullopt;
  }
  // Out-of-range fields are normalised by timegm (month 0 is December of the year before), so
  // any byte values give a defined time.
  std::tm fix{};
  // The year byte counts from 2000 and tm_year from 1900, so 24 becomes 124.
  fix.tm_year = content[0] + 2000 - 1900;
  fix.tm_mon = content[1] - 1;
  fix.tm_mday = content[2];
  fix.tm_hour = content[3];
  fix.tm_min = content[4];
  fix.tm_sec = content[5];
  // timegm takes the fields as UTC, where mktime would apply the machine's time zone. The earliest
  // result, from all-zero bytes, is 30 November 1999, so the conversion to unsigned below cannot
  // wrap.
  const std::time_t seconds = timegm(&fix);

  const std::uint16_t status = read_u16(content, 17);
  Gt06Parser::Location location;
  location.timestamp_ms = static_cast<std::uint64_t>(seconds) * 1000U;
  location.satellites = content[7] & 0x0FU;
  location.latitude_deg = to_degrees(read_u32(content, 8));
  // The two hemisphere bits work in opposite senses: a set bit means north here but west below.
  // With both clear the position is south and east.
  if ((status & kStatusNorth) == 0) {
    location.latitude_deg = -location.latitude_deg;
  }
  location.longitude_deg = to_degrees(read_u32(content, 12));
  if ((status & kStatusWest) != 0) {
    location.longitude_deg = -location.longitude_deg;
  }
  location.gps_fixed = (status & kStatusGpsFixed) != 0;

  Gt06Parser::ParsedPacket packet;
  packet.type = Gt06Parser::PacketType::Location;
  packet.serial = serial;
  packet.location = location;
  return packet;
}

std::optional<Gt06Parser::ParsedPacket> parse_login(std::span<const std::uint8_t> content,
                                                    std::uint16_t serial) {
  if (content.size() < kLoginContentSize) {
    return std::nullopt;
  }
  // 16 BCD nibbles, high nibble first; nibbles above 9 are written as-is (':' to '?').
  std::string imei;
  imei.reserve(2 * kLoginContentSize);
  for (std::size_t i = 0; i < kLoginContentSize; ++i) {
    imei += static_cast<char>('0' + (content[i] >> 4));
    imei += static_cast<char>('0' + (content[i] & 0x0F));
  }
  // An IMEI has 15 digits, so the 16 nibbles start with a padding zero: 01 23 45 67 89 01 23 45
  // gives "123456789012345". Just one zero goes, which keeps an IMEI's own leading zero.
  if (imei.front() == '0') {
    imei.erase(0, 1);
  }
  Gt06Parser::ParsedPacket packet;
  packet.type = Gt06Parser::PacketType::Login;
  packet.serial = serial;
  packet.imei = std::move(imei);
  return packet;
}

Gt06Parser::ParsedPacket plain_packet(Gt06Parser::PacketType type, std::uint16_t serial) {
  Gt06Parser::ParsedPacket packet;
  packet.type = type;
  packet.serial = serial;
  return packet;
}

Gt06Parser::FrameResult not_ok(Gt06Parser::Status status) {
  Gt06Parser::FrameResult result;
  result.status = status;
  return result;
}

}  // namespace

Gt06Parser::FrameResult Gt06Parser::parse_frame(std::span<const std::uint8_t> buffer) {
  const std::size_t n = buffer.size();
  // This comes before the start bytes are looked at, so a short buffer waits even when its first
  // byte is already wrong.
  if (n < kMinFrameSize) {
    return not_ok(Status::NeedMore);
  }
  if (buffer[0] != kStartByte || buffer[1] != kStartByte) {
    return not_ok(Status::Invalid);
  }
  const std::size_t length = buffer[2];
  // L counts the protocol byte, serial and checksum, so 5 is the least. A smaller value would make
  // length - 5 below wrap around.
  if (length <= 4) {
    return not_ok(Status::Invalid);
  }
  // L is at most 255, so a frame is complete after 260 bytes at the latest, which is
  // kMaxFrameSize.
  if (n < length + 5) {
    return not_ok(Status::NeedMore);
  }
  if (buffer[length + 3] != kStopByte1 || buffer[length + 4] != kStopByte2) {
    return not_ok(Status::Invalid);
  }
  if (crc16_x25(buffer.subspan(2, length - 1)) != read_u16(buffer, length + 1)) {
    return not_ok(Status::Invalid);
  }
  // For a login L is 13: content at 4 to 11, serial at 12, checksum at 14, stop bytes at 16 and
  // 17, and 18 bytes consumed.
  auto packet = parse_content(buffer[3], buffer.subspan(4, length - 5), read_u16(buffer, length - 1));
  if (!packet) {
    return not_ok(Status::Invalid);
  }
  FrameResult result;
  result.status = Status::Ok;
  result.consumed = length + 5;
  result.packet = std::move(*packet);
  return result;
}

std::optional<Gt06Parser::ParsedPacket> Gt06Parser::parse_content(
    std::uint8_t protocol, std::span<const std::uint8_t> content, std::uint16_t serial) {
  // An unknown protocol number still yields a packet, so its frame counts as Ok and is consumed.
  // Heartbeat content is ignored.
  switch (protocol) {
    case kProtocolLocation: return parse_location(content, serial);
    case kProtocolHeartbeat: return plain_packet(PacketType::Heartbeat, serial);
    case kProtocolLogin: return parse_login(content, serial);
    default: return plain_packet(PacketType::Unknown, serial);
  }
}

std::vector<std::uint8_t> Gt06Parser::build_ack(PacketType type, std::uint16_t serial) {
  std::uint8_t protocol = 0;
  switch (type) {
    case PacketType::Login: protocol = kProtocolLogin; break;
    case PacketType::Heartbeat: protocol = kProtocolHeartbeat; break;
    case PacketType::Location:
    case PacketType::Unknown: return {};
  }
  const auto serial_high = static_cast<std::uint8_t>(serial >> 8);
  const auto serial_low = static_cast<std::uint8_t>(serial & 0xFF);
  // These are the bytes the checksum covers. The length is 5 because a reply has no content.
  const std::uint8_t checked[] = {0x05, protocol, serial_high, serial_low};
  const std::uint16_t crc = crc16_x25(checked);
  return {kStartByte, kStartByte, 0x05, protocol, serial_high, serial_low,
          static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF),
          kStopByte1, kStopByte2};
}

std::uint16_t Gt06Parser::crc16_x25(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;  // empty input: ~0xFFFF = 0
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // The reflected form shifts right and takes the lowest bit first, so the polynomial 0x1021
      // appears bit-reversed as 0x8408.
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408U)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return static_cast<std::uint16_t>(~crc);
}

}  // namespace veltraxon::gateway
