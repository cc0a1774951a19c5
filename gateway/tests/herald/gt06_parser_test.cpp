/*
 * Checks Gt06Parser's CRC, its acknowledgements and its frame parsing against published bytes and
 * frames built by gt06_frame. A parse yields a status, the number of bytes consumed and the
 * decoded packet; a caller with a stream drops the consumed bytes and parses the rest, as the
 * split and joined test does. The whole run takes place in a time zone other than UTC, so that a
 * conversion through local time shows up as a wrong timestamp.
 */
#include "herald/gt06_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gt06_frames.h"

namespace veltraxon::gateway {
namespace {

using test_rig::Bytes;
using Status = Gt06Parser::Status;
using Type = Gt06Parser::PacketType;

// Trackers are often configured in local time zones; fix times must not depend on ours.
class NonUtcZone : public ::testing::Environment {
 public:
  // Runs before the first test. A parser that took 2024-03-10 12:34:56 for New York time would
  // report it four hours late.
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so it must not be deleted here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new NonUtcZone);

Bytes frame(std::uint8_t protocol, const Bytes& content, std::uint16_t serial) {
  return test_rig::gt06_frame(protocol, content, serial);
}

// 2024-03-10 12:34:56 UTC, 9 satellites, the latitude of the protocol's published example.
Bytes location_content(std::uint16_t status, std::uint8_t gps_info = 0xC9) {
  // Nineteen bytes: six of date and time, two of GPS information, four each of latitude and
  // longitude, one of speed and two of status.
  return {24,   3,    10,   12,   34,   56,   gps_info, 0x19,          0x02, 0x6B,
          0x3F, 0x3E, 0x0C, 0x38, 0x4B, 0x20, 0x00,     static_cast<std::uint8_t>(status >> 8),
          static_cast<std::uint8_t>(status & 0xFF)};
}

Gt06Parser::FrameResult parse(const Bytes& bytes) { return Gt06Parser::parse_frame(bytes); }

TEST(Gt06Crc, MatchesThePublishedCheckValue) {
  const std::string digits = "123456789";
  const Bytes bytes(digits.begin(), digits.end());
  EXPECT_EQ(Gt06Parser::crc16_x25(bytes), 0x906E);
  // The register starts at 0xFFFF and is inverted at the end, so empty input gives 0.
  EXPECT_EQ(Gt06Parser::crc16_x25({}), 0);
}

TEST(Gt06Ack, LoginAndHeartbeatAcksAreByteExact) {
  struct Case {
    Type type;
    std::uint16_t serial;
    Bytes expected;
  };
  // An acknowledgement is a frame without content: length 5, the protocol number and serial of the
  // packet it answers, then the CRC. Types that get none yield an empty vector.
  const Case cases[] = {
      {Type::Login, 1, {0x78, 0x78, 0x05, 0x01, 0x00, 0x01, 0xD9, 0xDC, 0x0D, 0x0A}},
      {Type::Heartbeat, 1, {0x78, 0x78, 0x05, 0x23, 0x00, 0x01, 0x6F, 0x5F, 0x0D, 0x0A}},
      {Type::Login, 0x1234, {0x78, 0x78, 0x05, 0x01, 0x12, 0x34, 0x19, 0xD3, 0x0D, 0x0A}},
      {Type::Location, 1, {}},
      {Type::Unknown, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Gt06Parser::build_ack(c.type, c.serial), c.expected) << static_cast<int>(c.type);
  }
}

TEST(Gt06Frame, PublishedLoginFrameDecodes) {
  // The length 0x0D is 13: protocol, 8 IMEI bytes, serial and CRC. Start bytes, the length byte
  // itself and stop bytes make it 18 consumed. The 16 digits begin with 0, which is dropped.
  const Bytes login{0x78, 0x78, 0x0D, 0x01, 0x01, 0x23, 0x45, 0x67, 0x89,
                    0x01, 0x23, 0x45, 0x00, 0x01, 0x8C, 0xDD, 0x0D, 0x0A};
  const auto result = parse(login);
  ASSERT_EQ(result.status, Status::Ok);
  EXPECT_EQ(result.consumed, 18U);
  EXPECT_EQ(result.packet.type, Type::Login);
  EXPECT_EQ(result.packet.serial, 1);
  EXPECT_EQ(result.packet.imei, "123456789012345");
  EXPECT_FALSE(result.packet.location);
}

TEST(Gt06Frame, LoginImeiKeepsSixteenDigitsUnlessTheFirstIsZero) {
  struct Case {
    Bytes content;
    std::string imei;
  };
  // In the last case the nibble 0xA is not rejected but becomes '0' + 10, a colon, and the ninth
  // content byte is ignored.
  const Case cases[] = {
      {{0x86, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}, "8612345678901234"},
      {{0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}, "012345678901234"},  // one zero only
      {{0x03, 0x55, 0x12, 0x34, 0x56, 0x78, 0x90, 0x1A, 0xFF}, "35512345678901:"},
  };
  for (const auto& c : cases) {
    const auto result = parse(frame(0x01, c.content, 7));
    ASSERT_EQ(result.status, Status::Ok) << c.imei;
    EXPECT_EQ(result.packet.imei, c.imei);
  }
}

TEST(Gt06Frame, LocationDecodesTimeCoordinatesAndStatusBits) {
  struct Case {
    std::uint16_t status;
    double latitude;
    double longitude;
    bool fixed;
  };
  // 1800000 units make a degree: minutes times 30000, 60 minutes to the degree.
  constexpr double kLat = 40582974.0 / 60.0 / 30000.0;  // 22.546096666...
  constexpr double kLon = 0x0C384B20 / 60.0 / 30000.0;
  // 0x1C00 differs from 0x1400 in 0x0800 alone, which turns east into west. 0x0000 clears the fix
  // and north bits together.
  const Case cases[] = {
      {0x1400, kLat, kLon, true},     // fixed, north, east
      {0x0000, -kLat, kLon, false},   // south, not fixed
      {0x1C00, kLat, -kLon, true},    // west
  };
  for (const auto& c : cases) {
    const auto result = parse(frame(0x10, location_content(c.status), 0x0203));
    ASSERT_EQ(result.status, Status::Ok) << c.status;
    EXPECT_EQ(result.packet.type, Type::Location);
    EXPECT_EQ(result.packet.serial, 0x0203);
    EXPECT_FALSE(result.packet.imei);
    ASSERT_TRUE(result.packet.location);
    const auto& fix = *result.packet.location;
    EXPECT_EQ(fix.timestamp_ms, 1710074096000ULL);
    EXPECT_DOUBLE_EQ(fix.latitude_deg, c.latitude);
    // A literal as well, because kLat uses the divisors under test and would agree with a parser
    // sharing the same mistake.
    EXPECT_NEAR(fix.latitude_deg, c.latitude > 0 ? 22.5460966 : -22.5460966, 1e-6);
    EXPECT_DOUBLE_EQ(fix.longitude_deg, c.longitude);
    EXPECT_EQ(fix.gps_fixed, c.fixed);
    EXPECT_EQ(fix.satellites, 9U);
  }
}

// Fields out of range carry over instead of making the frame invalid: month 0 steps back from
// January 2000, so the result is 86400 seconds before 2000 began.
TEST(Gt06Frame, OutOfRangeDateFieldsAreNormalisedAsUtc) {
  auto content = location_content(0x1400);
  content[0] = 0;   // 2000
  content[1] = 0;   // month 0: December of 1999
  content[2] = 31;
  content[3] = content[4] = content[5] = 0;
  const auto result = parse(frame(0x10, content, 1));
  ASSERT_EQ(result.status, Status::Ok);
  EXPECT_EQ(result.packet.location->timestamp_ms, 946598400000ULL);  // 1999-12-31T00:00:00Z
}

TEST(Gt06Frame, HeartbeatsAndUnknownPacketsNeedNoContent) {
  const auto heartbeat = parse(frame(0x23, {}, 5));
  ASSERT_EQ(heartbeat.status, Status::Ok);
  // The smallest frame: two start bytes, length, protocol, two of serial, two of CRC and two stop
  // bytes.
  EXPECT_EQ(heartbeat.consumed, 10U);
  EXPECT_EQ(heartbeat.packet.type, Type::Heartbeat);
  EXPECT_EQ(heartbeat.packet.serial, 5);

  // An unknown protocol number is still Ok, so a reader can step over the packet and stay in step
  // with the stream.
  const auto unknown = parse(frame(0x12, {1, 2, 3}, 6));
  ASSERT_EQ(unknown.status, Status::Ok);
  EXPECT_EQ(unknown.packet.type, Type::Unknown);
  EXPECT_EQ(unknown.packet.serial, 6);
}

// Below ten bytes the answer is NeedMore whatever they hold; from ten on, a broken rule makes the
// frame Invalid. Neither consumes anything.
TEST(Gt06Frame, MalformedInputIsNeedMoreOrInvalidInTheCheckingOrder) {
  const Bytes good = frame(0x23, {0x40, 0x04}, 9);
  auto flipped_crc = good;
  // Third from the end is the low CRC byte, just before the two stop bytes.
  flipped_crc[good.size() - 3] ^= 0x01;
  auto swapped_stop = good;
  // The CRC does not cover the stop bytes, so it still matches and the stop check has to catch
  // this.
  swapped_stop[good.size() - 2] = 0x0A;
  swapped_stop[good.size() - 1] = 0x0D;
  auto short_length = frame(0x23, {}, 1);
  short_length[2] = 4;
  // Padded so that a lack of bytes cannot be the reason for the result; the length 4 is below the
  // minimum of 5.
  short_length.resize(40, 0x00);
  auto two_byte_framing = good;
  two_byte_framing[0] = two_byte_framing[1] = 0x79;
  // frame() computes the CRC over the altered content, so this case and the 18-byte one get past
  // the CRC and fail on the content.
  auto location_zero_gps = location_content(0x1400, 0x00);
  auto location_18 = location_content(0x1400);
  location_18.pop_back();

  struct Case {
    const char* name;
    Bytes bytes;
    Status expected;
  };
  const Case cases[] = {
      {"nine bytes of garbage", Bytes(9, 0xEE), Status::NeedMore},
      {"ten bytes of garbage", Bytes(10, 0xEE), Status::Invalid},
      {"0x79 0x79 framing", two_byte_framing, Status::Invalid},
      {"length byte 4", short_length, Status::Invalid},
      {"flipped CRC bit", flipped_crc, Status::Invalid},
      {"stop bytes swapped", swapped_stop, Status::Invalid},
      {"login with 7 content bytes", frame(0x01, Bytes(7, 0x11), 1), Status::Invalid},
      {"location with 18 content bytes", frame(0x10, location_18, 1), Status::Invalid},
      {"location with GPS byte 0", frame(0x10, location_zero_gps, 1), Status::Invalid},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.bytes);
    EXPECT_EQ(result.status, c.expected) << c.name;
    EXPECT_EQ(result.consumed, 0U) << c.name;
    EXPECT_FALSE(result.packet.imei) << c.name;
    EXPECT_FALSE(result.packet.location) << c.name;
  }
}

TEST(Gt06Frame, SplitFramesWaitAndJoinedFramesComeOneAtATime) {
  const Bytes login = frame(0x01, {0x03, 0x55, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12}, 1);
  // Cuts of 0 to 17 bytes out of 18, so a frame past ten bytes must still wait until the length it
  // declares has arrived.
  for (std::size_t cut = 0; cut < login.size(); ++cut) {
    const Bytes head(login.begin(), login.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(parse(head).status, Status::NeedMore) << cut;
  }

  Bytes joined = login;
  const Bytes heartbeat = frame(0x23, {}, 2);
  joined.insert(joined.end(), heartbeat.begin(), heartbeat.end());
  joined.insert(joined.end(), login.begin(), login.begin() + 4);  // start of a third frame

  const auto first = parse(joined);
  ASSERT_EQ(first.status, Status::Ok);
  EXPECT_EQ(first.consumed, login.size());
  EXPECT_EQ(first.packet.type, Type::Login);

  // Parsing starts at the front of its input, so the consumed bytes have to go first.
  const Bytes rest(joined.begin() + static_cast<std::ptrdiff_t>(first.consumed), joined.end());
  const auto second = parse(rest);
  ASSERT_EQ(second.status, Status::Ok);
  EXPECT_EQ(second.packet.type, Type::Heartbeat);
  EXPECT_EQ(second.packet.serial, 2);

  const Bytes tail(rest.begin() + static_cast<std::ptrdiff_t>(second.consumed), rest.end());
  EXPECT_EQ(parse(tail).status, Status::NeedMore);
}

TEST(Gt06Frame, ReadsNothingBeyondTheFirstFrame) {
  // A maximal frame followed by garbage parses the same as the frame alone.
  Bytes big = frame(0x77, Bytes(250, 0xAB), 3);
  // 250 content bytes bring the length byte to its maximum, 255, and the frame to 260 bytes.
  ASSERT_EQ(big.size(), Gt06Parser::kMaxFrameSize);
  const auto alone = parse(big);
  big.insert(big.end(), 20, 0xFF);
  const auto followed = parse(big);
  ASSERT_EQ(alone.status, Status::Ok);
  EXPECT_EQ(followed.status, Status::Ok);
  EXPECT_EQ(followed.consumed, Gt06Parser::kMaxFrameSize);
}

}  // namespace
}  // namespace veltraxon::gateway
