// Which ids and names of a request are held to the limit, and how a repeated one is cut.
#include "app/id_limit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;

// The longest text that passes and the shortest that does not, one byte apart, so that an
// off-by-one in the limit shows up in either direction.
const std::string kAtLimit(kMaxIdBytes, 'a');
const std::string kOver(kMaxIdBytes + 1, 'a');

// Each case puts one text into one field of an otherwise nearly empty request, so the reported
// field name can come from that field alone.
TEST(IdLimit, IdsAndNamesOfEveryRequestAreFoundWhereverTheyAre) {
  struct Case {
    std::function<void(v1::Envelope&, const std::string&)> fill;
    std::string field;  // empty: the text is not limited
  };
  const std::vector<Case> cases = {
      {[](auto& e, const auto& t) { e.mutable_command()->set_command_id(t); }, "command_id"},
      {[](auto& e, const auto& t) { e.mutable_command()->set_ward_id(t); }, "ward_id"},
      {[](auto& e, const auto& t) { e.mutable_mission_upload()->set_mission_id(t); }, "mission_id"},
      {[](auto& e, const auto& t) { e.mutable_mission_upload()->set_name(t); }, "name"},
      {[](auto& e, const auto& t) { e.mutable_mission_file_upload()->set_ward_id(t); }, "ward_id"},
      {[](auto& e, const auto& t) { e.mutable_add_ward()->set_request_id(t); }, "request_id"},
      {[](auto& e, const auto& t) { e.mutable_add_ward()->set_name(t); }, "name"},
      {[](auto& e, const auto& t) { e.mutable_rename_fleet()->set_fleet_id(t); }, "fleet_id"},
      {[](auto& e, const auto& t) { e.mutable_update_zone()->set_zone_id(t); }, "zone_id"},
      {[](auto& e, const auto& t) { e.mutable_create_fleet_mission()->set_mission_name(t); },
       "mission_name"},
      {[](auto& e, const auto& t) {
         // The first plan holds a short id and the second the text under test: the expected index
         // 1 shows that the search goes past a good element and counts from zero.
         auto& request = *e.mutable_update_fleet_mission_routes();
         request.add_ward_plans()->set_ward_id("w1");
         request.add_ward_plans()->set_ward_id(t);
       },
       "ward_plans[1].ward_id"},
      // Texts that are no ids: a URL, a description, a mission file.
      {[](auto& e, const auto& t) { e.mutable_add_ward()->set_connection_url(t); }, ""},
      {[](auto& e, const auto& t) { e.mutable_create_fleet()->set_description(t); }, ""},
      {[](auto& e, const auto& t) { e.mutable_mission_file_upload()->set_raw_content(t); }, ""},
  };
  for (const auto& c : cases) {
    v1::Envelope at_limit;
    c.fill(at_limit, kAtLimit);
    EXPECT_FALSE(find_overlong_id(at_limit)) << c.field;
    v1::Envelope over;
    c.fill(over, kOver);
    // The reported size is that of the whole text, 257 bytes for a limit of 256, not the part that
    // would fit.
    const auto found = find_overlong_id(over);
    // For a text that is not limited, even the overlong value must go unreported.
    if (c.field.empty()) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found) << c.field;
    EXPECT_EQ(found->field, c.field);
    EXPECT_EQ(found->bytes, kMaxIdBytes + 1);
  }
  // A request without a payload has nothing to search and gives no result.
  EXPECT_FALSE(find_overlong_id(v1::Envelope()));
}

TEST(IdLimit, ATextIsCutAtACharacterBoundary) {
  EXPECT_EQ(cut_to_id_limit(kAtLimit), kAtLimit);
  EXPECT_EQ(cut_to_id_limit(kOver), kAtLimit);
  // A two-byte character across the limit goes whole; one that ends at it stays.
  const std::string across = std::string(kMaxIdBytes - 1, 'a') + "\xC3\xA9" + "z";
  // With a limit of 256, 255 letters are followed by a character in bytes 256 and 257. Cutting at
  // 256 would leave half of it, which is invalid UTF-8, so the result is 255 bytes.
  EXPECT_EQ(cut_to_id_limit(across), std::string(kMaxIdBytes - 1, 'a'));
  const std::string ending = std::string(kMaxIdBytes - 2, 'a') + "\xC3\xA9" + "z";
  // Here 254 letters and the two-byte character fill exactly 256 bytes, and only the "z" goes.
  EXPECT_EQ(cut_to_id_limit(ending), std::string(kMaxIdBytes - 2, 'a') + "\xC3\xA9");
}

}  // namespace
}  // namespace veltraxon::gateway
