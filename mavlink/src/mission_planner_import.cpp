/*
 * Parses a waypoint list held in memory into raw mission items. The text is cut into lines, a line
 * into fields and the fields into checked numbers, using views into the caller's string instead of
 * copies. The helpers return an empty optional on bad input, and the import then fails as a whole,
 * so a partly read mission is not returned.
 */
#include "mission_planner_import.h"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "import_coordinates.h"

namespace veltraxon::mav::detail {
namespace {

using Item = MissionRaw::MissionItem;

constexpr std::string_view kHeader = "QGC WPL 110";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kFieldCount = 12;

// Removing '\r' here is what makes CRLF files work. A blank line gives an empty view.
std::string_view trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Fields are separated by tabs; a run of spaces is taken as a separator too.
std::vector<std::string_view> fields_of(std::string_view line)
{
    // Separator runs collapse, so an empty field between two tabs vanishes; the row then has 11
    // fields and parse_row() refuses it.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        auto end = line.find_first_of(" \t", start);
        end = end == std::string_view::npos ? line.size() : end;
        out.push_back(line.substr(start, end - start));
        pos = end;
    }
    return out;
}

// The whole field must be digits: "1.0" stops at the point and is refused, and so is "-1". "70000"
// parses but exceeds a max of 0xFFFF.
std::optional<std::uint32_t> unsigned_field(std::string_view s, std::uint32_t max)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// from_chars ignores the locale, so the decimal sign is a point everywhere; "1,5" stops at the
// comma and is refused.
std::optional<double> double_field(std::string_view s)
{
    double value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Item> parse_row(std::string_view line)
{
    const auto f = fields_of(line);
    if (f.size() != kFieldCount) {
        return std::nullopt;
    }
    const auto index = unsigned_field(f[0], 0xFFFF);
    const auto current = unsigned_field(f[1], 1);
    const auto frame = unsigned_field(f[2], 0xFF);
    const auto command = unsigned_field(f[3], 0xFFFF);
    const auto autocontinue = unsigned_field(f[11], 1);
    std::array<std::optional<double>, 7> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Fields 4 to 10 land in numbers 0 to 6: four params, then latitude, longitude and
        // altitude.
        numbers[i] = double_field(f[4 + i]);
        if (!numbers[i]) {
            return std::nullopt;
        }
    }
    // Must precede the coordinate encoding, which dereferences frame.
    if (!index || !current || !frame || !command || !autocontinue) {
        return std::nullopt;
    }
    // The encoding depends on the frame, so the same number may be stored differently from row to
    // row.
    const auto x = encode_coordinate(*numbers[4], *frame);
    const auto y = encode_coordinate(*numbers[5], *frame);
    if (!x || !y) {
        return std::nullopt;
    }
    Item item;
    item.frame = *frame;
    item.command = *command;
    item.current = *current;
    item.autocontinue = *autocontinue;
    item.param1 = static_cast<float>(*numbers[0]);
    item.param2 = static_cast<float>(*numbers[1]);
    item.param3 = static_cast<float>(*numbers[2]);
    item.param4 = static_cast<float>(*numbers[3]);
    item.x = *x;
    item.y = *y;
    item.z = static_cast<float>(*numbers[6]);
    return item;
}

}  // namespace

std::pair<MissionRaw::Result, MissionRaw::MissionImportData> import_mission_planner(const std::string& text)
{
    const std::pair<MissionRaw::Result, MissionRaw::MissionImportData> failed{
        MissionRaw::Result::FailedToParseMissionPlannerPlan, {}};
    std::string_view rest(text);
    if (rest.starts_with(kByteOrderMark)) {
        rest.remove_prefix(kByteOrderMark.size());
    }
    bool header_seen = false;
    bool home_seen = false;
    MissionRaw::MissionImportData data;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        // Without a final newline eol is npos; substr then takes the remainder, and rest becomes
        // empty to end the loop.
        const auto line = trim(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (!header_seen) {
            // Tested before blank lines are skipped, so the header has to be the very first line.
            if (line != kHeader) {
                return failed;
            }
            header_seen = true;
            continue;
        }
        if (line.empty()) {
            continue;
        }
        auto item = parse_row(line);
        if (!item) {
            return failed;
        }
        // The home row is dropped only after parsing, so a malformed one still fails the import.
        if (!home_seen) {
            home_seen = true;
            continue;
        }
        // Numbering restarts without home and ignores the file's index: rows 0, 1, 2 give one home
        // and items 0 and 1.
        item->seq = static_cast<std::uint32_t>(data.mission_items.size());
        data.mission_items.push_back(*item);
    }
    // Reached with no header only for empty text. A header alone succeeds with no items.
    if (!header_seen) {
        return failed;
    }
    return {MissionRaw::Result::Success, std::move(data)};
}

}  // namespace veltraxon::mav::detail
