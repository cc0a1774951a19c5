#include "log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace veltraxon::gateway {
namespace {

struct Case {
  std::string input;
  std::size_t cap;
  std::string expected;
};

TEST(LogText, EscapesControlCharactersAndCutsLongText) {
  const Case cases[] = {
      {"sitl-1", 256, "sitl-1"},
      {"a\nfake line", 256, "a\\nfake line"},
      {"cr\rtab\t", 256, "cr\\rtab\\t"},
      {std::string("nul\0byte", 8), 256, "nul\\x00byte"},
      {"esc\x1b[31m", 256, "esc\\x1b[31m"},
      {"del\x7f", 256, "del\\x7f"},
      {"back\\slash", 256, "back\\\\slash"},
      {"abcdef", 3, "abc..."},
      {"caf\xc3\xa9", 256, "caf\xc3\xa9"},
      {"", 256, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_text(c.input, c.cap), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace veltraxon::gateway
