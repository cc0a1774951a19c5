// Random and mutated inputs for the GT06 frame parser and the mapping of JSON documents, run under
// AddressSanitizer and UBSan: any out-of-bounds read, overflow or undefined conversion aborts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "gt06_frames.h"
#include "herald/gt06_parser.h"
#include "herald/herald_field_mapper.h"

namespace veltraxon::gateway {
namespace {

using test_rig::Bytes;

// Reads the seed as decimal digits. Text that is not a number gives 0, which is still a usable
// seed, and an unset variable gives the fixed default, so a plain run always repeats the same
// inputs.
std::uint64_t seed() {
  const char* text = std::getenv("VELTRAXON_FUZZ_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 20240310ULL;
}

// Gives each test its own generator. Because gtest builds a new fixture per test and each starts
// from the same seed, a failing test can be repeated alone and sees the same inputs.
class Fuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    // Warnings for every bad input would swamp the output; they are not what is tested here.
    previous_ = spdlog::default_logger();
    // The factory registers the logger under its name and throws if that name is already taken, so
    // TearDown has to drop it before the next test's SetUp.
    spdlog::set_default_logger(spdlog::null_logger_mt("fuzz-null"));
    std::cout << "fuzz seed " << seed() << "\n";
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    spdlog::drop("fuzz-null");
  }

  std::mt19937_64 random{seed()};
  // A uniform index from 0 to n - 1. n must be at least 1: with 0 the upper bound would wrap round
  // to the largest size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }
  // Drawn as size_t and then narrowed, since the standard distribution is not defined for 8-bit
  // types.
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(Fuzz, Gt06FrameParser) {
  constexpr int kRuns = 200'000;
  const std::uint8_t protocols[] = {0x01, 0x10, 0x23, 0x12, 0x13, 0x16, 0x8A};
  for (int run = 0; run < kRuns; ++run) {
    // A stream of valid frames of random content, then mutated.
    Bytes stream;
    const std::size_t frames = 1 + below(4);
    for (std::size_t f = 0; f < frames; ++f) {
      // Every third run allows up to 250 content bytes, the others up to 29. With 250, the length
      // byte, which also counts protocol, serial and checksum, reaches 250 + 5 = 255, the most it
      // can hold.
      Bytes content(below(run % 3 == 0 ? 251 : 30));
      for (auto& b : content) b = byte();
      const auto bytes = test_rig::gt06_frame(protocols[below(std::size(protocols))], content,
                               static_cast<std::uint16_t>(below(65536)));
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    // Zero to three mutations, so about a quarter of the streams stay valid and reach the checks
    // on accepted frames.
    const std::size_t mutations = below(4);
    // Truncation or erasure can leave nothing, and below(0) has no valid range, hence the test for
    // an empty stream before each mutation.
    for (std::size_t m = 0; m < mutations && !stream.empty(); ++m) {
      switch (below(4)) {
        case 0: stream[below(stream.size())] = byte(); break;
        case 1: stream.resize(below(stream.size() + 1)); break;
        // The position may equal the size, which appends after the last byte.
        case 2: stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(below(stream.size() + 1)), byte()); break;
        default: stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(below(stream.size()))); break;
      }
    }
    // Parsed the way a connection does, on an exact-size copy so that ASan sees any over-read.
    std::size_t offset = 0;
    for (;;) {
      const Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(offset), stream.end());
      const auto result = Gt06Parser::parse_frame(rest);
      if (result.status != Gt06Parser::Status::Ok) {
        // A frame that is incomplete or bad must consume nothing. The run ends here, without
        // looking for a later frame.
        ASSERT_EQ(result.consumed, 0U);
        break;
      }
      // Guarantees progress: each accepted frame moves the offset on, so the loop ends.
      ASSERT_GE(result.consumed, Gt06Parser::kMinFrameSize);
      ASSERT_LE(result.consumed, rest.size());
      // The length byte leaves out the two start bytes, itself and the two stop bytes. A value of
      // 15 therefore means a frame of 20 bytes.
      ASSERT_EQ(result.consumed, static_cast<std::size_t>(rest[2]) + 5);
      const auto& packet = result.packet;
      // Equality checks both directions: a login has an IMEI, and no other type has one. The
      // location below follows the same rule.
      ASSERT_EQ(packet.imei.has_value(), packet.type == Gt06Parser::PacketType::Login);
      ASSERT_EQ(packet.location.has_value(), packet.type == Gt06Parser::PacketType::Location);
      const auto ack = Gt06Parser::build_ack(packet.type, packet.serial);
      if (!ack.empty()) {
        ASSERT_EQ(ack.size(), 10U);
        // The checksum covers the four bytes after the start marker, which are length, protocol
        // and the two serial bytes. It follows them high byte first: 0x12, 0x34 reads as 0x1234.
        ASSERT_EQ(Gt06Parser::crc16_x25(std::span<const std::uint8_t>(ack).subspan(2, 4)),
                  (ack[6] << 8) | ack[7]);
      }
      offset += result.consumed;
    }
  }
}

// Values that stress the numeric conversions.
nlohmann::json random_leaf(Fuzz& fuzz, std::mt19937_64& random) {
  // Several values sit on the edge of a target type: 1.8446744073709552e19 is 2^64, one past the
  // largest uint64, 4294967295.9 fits 32 bits only after truncation, and 3.5e38 is beyond float.
  static const std::vector<nlohmann::json> kLeaves = {
      0, -1, 1, 7.9, -0.5, 90, -90.0000001, 180.5, 1e19, 1.8446744073709552e19, -1e300, 1e300,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
      4294967295.9, 4294967296.0, 3.4028235e38, 3.5e38, 5e-324,
      "12", " 12", "12 ", "0x1p10", "-0x10", "nan", "-inf", "infinity", "1e400", "1e-400", "", ".",
      "4012", "\xff\xfe", true, false, nullptr, nlohmann::json::array({1, 2}), nlohmann::json::object()};
  (void)fuzz;
  return kLeaves[std::uniform_int_distribution<std::size_t>(0, kLeaves.size() - 1)(random)];
}

TEST_F(Fuzz, MappingApply) {
  constexpr int kRuns = 100'000;
  // The empty key and the key that itself contains a dot meet paths such as "a..b" and "a.b",
  // where splitting on dots gives empty or ambiguous parts.
  const std::vector<std::string> keys = {"a", "b", "", "a.b", "id"};
  const std::vector<std::string> paths = {"", ".", "a", "b", "a.b", "a..b", ".a", "a.", "id", "a.b.c", "b.a"};
  const std::vector<std::string> names = {"entity_id", "timestamp_ms", "latitude_deg", "longitude_deg",
                                          "altitude_msl_m", "battery_voltage_v", "battery_remaining_pct",
                                          "num_satellites", "health_ok", "other"};
  for (int run = 0; run < kRuns; ++run) {
    HeraldFieldMapping mapping;
    mapping.source_name = "fuzz";
    mapping.timestamp_unit = below(2) == 0 ? "unix_ms" : "unix_seconds";
    mapping.entity_class = static_cast<herald::v0::EntityClass>(below(8));
    for (const auto& name : names) {
      // Each field is left out one time in four, so mappings without a required field occur too.
      if (below(4) != 0) mapping.fields[name] = paths[below(paths.size())];
    }
    // A document up to three levels deep over a small set of keys, so that paths often hit.
    nlohmann::json document = below(10) == 0 ? random_leaf(*this, random) : nlohmann::json::object();
    // Only an object can be filled by key; the scalars and the array among the leaves go to the
    // mapper as they are.
    if (document.is_object()) {
      // The bound is drawn again at each check: the first entry is certain, the second has a
      // chance of 3 in 4, and a fifth is impossible.
      for (std::size_t i = 0; i < 1 + below(4); ++i) {
        nlohmann::json* node = &document;
        const std::size_t depth = below(3);
        for (std::size_t d = 0; d < depth; ++d) {
          auto& child = (*node)[keys[below(keys.size())]];
          // A missing key has just been created as null, and an earlier leaf may stand here.
          // Either becomes an object so that the descent can go on.
          if (!child.is_object()) child = nlohmann::json::object();
          node = &child;
        }
        (*node)[keys[below(keys.size())]] = random_leaf(*this, random);
      }
    }
    // There is no try block here, so an exception leaving apply fails the test. A refusal is a
    // normal result.
    const auto report = HeraldFieldMapper::apply(mapping, document);
    if (report) {
      // NaN fails these comparisons as well, so they also prove that the coordinates are numbers.
      ASSERT_LE(std::abs(report->position().latitude_deg()), 90.0);
      ASSERT_LE(std::abs(report->position().longitude_deg()), 180.0);
      ASSERT_TRUE(std::isfinite(report->position().altitude_msl_m()));
    }
  }
}

TEST_F(Fuzz, MappingApplyOnParsedBytes) {
  constexpr int kRuns = 50'000;
  HeraldFieldMapping mapping;
  mapping.source_name = "fuzz";
  mapping.fields = {{"entity_id", "id"}, {"timestamp_ms", "t"}, {"latitude_deg", "p.lat"},
                    {"longitude_deg", "p.lon"}, {"num_satellites", "s"}, {"health_ok", "ok"}};
  const std::string seed_document = R"({"id": 4012, "t": "1710074096", "p": {"lat": 1.5, "lon": "-2"}, "s": 7, "ok": true})";
  // Replacements come mainly from characters with a meaning in JSON, so that a fair share of the
  // texts still parses and gets as far as the mapper.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 tfnulx\\";
  for (int run = 0; run < kRuns; ++run) {
    std::string text = seed_document;
    for (std::size_t m = 0; m < 1 + below(6); ++m) {
      text[below(text.size())] = below(4) == 0 ? static_cast<char>(byte()) : alphabet[below(alphabet.size())];
    }
    try {
      const auto document = nlohmann::json::parse(text);
      (void)HeraldFieldMapper::apply(mapping, document);
    } catch (const nlohmann::json::exception&) {
      // Bad JSON is the listener's 400; the mapper never sees it.
    }
  }
}

}  // namespace
}  // namespace veltraxon::gateway
