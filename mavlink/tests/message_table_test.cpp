// Checks every entry of our message table against the MAVLink XML definitions, read at run time.
#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "veltraxon/mav/codec/crc.h"
#include "veltraxon/mav/codec/message_table.h"

namespace {

using veltraxon::mav::codec::Crc;
using veltraxon::mav::codec::FieldInfo;
using veltraxon::mav::codec::MessageInfo;

// A field as defined in the XML, with an array type split up: "char[50]" becomes type char and
// array_length 50. A length of 0 means a scalar, which is not the same as an array of one.
struct XmlField {
    std::string type;
    std::size_t array_length{0};
    std::string name;
    bool extension{false};
};

struct XmlMessage {
    std::uint32_t id{0};
    std::vector<XmlField> fields;
};

// Size of one element in bytes. An unknown type makes at() throw, so it fails the test instead of
// entering the offsets with a made-up size.
std::size_t type_size(const std::string& type)
{
    static const std::map<std::string, std::size_t> sizes{
        {"char", 1},     {"uint8_t", 1},  {"int8_t", 1},   {"uint16_t", 2}, {"int16_t", 2}, {"uint32_t", 4},
        {"int32_t", 4},  {"uint64_t", 8}, {"int64_t", 8},  {"float", 4},    {"double", 8}};
    return sizes.at(type);
}

// Collects the messages of the three files by name, with their fields in the order of the XML. A
// name that occurs again in a later file replaces the earlier entry.
std::map<std::string, XmlMessage> load_definitions(const std::filesystem::path& dir)
{
    namespace pt = boost::property_tree;
    std::map<std::string, XmlMessage> out;
    const std::regex array_type(R"((\w+)\[(\d+)\])");
    for (const char* file : {"minimal.xml", "standard.xml", "common.xml"}) {
        pt::ptree tree;
        pt::read_xml((dir / file).string(), tree);
        const auto messages = tree.get_child_optional("mavlink.messages");
        if (!messages) {
            continue;
        }
        for (const auto& [tag, node] : *messages) {
            if (tag != "message") {
                continue;
            }
            XmlMessage msg;
            msg.id = node.get<std::uint32_t>("<xmlattr>.id");
            // The extensions element is a marker without content of its own: the fields that
            // follow it in the same message are extensions.
            bool in_extensions = false;
            for (const auto& [child_tag, child] : node) {
                if (child_tag == "extensions") {
                    in_extensions = true;
                } else if (child_tag == "field") {
                    XmlField f;
                    f.type = child.get<std::string>("<xmlattr>.type");
                    f.name = child.get<std::string>("<xmlattr>.name");
                    f.extension = in_extensions;
                    // A special type name for what is a plain uint8_t on the wire. It must be
                    // replaced here, because type_size does not know it and the checksum is
                    // computed over the plain name.
                    if (f.type == "uint8_t_mavlink_version") {
                        f.type = "uint8_t";
                    }
                    std::smatch m;
                    if (std::regex_match(f.type, m, array_type)) {
                        f.array_length = std::stoul(m[2].str());
                        f.type = m[1].str();
                    }
                    msg.fields.push_back(f);
                }
            }
            out[node.get<std::string>("<xmlattr>.name")] = msg;
        }
    }
    return out;
}

// The MAVLink definitions, from the shared test data.
std::filesystem::path definitions_dir()
{
    return std::filesystem::path(VELTRAXON_SHARED_DATA) / "mavlink";
}

// Wire order: base fields by element size (stable), then the extensions as defined.
std::vector<XmlField> wire_order(std::vector<XmlField> fields)
{
    auto ext = std::stable_partition(fields.begin(), fields.end(), [](const XmlField& f) { return !f.extension; });
    // Only the base fields are sorted, larger elements first, and an array counts by its element.
    // Fields uint8_t a, uint32_t b, uint16_t c, uint8_t d become b, c, a, d; the stable sort keeps
    // a before d.
    std::stable_sort(fields.begin(), ext,
                     [](const XmlField& a, const XmlField& b) { return type_size(a.type) > type_size(b.type); });
    return fields;
}

// Computes the byte that both ends mix into a frame's checksum so that differing definitions of a
// message are noticed. It covers the message name and the type and name of each base field, so the
// fields must already be in wire order.
std::uint8_t crc_extra_of(const std::string& name, const std::vector<XmlField>& ordered)
{
    auto add = [](std::uint16_t crc, const std::string& s) {
        return Crc::accumulate(crc, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    std::uint16_t crc = add(Crc::kInit, name + " ");
    for (const auto& f : ordered) {
        // Extensions stand last in wire order, so the first one ends the loop. Leaving them out
        // means that adding an extension does not change the result.
        if (f.extension) {
            break;
        }
        crc = add(crc, f.type + " ");
        crc = add(crc, f.name + " ");
        if (f.array_length != 0) {
            // The array length goes in as one raw byte, not as decimal text.
            crc = Crc::accumulate(crc, static_cast<std::uint8_t>(f.array_length));
        }
    }
    // Folds the 16 bits into 8 by combining both halves: 0x1234 gives 0x34 ^ 0x12 = 0x26.
    return static_cast<std::uint8_t>((crc & 0xFF) ^ (crc >> 8));
}

TEST(MessageTable, MatchesXmlDefinitions)
{
    const auto dir = definitions_dir();
    if (!std::filesystem::exists(dir / "common.xml")) {
        GTEST_SKIP() << "MAVLink definitions not found in " << dir
                     << " (the shared test data is absent; VELTRAXON_SHARED_DATA names its folder)";
    }
    const auto definitions = load_definitions(dir);

    for (const MessageInfo& info : veltraxon::mav::codec::all_messages()) {
        SCOPED_TRACE(std::string(info.name));
        const auto it = definitions.find(std::string(info.name));
        ASSERT_NE(it, definitions.end());
        EXPECT_EQ(info.id, it->second.id);

        const auto ordered = wire_order(it->second.fields);
        // The loop indexes both lists with the same i, so a difference in length has to stop the
        // test here.
        ASSERT_EQ(info.fields.size(), ordered.size());
        std::size_t offset = 0;
        std::size_t base = 0;
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            const FieldInfo& ours = info.fields[i];
            const XmlField& theirs = ordered[i];
            EXPECT_EQ(ours.name, theirs.name) << "field " << i;
            EXPECT_EQ(ours.type, theirs.type) << theirs.name;
            EXPECT_EQ(ours.array_length, theirs.array_length) << theirs.name;
            EXPECT_EQ(ours.extension, theirs.extension) << theirs.name;
            EXPECT_EQ(ours.offset, offset) << theirs.name;
            // A scalar has length 0 but takes up one element, hence the minimum of 1. For
            // uint32_t, uint16_t[3] and a uint8_t extension the offsets are 0, 4 and 10, with base
            // length 10 and full length 11.
            offset += type_size(theirs.type) * std::max<std::size_t>(1, theirs.array_length);
            if (!theirs.extension) {
                base = offset;
            }
        }
        EXPECT_EQ(info.length, offset);
        EXPECT_EQ(info.base_length, base);
        EXPECT_EQ(info.crc_extra, crc_extra_of(std::string(info.name), ordered));
    }
}

TEST(MessageTable, LooksUpByIdAndRejectsUnknownIds)
{
    for (const MessageInfo& info : veltraxon::mav::codec::all_messages()) {
        // Compares addresses, not contents: the lookup must return the table's own entry. Two
        // entries sharing an id would fail here, since one lookup cannot return both.
        EXPECT_EQ(veltraxon::mav::codec::find_message(info.id), &info);
    }
    // Tries an unknown id at each end of the range: a small one, and the largest that fits the
    // 24-bit id of MAVLink 2.
    EXPECT_EQ(veltraxon::mav::codec::find_message(2), nullptr);
    EXPECT_EQ(veltraxon::mav::codec::find_message(0xFFFFFF), nullptr);
}

}  // namespace
