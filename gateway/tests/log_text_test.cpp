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

TEST(LogText, EscapesControlsSeparatorsBidiAndBrokenUtf8AndCutsLongText) {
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
      // Unicode controls, separators and bidirectional formatting, each as \uNNNN.
      {"nel\xc2\x85", 256, "nel\\u0085"},
      {"csi\xc2\x9b" "31m", 256, "csi\\u009b31m"},
      {"c1 first\xc2\x80 last\xc2\x9f", 256, "c1 first\\u0080 last\\u009f"},
      {"nbsp\xc2\xa0", 256, "nbsp\xc2\xa0"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", 256, "line\\u2028para\\u2029"},
      {"rlo\xe2\x80\xaegnp.exe", 256, "rlo\\u202egnp.exe"},
      {"lre\xe2\x80\xaa pdf\xe2\x80\xac", 256, "lre\\u202a pdf\\u202c"},
      {"isolates\xe2\x81\xa6\xe2\x81\xa9", 256, "isolates\\u2066\\u2069"},
      {"dash\xe2\x80\x94ok\xf0\x9f\x9a\x81", 256, "dash\xe2\x80\x94ok\xf0\x9f\x9a\x81"},
      // Bytes that are not UTF-8: a lone C1 byte, a stray continuation, an overlong NUL, a
      // surrogate, a sequence cut short.
      {"raw\x9b", 256, "raw\\x9b"},
      {"x\xa9y", 256, "x\\xa9y"},
      {"\xc0\x80", 256, "\\xc0\\x80"},
      {"\xed\xa0\x80", 256, "\\xed\\xa0\\x80"},
      {"end\xe2\x80", 256, "end\\xe2\\x80"},
      // A cut never splits a character.
      {"caf\xc3\xa9", 4, "caf..."},
      {"caf\xc3\xa9", 5, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_text(c.input, c.cap), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace veltraxon::gateway
