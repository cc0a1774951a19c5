// Our codec against node-mavlink, an independent implementation: frames it builds must decode
// field for field, and frames we build must decode in it.
#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hex.h"
#include "support/message_json.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/codec/message_table.h"

namespace {

using namespace std::chrono_literals;
using veltraxon::mav::codec::FrameParser;
using veltraxon::mav::codec::FrameView;
using veltraxon::test_support::ChildProcess;
using veltraxon::test_support::from_hex;
using veltraxon::test_support::to_hex;
using veltraxon::mav::test::message_json;

// One script serves both tests: the argument after it picks the direction. With produce it prints
// frames for the message ids it is given, with decode it reads our frames from stdin.
const std::string kScript = std::string(VELTRAXON_SOURCE_DIR) + "/mavlink/tests/node/golden.mjs";

// Splits the child's output at newlines and parses each line as a JSON document of its own. Empty
// lines are skipped; a line that is not JSON makes parse throw, which fails the running test.
std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

// Turns the run-time message id into a compile-time type: the visitor hands over a tag whose type
// is the message, and that type selects decode and message_json. If the callback does not run, the
// result stays JSON null, which equals no object of fields.
nlohmann::json decode_to_json(const FrameView& frame)
{
    nlohmann::json out;
    veltraxon::mav::codec::visit_message_type(frame.message_id, [&](auto tag) {
        using Msg = decltype(tag);
        out = message_json(veltraxon::mav::codec::decode<Msg>(frame));
    });
    return out;
}

// Distinct, non-zero values in every field (sparse: only the first field, so the payload is cut).
template <typename Msg>
Msg sample_message(bool sparse)
{
    Msg msg{};
    // Index of the current field. The comma fold further down runs left to right, so k follows the
    // order of Msg::fields(), and value_for reads it through its reference.
    int k = 0;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fld) {
                using F = std::remove_cvref_t<decltype(fld)>;
                using E = typename F::Element;
                auto value_for = [&](int i) -> E {
                    // In sparse mode the fields after the first become zero, and MAVLink 2 leaves
                    // trailing zero bytes of the payload off the wire.
                    if (sparse && k != 0) {
                        return E{};
                    }
                    if constexpr (std::is_same_v<E, char>) {
                        // Stays within 'a' to 'z', so no NUL ends the text early: field 1 starts
                        // with 'b', then 'c', and 'z' is followed by 'a'.
                        return static_cast<char>('a' + (k + i) % 26);
                    } else if constexpr (std::is_floating_point_v<E>) {
                        // Small multiples of 0.75 are exact in binary, so float and double survive
                        // the trip through JSON text and can be compared for equality. The sign
                        // alternates by field: field 0 starts at 0.75, field 1 at -1.5.
                        return static_cast<E>((k + 1 + i) * (k % 2 != 0 ? -0.75 : 0.75));
                    } else if constexpr (std::is_signed_v<E>) {
                        // Negative values show up a lost sign bit: field 1, element 2 gives -(1 +
                        // 2 + 2) * 3 = -15.
                        return static_cast<E>(-(k + 2 + i) * 3);
                    } else {
                        // Counts down from the type's maximum, so the high bytes are used as well:
                        // a uint8_t at field 2, element 1 gets 255 - 3 = 252.
                        return static_cast<E>(std::numeric_limits<E>::max() - static_cast<E>(k + i));
                    }
                };
                auto& value = msg.*(fld.member);
                // A count of zero marks a scalar. The branch has to be constexpr, because indexing
                // a scalar would not compile.
                if constexpr (F::Shape::count == 0) {
                    value = value_for(0);
                } else {
                    for (std::size_t i = 0; i < F::Shape::count; ++i) {
                        value[i] = value_for(static_cast<int>(i));
                    }
                }
                ++k;
            };
            (one(f), ...);
        },
        Msg::fields());
    return msg;
}

TEST(GoldenFrames, NodeMavlinkFramesDecodeFieldForField)
{
    // One child process covers the whole table: each message id becomes an argument, so a message
    // added to the table is tested without a change here.
    std::vector<std::string> argv{"node", kScript, "produce"};
    for (const auto& info : veltraxon::mav::codec::all_messages()) {
        argv.push_back(std::to_string(info.id));
    }
    ChildProcess node(argv);
    node.close_stdin();
    // Output is drained before the wait. A child blocked on a full pipe would otherwise never
    // exit.
    const auto lines = json_lines(node.read_all(60s));
    ASSERT_EQ(node.wait(10s), 0);
    ASSERT_FALSE(lines.empty());

    std::size_t checked = 0;
    for (const auto& line : lines) {
        SCOPED_TRACE(line.dump());
        // A new parser for each line keeps bytes or state left by one frame from affecting the
        // next.
        FrameParser parser;
        int frames = 0;
        parser.parse_datagram(from_hex(line.at("hex").get<std::string>()), [&](const FrameView& frame) {
            ++frames;
            EXPECT_EQ(frame.message_id, line.at("msgid").get<std::uint32_t>());
            EXPECT_EQ(frame.system_id, 1);
            EXPECT_EQ(frame.component_id, 1);
            EXPECT_EQ(frame.version, line.at("variant") == "v1" ? 1 : 2);
            EXPECT_EQ(frame.signature.empty(), line.at("variant") != "v2-signed");
            EXPECT_EQ(decode_to_json(frame), line.at("fields"));
        });
        // The checks above sit in a callback and would pass unnoticed if the parser delivered
        // nothing, so the count is what proves that the frame was accepted, and just once.
        EXPECT_EQ(frames, 1);
        ++checked;
    }
    // Four variants (v1 where the id fits, v2, cut, signed) of every message.
    EXPECT_GE(checked, 3 * veltraxon::mav::codec::all_messages().size());
}

// The message as a MAVLink 1 reader sees it: its extension fields zero.
template <typename Msg>
Msg without_extensions(const Msg& msg)
{
    namespace codec = veltraxon::mav::codec;
    // Encodes the full payload, then decodes only its first base_length bytes. This works because
    // extension fields come after the base fields on the wire.
    std::array<std::uint8_t, codec::payload_length<Msg>()> payload{};
    codec::encode_payload(msg, payload.data());
    return codec::decode_payload<Msg>(std::span<const std::uint8_t>(payload.data(), codec::base_length<Msg>()));
}

// MAVLink 2 frames, and the MAVLink 1 frames we send a peer that reads nothing else.
TEST(GoldenFrames, OurFramesDecodeInNodeMavlink)
{
    std::vector<nlohmann::json> expected;
    std::string input;
    // Wraps from 255 to 0 when there are more than 256 frames. The expectation stores the same
    // wrapped value, so the comparison still holds.
    std::uint8_t sequence = 0;
    for (const std::uint8_t version : {2, 1}) {
        for (bool sparse : {false, true}) {
            std::apply(
                [&](auto... tags) {
                    auto one = [&](auto tag) {
                        using Msg = decltype(tag);
                        const Msg msg = sample_message<Msg>(sparse);
                        veltraxon::mav::codec::FrameBuffer buf{};
                        const std::size_t n =
                            veltraxon::mav::codec::write_frame(msg, {sequence, 245, 190}, buf, version);
                        // A failed ASSERT leaves only this lambda, not the test. It comes before
                        // input and expected grow, so the two stay in step.
                        ASSERT_GT(n, 0U) << Msg::kName << " has a MAVLink 1 form";
                        // The start byte tells the protocol versions apart: 0xFE opens a MAVLink 1
                        // frame, 0xFD a MAVLink 2 frame.
                        EXPECT_EQ(buf[0], version == 1 ? 0xFE : 0xFD);
                        input += to_hex(std::span<const std::uint8_t>(buf.data(), n)) + "\n";
                        const Msg seen = version == 1 ? without_extensions(msg) : msg;
                        expected.push_back({{"msgid", Msg::kId}, {"seq", sequence}, {"fields", message_json(seen)}});
                        ++sequence;
                    };
                    (one(tags), ...);
                },
                veltraxon::mav::codec::KnownMessages{});
        }
    }

    ChildProcess node({"node", kScript, "decode"});
    node.write(input);
    node.close_stdin();
    const auto lines = json_lines(node.read_all(60s));
    ASSERT_EQ(node.wait(10s), 0);
    // Results are matched with expectations by position, so the counts must agree before either is
    // indexed.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].dump());
        EXPECT_EQ(lines[i].at("msgid"), expected[i].at("msgid"));
        EXPECT_EQ(lines[i].at("sysid"), 245);
        EXPECT_EQ(lines[i].at("compid"), 190);
        EXPECT_EQ(lines[i].at("seq"), expected[i].at("seq"));
        EXPECT_EQ(lines[i].at("fields"), expected[i].at("fields"));
    }
}

}  // namespace
