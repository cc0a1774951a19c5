#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "veltraxon/mav/codec/crc.h"
#include "veltraxon/mav/codec/wire.h"

namespace veltraxon::mav::codec {

inline constexpr std::uint8_t kMagicV1 = 0xFE;
inline constexpr std::uint8_t kMagicV2 = 0xFD;
inline constexpr std::size_t kHeaderLengthV1 = 6;
inline constexpr std::size_t kHeaderLengthV2 = 10;
inline constexpr std::size_t kChecksumLength = 2;
inline constexpr std::size_t kSignatureLength = 13;
inline constexpr std::uint8_t kIncompatSigned = 0x01;
inline constexpr std::size_t kMaxFrameLength = kHeaderLengthV2 + 255 + kChecksumLength + kSignatureLength;

// One received frame. payload is as transmitted (a v2 sender may have cut trailing zeros); the
// decoders pad it. The spans point into the parser's buffer and are valid during the callback only.
struct FrameView {
    std::uint8_t version{2};  // 1 or 2
    std::uint8_t incompat_flags{0};
    std::uint8_t compat_flags{0};
    std::uint8_t sequence{0};
    std::uint8_t system_id{0};
    std::uint8_t component_id{0};
    std::uint32_t message_id{0};
    std::span<const std::uint8_t> payload{};
    std::span<const std::uint8_t> signature{};  // empty unless signed
};

template <typename Msg>
Msg decode(const FrameView& frame)
{
    return decode_payload<Msg>(frame.payload);
}

// Who sends a frame: our identity and the link's sequence number.
struct FrameHeader {
    std::uint8_t sequence{0};
    std::uint8_t system_id{0};
    std::uint8_t component_id{0};
};

using FrameBuffer = std::array<std::uint8_t, kMaxFrameLength>;

// Builds an unsigned MAVLink 2 frame; trailing zero bytes of the payload are cut (one byte is
// always kept). Returns the frame length.
template <typename Msg>
std::size_t write_frame(const Msg& msg, const FrameHeader& header, FrameBuffer& out)
{
    constexpr std::size_t full = payload_length<Msg>();
    static_assert(full <= 255);
    std::uint8_t* payload = out.data() + kHeaderLengthV2;
    encode_payload(msg, payload);
    std::size_t length = full;
    while (length > 1 && payload[length - 1] == 0) {
        --length;
    }
    out[0] = kMagicV2;
    out[1] = static_cast<std::uint8_t>(length);
    out[2] = 0;
    out[3] = 0;
    out[4] = header.sequence;
    out[5] = header.system_id;
    out[6] = header.component_id;
    out[7] = static_cast<std::uint8_t>(Msg::kId & 0xFF);
    out[8] = static_cast<std::uint8_t>((Msg::kId >> 8) & 0xFF);
    out[9] = static_cast<std::uint8_t>((Msg::kId >> 16) & 0xFF);
    std::uint16_t crc = Crc::accumulate(Crc::kInit, out.data() + 1, kHeaderLengthV2 - 1 + length);
    crc = Crc::accumulate(crc, Msg::kCrcExtra);
    out[kHeaderLengthV2 + length] = static_cast<std::uint8_t>(crc & 0xFF);
    out[kHeaderLengthV2 + length + 1] = static_cast<std::uint8_t>(crc >> 8);
    return kHeaderLengthV2 + length + kChecksumLength;
}

// Builds a MAVLink 1 frame, for a peer that reads no MAVLink 2: the payload without the
// extension fields, which MAVLink 1 does not carry, and never cut. Returns the frame length, or 0
// for a message that has no MAVLink 1 form (an id above 255).
template <typename Msg>
std::size_t write_frame_v1(const Msg& msg, const FrameHeader& header, FrameBuffer& out)
{
    if constexpr (Msg::kId > 0xFF) {
        return 0;
    } else {
        constexpr std::size_t length = base_length<Msg>();
        static_assert(length <= 255);
        // Extensions follow the base fields on the wire, so the base payload is a prefix.
        std::array<std::uint8_t, payload_length<Msg>()> payload{};
        encode_payload(msg, payload.data());
        out[0] = kMagicV1;
        out[1] = static_cast<std::uint8_t>(length);
        out[2] = header.sequence;
        out[3] = header.system_id;
        out[4] = header.component_id;
        out[5] = static_cast<std::uint8_t>(Msg::kId);
        std::copy_n(payload.begin(), length, out.begin() + kHeaderLengthV1);
        std::uint16_t crc = Crc::accumulate(Crc::kInit, out.data() + 1, kHeaderLengthV1 - 1 + length);
        crc = Crc::accumulate(crc, Msg::kCrcExtra);
        out[kHeaderLengthV1 + length] = static_cast<std::uint8_t>(crc & 0xFF);
        out[kHeaderLengthV1 + length + 1] = static_cast<std::uint8_t>(crc >> 8);
        return kHeaderLengthV1 + length + kChecksumLength;
    }
}

// The frame in the version a peer reads: 1 or 2.
template <typename Msg>
std::size_t write_frame(const Msg& msg, const FrameHeader& header, FrameBuffer& out, std::uint8_t version)
{
    return version == 1 ? write_frame_v1(msg, header, out) : write_frame(msg, header, out);
}

}  // namespace veltraxon::mav::codec
