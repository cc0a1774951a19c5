/*
 * Computes the checksum that the frame writers put behind each frame, one byte at a time through a
 * table built at compile time.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veltraxon::mav::codec {

namespace detail {

constexpr std::array<std::uint16_t, 256> make_crc_table()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            // Bits leave at the low end, hence the reflected polynomial 0x8408. Entry 128 shifts
            // down to 1 in seven steps, and the eighth makes it 0x8408.
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0x8408U : crc >> 1;
        }
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

inline constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

}  // namespace detail

// CRC-16/MCRF4XX (the "X.25" checksum of MAVLink), table driven.
class Crc {
public:
    static constexpr std::uint16_t kInit = 0xFFFF;

    static constexpr std::uint16_t accumulate(std::uint16_t crc, std::uint8_t byte)
    {
        return static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrcTable[(crc ^ byte) & 0xFF]);
    }

    // Passing an earlier result as crc continues that checksum; a length of 0 returns it
    // unchanged.
    static constexpr std::uint16_t accumulate(std::uint16_t crc, const std::uint8_t* data, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i) {
            crc = accumulate(crc, data[i]);
        }
        return crc;
    }
};

}  // namespace veltraxon::mav::codec
