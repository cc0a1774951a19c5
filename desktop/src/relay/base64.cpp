/*
 * Turns bytes into padded base64 text and back, using a reverse table built at compile time from
 * the same alphabet string. Encoding appends four characters for each group of up to three bytes.
 * Decoding writes the leading quads straight to the output and treats the end of the text apart,
 * since padding is accepted only there. On any fault the message is returned in place of the
 * bytes, so a partial result never reaches the caller.
 */
#include "relay/base64.h"

#include <array>

namespace veltraxon_desktop_lib::strelix::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole quads, so the appends never reallocate: 4 bytes reserve (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((size + 2) / 3 * 4);
  append_encoded(out, data, size);
  return out;
}

void append_encoded(std::string& out, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = size - i < 3 ? size - i : 3;
    std::uint32_t chunk = static_cast<std::uint32_t>(data[i]) << 16;
    if (n > 1) chunk |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (n > 2) chunk |= data[i + 2];
    out += kAlphabet[(chunk >> 18) & 0x3F];
    out += kAlphabet[(chunk >> 12) & 0x3F];
    // Absent bytes count as zero bits, so a lone 0xFF becomes "/w==".
    out += n > 1 ? kAlphabet[(chunk >> 6) & 0x3F] : kPad;
    out += n > 2 ? kAlphabet[chunk & 0x3F] : kPad;
  }
}

// Complete quads are decoded first; the last 1 to 4 characters (the last quad, which may hold
// padding, or an incomplete rest) are checked as a suffix. The messages and offsets follow that
// order, so the first fault reported is the one a reader of the text meets first in each part.
std::variant<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t rest = length % 4;
  // One leftover character cannot complete a byte. If it is outside the alphabet it is reported
  // here, ahead of any fault in the quads before it.
  if (rest == 1) {
    const auto last = static_cast<unsigned char>(text[length - 1]);
    if (last != kPad && kTable[last] == kInvalid) return invalid_symbol(length - 1, last);
  }
  // A length of 8 holds back the whole last quad (body 4), and so does the rest of a length of 7
  // (body 4).
  const std::size_t body = rest == 0 ? (length >= 4 ? length - 4 : 0) : length - rest;

  std::vector<std::uint8_t> out;
  out.reserve(length / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      // The table marks "=" invalid too, so padding before the last part fails here.
      if (kTable[c] == kInvalid) return invalid_symbol(i + j, c);
      chunk = (chunk << 6) | kTable[c];
    }
    out.push_back(static_cast<std::uint8_t>(chunk >> 16));
    out.push_back(static_cast<std::uint8_t>(chunk >> 8));
    out.push_back(static_cast<std::uint8_t>(chunk));
  }

  std::size_t morsel_count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};
  for (std::size_t i = body; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t index = i - body;
    if (c == kPad) {
      // A byte needs at least two symbols, so padding cannot start earlier.
      if (index < 2) return invalid_symbol(i, c);
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // A symbol after padding puts the blame on the first "=": "QQ=A" reports offset 2.
    if (padding > 0) return invalid_symbol(first_padding, kPad);
    last_symbol = c;
    if (kTable[c] == kInvalid) return invalid_symbol(i, c);
    morsels[morsel_count++] = kTable[c];
  }
  if (length > 0 && morsel_count < 2) return "Invalid input length: " + std::to_string(body + morsel_count);
  // Missing padding fails here: "QQ" has 2 symbols and no "=". Empty text passes and decodes to no
  // bytes.
  if ((padding + morsel_count) % 4 != 0) return std::string("Invalid padding");

  const std::size_t bytes = morsel_count * 6 / 8;
  // Packs the symbols from the top bit down, so the decoded bytes are the highest ones and
  // leftover bits follow them.
  const std::uint32_t value = (static_cast<std::uint32_t>(morsels[0]) << 26) |
                              (static_cast<std::uint32_t>(morsels[1]) << 20) |
                              (static_cast<std::uint32_t>(morsels[2]) << 14) |
                              (static_cast<std::uint32_t>(morsels[3]) << 8);
  // Masks everything below the decoded bytes. "QR==" yields 0x41 with 0001 left over, so symbol 82
  // at offset 1 is refused, while "QQ==" passes.
  const std::uint32_t unused = bytes == 0 ? ~0U : (~0U >> (bytes * 8));
  if ((value & unused) != 0) {
    return "Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
           std::to_string(body + morsel_count - 1) + ".";
  }
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * i)));
  return out;
}

}  // namespace veltraxon_desktop_lib::strelix::base64
