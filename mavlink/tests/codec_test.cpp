/*
 * Checks the MAVLink codec by building byte frames, feeding them to the parser and comparing what
 * comes out. Helpers produce version 2 frames through the real writer and version 1 frames by
 * hand, and can then change flags or append a signature. The parser tests mix good frames with
 * noise and damaged ones, and reduce each reported frame to a small comparable record. A test that
 * edits a frame recomputes the checksum when the edit itself, and not a checksum mismatch, is what
 * the parser should judge.
 */
#include <gtest/gtest.h>
#include <string_view>
#include <vector>

#include "veltraxon/mav/codec/crc.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/codec/messages.h"

namespace {

using namespace veltraxon::mav;
using codec::Crc;
using codec::FrameParser;
using codec::FrameView;
using Bytes = std::vector<std::uint8_t>;

template <typename Msg>
Bytes v2_frame(const Msg& msg, std::uint8_t seq = 0)
{
    codec::FrameBuffer buf{};
    // The buffer has a fixed size; n is the length actually written, and just those bytes are
    // returned.
    const std::size_t n = codec::write_frame(msg, {seq, 1, 1}, buf);
    return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The same message as a MAVLink 1 frame (full base payload, one-byte id).
template <typename Msg>
Bytes v1_frame(const Msg& msg)
{
    std::array<std::uint8_t, codec::payload_length<Msg>()> payload{};
    codec::encode_payload(msg, payload.data());
    // The payload is encoded in full, but a version 1 frame has no extension fields, so only the
    // base length is copied out.
    const std::size_t len = codec::base_length<Msg>();
    Bytes out{codec::kMagicV1, static_cast<std::uint8_t>(len), 0, 1, 1, static_cast<std::uint8_t>(Msg::kId)};
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
    // The checksum leaves out the start byte and ends with the message's extra byte, which is
    // mixed in but not sent. It goes on the wire low byte first.
    std::uint16_t crc = Crc::accumulate(Crc::kInit, out.data() + 1, out.size() - 1);
    crc = Crc::accumulate(crc, Msg::kCrcExtra);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

// Sets the given incompatibility flags, fixes the checksum and appends a signature when signed.
template <typename Msg>
Bytes with_flags(Bytes frame, std::uint8_t flags)
{
    frame[2] = flags;
    // The flags in byte 2 are covered by the checksum, so the old two checksum bytes are dropped
    // and computed anew.
    frame.resize(frame.size() - 2);
    std::uint16_t crc = Crc::accumulate(Crc::kInit, frame.data() + 1, frame.size() - 1);
    crc = Crc::accumulate(crc, Msg::kCrcExtra);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    if ((flags & codec::kIncompatSigned) != 0) {
        // Counting filler, A0, A1 and so on: the tests look at whether a signature is present, not
        // at its content. It follows the checksum and is not covered by it.
        for (std::uint8_t i = 0; i < codec::kSignatureLength; ++i) {
            frame.push_back(static_cast<std::uint8_t>(0xA0 + i));
        }
    }
    return frame;
}

// The command number serves as the label by which the parser tests tell one frame from another.
msg::CommandLong sample_command(std::uint16_t command)
{
    msg::CommandLong cmd;
    cmd.target_system = 1;
    cmd.target_component = 1;
    cmd.command = command;
    cmd.param1 = 1.0F;
    cmd.param2 = 21196.0F;
    return cmd;
}

struct Seen {
    std::uint32_t id;
    std::uint8_t version;
    bool is_signed;
    std::uint16_t command;  // COMMAND_LONG only
    bool operator==(const Seen&) const = default;
};

Seen seen(const FrameView& f)
{
    Seen s{f.message_id, f.version, !f.signature.empty(), 0};
    if (f.message_id == msg::CommandLong::kId) {
        s.command = codec::decode<msg::CommandLong>(f).command;
    }
    return s;
}

TEST(Crc, MatchesTheMcrf4xxCheckValue)
{
    const std::string_view text = "123456789";
    EXPECT_EQ(Crc::accumulate(Crc::kInit, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0x6F91);
}

TEST(FrameWriter, CutsTrailingZerosAndTheReaderPadsThem)
{
    msg::Heartbeat hb;
    hb.custom_mode = 0x01040000;  // bytes 00 00 04 01, then only zeros
    // This is the last byte of the payload, so any other value here would keep the writer from
    // cutting the zeros before it.
    hb.mavlink_version = 0;
    const auto frame = v2_frame(hb);
    EXPECT_EQ(frame[1], 4);
    FrameParser parser;
    int n = 0;
    parser.parse_datagram(frame, [&](const FrameView& f) {
        ++n;
        const auto got = codec::decode<msg::Heartbeat>(f);
        EXPECT_EQ(got.custom_mode, 0x01040000U);
        EXPECT_EQ(got.type, 0);
        EXPECT_EQ(got.mavlink_version, 0);
    });
    EXPECT_EQ(n, 1);

    // An all-zero payload keeps one byte.
    EXPECT_EQ(v2_frame(msg::MissionItemReached{})[1], 1);
}

TEST(FrameParser, FindsEveryGoodFrameWhateverTheChunking)
{
    // The next frame's own 0xFD lands where this start byte expects a length and reads as 253. The
    // parser has to back out and still find command 1.
    Bytes stream{0x00, 0x55, 0xFD};  // noise, then a start byte with nothing behind it
    auto add = [&stream](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
    add(v2_frame(sample_command(1)));
    // 0x20 claims 32 payload bytes, so this false frame would span 10 + 32 + 2 = 44 bytes, 40 of
    // them taken from the signed frame behind it. The search must resume inside that span for
    // command 2 to be found.
    add({0xFD, 0x20, 0x00, 0x00});  // a false start whose length would swallow the next frame
    add(with_flags<msg::CommandLong>(v2_frame(sample_command(2)), codec::kIncompatSigned));
    auto corrupt = v2_frame(sample_command(3));
    // The header takes 10 bytes, so this flips a bit in the third payload byte and the checksum no
    // longer matches.
    corrupt[12] ^= 0x40;
    add(corrupt);
    add(v1_frame(sample_command(4)));
    add(with_flags<msg::CommandLong>(v2_frame(sample_command(5)), 0x02));  // unknown flag: must be dropped
    Bytes unknown_id = v2_frame(sample_command(6));
    // Byte 7 is the low byte of the three-byte message id, which was 76.
    unknown_id[7] = 0x02;  // message 2 is not in our table
    add(unknown_id);
    add(v2_frame(msg::Heartbeat{}));

    // Commands 1, 2 and 4 and the heartbeat survive; 3, 5 and 6 must be missing.
    const std::vector<Seen> expected{{76, 2, false, 1}, {76, 2, true, 2}, {76, 1, false, 4}, {0, 2, false, 0}};

    // Chunks of 1 split each frame across many calls, while stream.size() hands everything over at
    // once. The results must be the same.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameParser parser;
        std::vector<Seen> got;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - i);
            parser.feed(std::span<const std::uint8_t>(stream.data() + i, n),
                        [&](const FrameView& f) { got.push_back(seen(f)); });
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(FrameParser, DatagramsDoNotCarryPartialFramesOver)
{
    FrameParser parser;
    std::vector<Seen> got;
    auto on_frame = [&](const FrameView& f) { got.push_back(seen(f)); };
    Bytes first = v2_frame(sample_command(1));
    const Bytes second = v2_frame(sample_command(2));
    first.insert(first.end(), second.begin(), second.begin() + 5);  // cut short
    parser.parse_datagram(first, on_frame);
    // These bytes are exactly what would complete command 2, so a parser that kept the partial
    // frame would report it. Command 3 then shows that the leftovers do no harm to a later
    // datagram.
    parser.parse_datagram(std::span<const std::uint8_t>(second).subspan(5), on_frame);
    parser.parse_datagram(v2_frame(sample_command(3)), on_frame);
    EXPECT_EQ(got, (std::vector<Seen>{{76, 2, false, 1}, {76, 2, false, 3}}));
}

TEST(FrameParser, LongerPayloadThanWeKnowIsAcceptedAndCut)
{
    // A newer dialect may append extensions we do not know; the checksum still covers them.
    Bytes frame = v2_frame(msg::ExtendedSysState{1, 2});
    frame.resize(frame.size() - 2);
    frame.insert(frame.end(), {7, 8, 9});
    // Neither state is zero, so nothing was cut and the payload grows from 2 to 5 bytes: 15 bytes
    // so far less the 10 of the header.
    frame[1] = static_cast<std::uint8_t>(frame.size() - codec::kHeaderLengthV2);
    std::uint16_t crc = Crc::accumulate(Crc::kInit, frame.data() + 1, frame.size() - 1);
    crc = Crc::accumulate(crc, msg::ExtendedSysState::kCrcExtra);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    FrameParser parser;
    int n = 0;
    parser.parse_datagram(frame, [&](const FrameView& f) {
        ++n;
        const auto m = codec::decode<msg::ExtendedSysState>(f);
        EXPECT_EQ(m.vtol_state, 1);
        EXPECT_EQ(m.landed_state, 2);
    });
    EXPECT_EQ(n, 1);
}

}  // namespace
