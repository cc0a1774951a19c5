// The ground-station mission file importers, on files as QGroundControl and Mission Planner write them.
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mission_planner_import.h"
#include "qgc_plan_import.h"

namespace {

using namespace veltraxon::mav;
using namespace veltraxon::mav::detail;
using Result = MissionRaw::Result;
using Items = std::vector<MissionRaw::MissionItem>;

// Reads in binary mode, so the bytes of a fixture reach the importer unchanged. In text mode a
// platform may turn CRLF into LF, and the line end cases below would then no longer test what they
// say.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(VELTRAXON_SOURCE_DIR) + "/mavlink/tests/fixtures/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened and a file that is empty both leave the text empty. Throwing
    // here names the fixture, where the test would otherwise report a puzzling parse failure.
    if (text.str().empty()) {
        throw std::runtime_error("missing fixture " + name);
    }
    return text.str();
}

std::vector<std::uint32_t> commands(const Items& items)
{
    std::vector<std::uint32_t> out;
    for (const auto& item : items) {
        out.push_back(item.command);
    }
    return out;
}

// Each list is numbered on its own from zero, so the fence and rally lists start over rather than
// carry on from the mission. The type is 0 for the mission, 1 for the fence and 2 for rally
// points. An empty list passes, which is why callers compare the commands first.
void expect_numbered(const Items& items, std::uint32_t mission_type)
{
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].seq, i);
        EXPECT_EQ(items[i].mission_type, mission_type);
    }
}

TEST(QgcPlanImport, SurveyPlanWithFenceAndRallyPoints)
{
    const auto [result, data] = import_qgc_plan(fixture("survey.plan"));
    ASSERT_EQ(result, Result::Success);

    // The survey's stored items stand in its place.
    EXPECT_EQ(commands(data.mission_items), (std::vector<std::uint32_t>{22, 178, 16, 16, 206, 16, 206, 20}));
    expect_numbered(data.mission_items, 0);
    const auto& takeoff = data.mission_items[0];
    EXPECT_EQ(takeoff.frame, 3U);
    EXPECT_EQ(takeoff.current, 1U);
    EXPECT_EQ(takeoff.autocontinue, 1U);
    // Positions in a global frame are stored as degrees times 1e7 in an integer, so 47.3977419
    // degrees becomes 473977419.
    EXPECT_EQ(takeoff.x, 473977419);
    EXPECT_EQ(takeoff.y, 85455938);
    EXPECT_EQ(takeoff.z, 20.0F);
    // NaN is unequal to itself, so EXPECT_EQ could not check this value.
    EXPECT_TRUE(std::isnan(takeoff.param4));
    // Outside a global frame, x and y are plain numbers.
    const auto& speed = data.mission_items[1];
    EXPECT_EQ(speed.frame, 2U);
    EXPECT_EQ(speed.current, 0U);
    EXPECT_EQ(speed.param1, 1.0F);
    EXPECT_EQ(speed.param2, 7.5F);
    EXPECT_EQ(speed.param3, -1.0F);
    EXPECT_EQ(speed.x, 0);
    EXPECT_EQ(data.mission_items[2].param1, 2.0F);
    EXPECT_EQ(data.mission_items[5].y, 85469000);

    EXPECT_EQ(commands(data.geofence_items), (std::vector<std::uint32_t>{5001, 5001, 5001, 5001, 5004}));
    expect_numbered(data.geofence_items, 1);
    // A polygon vertex carries the vertex count of its polygon, here 4 for the four 5001 items.
    // The circle at index 4 carries its radius in the same field.
    EXPECT_EQ(data.geofence_items[0].param1, 4.0F);
    EXPECT_EQ(data.geofence_items[2].x, 473965000);
    EXPECT_EQ(data.geofence_items[2].y, 85480000);
    EXPECT_EQ(data.geofence_items[4].param1, 25.5F);
    EXPECT_EQ(data.geofence_items[4].x, 473981200);

    EXPECT_EQ(commands(data.rally_items), (std::vector<std::uint32_t>{5100, 5100}));
    expect_numbered(data.rally_items, 2);
    EXPECT_EQ(data.rally_items[1].x, 473991000);
    EXPECT_EQ(data.rally_items[1].z, 15.0F);
}

TEST(QgcPlanImport, BrokenPlansFailToParse)
{
    using Change = std::function<void(nlohmann::json&)>;
    // The explicit reference return type matters: with a deduced type the lambda would return a
    // copy, and the changes below would leave the plan as it was.
    auto item = [](nlohmann::json& plan, int index) -> nlohmann::json& { return plan["mission"]["items"][index]; };
    // Each entry breaks one rule of a plan that is otherwise good. Erasing params index 6 leaves
    // six of seven, 70000 does not fit the 16-bit command, and 300 degrees times 1e7 is
    // 3000000000, more than a 32-bit integer holds. The fence entry erases index 0 twice because
    // the second vertex moves down after the first erase, which takes four vertices to two.
    const std::vector<std::pair<const char*, Change>> changes{
        {"no geofence section", [](nlohmann::json& p) { p.erase("geoFence"); }},
        {"no rally section", [](nlohmann::json& p) { p.erase("rallyPoints"); }},
        {"no mission", [](nlohmann::json& p) { p.erase("mission"); }},
        {"another file type", [](nlohmann::json& p) { p["fileType"] = "GeoFence"; }},
        {"plan version", [](nlohmann::json& p) { p["version"] = 2; }},
        {"mission version", [](nlohmann::json& p) { p["mission"]["version"] = 1; }},
        {"geofence version", [](nlohmann::json& p) { p["geoFence"]["version"] = 1; }},
        {"items not a list", [](nlohmann::json& p) { p["mission"]["items"] = nlohmann::json::object(); }},
        {"unknown item type", [&](nlohmann::json& p) { item(p, 0)["type"] = "Waypoint"; }},
        {"six params", [&](nlohmann::json& p) { item(p, 0)["params"].erase(6); }},
        {"command as text", [&](nlohmann::json& p) { item(p, 0)["command"] = "22"; }},
        {"command too big", [&](nlohmann::json& p) { item(p, 0)["command"] = 70000; }},
        {"negative frame", [&](nlohmann::json& p) { item(p, 0)["frame"] = -1; }},
        {"latitude too big", [&](nlohmann::json& p) { item(p, 0)["params"][4] = 300.0; }},
        {"complex item without its items",
         [&](nlohmann::json& p) { item(p, 3).erase("TransectStyleComplexItem"); }},
        {"fence of two vertices", [](nlohmann::json& p) { p["geoFence"]["polygons"][0]["polygon"].erase(0); p["geoFence"]["polygons"][0]["polygon"].erase(0); }},
    };
    const auto good = nlohmann::json::parse(fixture("survey.plan"));
    for (const auto& [name, change] : changes) {
        // A fresh copy for every case keeps the changes from adding up, so a failure belongs to
        // the named change alone.
        auto plan = good;
        change(plan);
        EXPECT_EQ(import_qgc_plan(plan.dump()).first, Result::FailedToParseQgcPlan) << name;
    }
    // 100000 nested arrays are well-formed JSON but no plan. The importer has to answer with a
    // parse failure here too, not run out of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Passing deep as c_str() gives the list elements one type, const char*, from which each pass
    // builds its string. The variable deep has to stay alive for the whole loop.
    for (const std::string text : {"", "not json", "{\"fileType\": \"Plan\"", deep.c_str()}) {
        EXPECT_EQ(import_qgc_plan(text).first, Result::FailedToParseQgcPlan) << text.substr(0, 20);
    }
}

TEST(QgcPlanImport, EmptyPlanHasNoItems)
{
    // Sections that are present with empty lists make a valid plan, whereas a missing section is a
    // parse failure in the test above. The importer therefore has to tell absent from empty.
    const std::string plan = R"({"fileType": "Plan", "version": 1, "groundStation": "QGroundControl",
        "mission": {"version": 2, "items": [], "plannedHomePosition": [47.39, 8.54, 488]},
        "geoFence": {"version": 2, "circles": [], "polygons": []},
        "rallyPoints": {"version": 2, "points": []}})";
    const auto [result, data] = import_qgc_plan(plan);
    EXPECT_EQ(result, Result::Success);
    EXPECT_TRUE(data.mission_items.empty());
    EXPECT_TRUE(data.geofence_items.empty());
    EXPECT_TRUE(data.rally_items.empty());
}

std::string without_carriage_returns(std::string text)
{
    std::erase(text, '\r');
    return text;
}

TEST(MissionPlannerImport, HomeRowIsSkippedWithEitherLineEnd)
{
    const auto crlf = fixture("field.waypoints");
    // The same mission must come out of the text as stored, with bare LF line ends, and with blank
    // lines after the last row.
    for (const auto& text : {crlf, without_carriage_returns(crlf), crlf + "\r\n\r\n"}) {
        const auto [result, data] = import_mission_planner(text);
        ASSERT_EQ(result, Result::Success);
        EXPECT_EQ(commands(data.mission_items), (std::vector<std::uint32_t>{22, 16, 19, 178, 21}));
        // The numbers are those of the imported list, not of the file: with the home row dropped,
        // the row after it becomes item 0.
        expect_numbered(data.mission_items, 0);
        EXPECT_TRUE(data.geofence_items.empty());
        const auto& waypoint = data.mission_items[1];
        EXPECT_EQ(waypoint.frame, 3U);
        EXPECT_EQ(waypoint.current, 0U);
        EXPECT_EQ(waypoint.autocontinue, 1U);
        EXPECT_EQ(waypoint.param1, 5.0F);
        EXPECT_EQ(waypoint.param2, 2.0F);
        EXPECT_EQ(waypoint.x, 473985306);
        EXPECT_EQ(waypoint.y, 85462771);
        EXPECT_EQ(waypoint.z, 30.0F);
        EXPECT_EQ(data.mission_items[3].param2, 7.5F);
        EXPECT_EQ(data.mission_items[4].x, 473979000);
    }
}

TEST(MissionPlannerImport, HomeAloneIsAnEmptyMission)
{
    // A header alone and a header with just the home row both succeed. No items is a valid result
    // here, unlike the empty text in the next test.
    for (const std::string text : {"QGC WPL 110\n", "QGC WPL 110\r\n0\t1\t0\t16\t0\t0\t0\t0\t47.39\t8.54\t488\t1\r\n"}) {
        const auto [result, data] = import_mission_planner(text);
        EXPECT_EQ(result, Result::Success);
        EXPECT_TRUE(data.mission_items.empty());
    }
}

TEST(MissionPlannerImport, BrokenListsFailToParse)
{
    const std::string home = "0\t1\t0\t16\t0\t0\t0\t0\t47.39\t8.54\t488\t1\n";
    const std::string header = "QGC WPL 110\n";
    // A row needs exactly twelve fields, so both eleven and thirteen fail. Frame 300 does not fit
    // in 8 bits, and 470.39 degrees times 1e7 is 4703900000, beyond a 32-bit integer. The last
    // case shows that the home row is checked even though it is left out of the result.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"other version", "QGC WPL 120\n" + home},
        {"no header", home + home},
        {"eleven fields", header + home + "1\t0\t3\t16\t0\t0\t0\t0\t47.39\t8.54\t30\n"},
        {"thirteen fields", header + home + "1\t0\t3\t16\t0\t0\t0\t0\t47.39\t8.54\t30\t1\t1\n"},
        {"a word", header + home + "1\t0\t3\t16\tfast\t0\t0\t0\t47.39\t8.54\t30\t1\n"},
        {"frame out of range", header + home + "1\t0\t300\t16\t0\t0\t0\t0\t47.39\t8.54\t30\t1\n"},
        {"latitude too big", header + home + "1\t0\t3\t16\t0\t0\t0\t0\t470.39\t8.54\t30\t1\n"},
        {"broken home row", header + "0\t1\t0\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(import_mission_planner(text).first, Result::FailedToParseMissionPlannerPlan) << name;
    }
}

}  // namespace
