/*
 * Walks one JSON text from front to back without building a tree: the caller asks for the kind of
 * value it expects, and the reader either hands it over or throws. The calls share one cursor,
 * pos_, which moves only forward, so the first problem in document order is the one reported. Each
 * open container has an entry in first_flags_ and counts towards depth_; both are added by the
 * begin calls and removed when next_key or next_element consumes the closing bracket. A caller
 * must therefore drain a container it has begun, reading or skipping one value per key or element,
 * and call finish after the outermost value.
 */
#include "relay/json_reader.h"

#include <limits>

#include "platform/utf8.h"

namespace veltraxon_desktop_lib::strelix::json {
namespace {

// Deeper nesting is refused rather than followed: the text may come from the network.
constexpr int kMaxDepth = 128;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Escapes only quotes and backslashes, as the result goes into error messages and not back into
// JSON: a"b becomes "a\"b".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Picks the UTF-8 length from the size of cp and puts six bits into each continuation byte. U+20AC
// takes the three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC. Surrogates must be
// combined or refused beforehand, since nothing here checks for them.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// what() carries the bare description, while text() adds the position.
ReadError::ReadError(const std::string& description, std::size_t line, std::size_t column)
    : std::runtime_error(description),
      text_(description + " at line " + std::to_string(line) + " column " + std::to_string(column)) {}

// Rescans the text from its start to find the position, so the reading path need not count lines.
// The column is the number of bytes consumed on the current line, which is why several callers
// step past the offending byte before failing.
void Reader::fail(const std::string& description) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw ReadError(description, line, column);
}

void Reader::skip_whitespace() {
  while (!at_end() && is_whitespace(text_[pos_])) ++pos_;
}

char Reader::peek_value() {
  skip_whitespace();
  if (at_end()) fail("EOF while parsing a value");
  return text_[pos_];
}

// For the text "1 x" the cursor is moved past the x, so the error names column 3.
void Reader::finish() {
  skip_whitespace();
  if (at_end()) return;
  ++pos_;  // the position names the offending character
  fail("trailing characters");
}

void Reader::enter() {
  // Objects and arrays share this count: the 128th open container is accepted and the 129th
  // throws. This also bounds the recursion of skip_value.
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

void Reader::begin_object() {
  if (peek_value() != '{') fail_invalid_type("map");
  enter();
  ++pos_;
  // '1' means that no member has been read yet, so next_key expects no comma.
  first_flags_.push_back('1');
}

std::optional<std::string> Reader::next_key() {
  skip_whitespace();
  if (at_end()) fail("EOF while parsing an object");
  const bool first = first_flags_.back() == '1';
  // Tested before the comma, so that both an empty object and one whose last value has just been
  // read can close here.
  if (text_[pos_] == '}') {
    ++pos_;
    first_flags_.pop_back();
    leave();
    return std::nullopt;
  }
  // Only later members need a comma. In "{,", the comma is not consumed here and fails below as
  // something that is not a key.
  if (!first) {
    if (text_[pos_] != ',') fail("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (at_end()) fail("EOF while parsing a value");
    // Reached only after a comma, so {"a":1,} is refused although a plain closing brace is
    // accepted above.
    if (text_[pos_] == '}') fail("trailing comma");
  }
  first_flags_.back() = '0';
  if (text_[pos_] != '"') fail("key must be a string");
  std::string key = parse_string();
  skip_whitespace();
  if (at_end()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail("expected `:`");
  ++pos_;
  return key;
}

void Reader::begin_array() {
  if (peek_value() != '[') fail_invalid_type("sequence");
  enter();
  ++pos_;
  first_flags_.push_back('1');
}

// Follows the same scheme as next_key, but leaves the cursor before the element. After "[", a
// stray comma still yields true, and the read of the value then rejects it.
bool Reader::next_element() {
  skip_whitespace();
  if (at_end()) fail("EOF while parsing a list");
  const bool first = first_flags_.back() == '1';
  if (text_[pos_] == ']') {
    ++pos_;
    first_flags_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (at_end()) fail("EOF while parsing a value");
    if (text_[pos_] == ']') fail("trailing comma");
  }
  first_flags_.back() = '0';
  return true;
}

std::string Reader::read_string() {
  if (peek_value() != '"') fail_invalid_type("a string");
  return parse_string();
}

std::optional<std::string> Reader::read_optional_string() {
  if (read_null()) return std::nullopt;
  return read_string();
}

std::optional<std::uint64_t> Reader::read_optional_unsigned(std::uint64_t max, std::string_view expected) {
  if (read_null()) return std::nullopt;
  const char c = peek_value();
  // parse_number relies on its caller having seen a minus or a digit, so other kinds are turned
  // away first.
  if (c != '-' && (c < '0' || c > '9')) fail_invalid_type(expected);
  const Number number = parse_number();
  // fail never returns, so the first two cases cannot run on into the next. "-0" arrives as
  // kUnsigned and yields 0, while 1.0 counts as floating point even though its value is whole.
  switch (number.kind) {
    case NumberKind::kFloat:
      fail("invalid type: floating point `" + number.text + "`, expected " + std::string(expected));
    case NumberKind::kNegative:
      fail("invalid value: integer `" + number.text + "`, expected " + std::string(expected));
    case NumberKind::kUnsigned:
      break;
  }
  // With a max of 65535, 70000 is an invalid value; an integer too large for 64 bits has already
  // been refused above as a floating point type.
  if (number.magnitude > max) {
    fail("invalid value: integer `" + number.text + "`, expected " + std::string(expected));
  }
  return number.magnitude;
}

std::optional<bool> Reader::read_optional_bool() {
  if (read_null()) return std::nullopt;
  const char c = peek_value();
  if (c == 't') {
    expect_literal("true");
    return true;
  }
  if (c == 'f') {
    expect_literal("false");
    return false;
  }
  fail_invalid_type("a boolean");
}

bool Reader::read_null() {
  // A leading n commits to null: "nul" throws instead of returning false.
  if (peek_value() != 'n') return false;
  expect_literal("null");
  return true;
}

void Reader::skip_value() {
  switch (peek_value()) {
    case '{':
      begin_object();
      while (next_key()) skip_value();
      return;
    case '[':
      begin_array();
      while (next_element()) skip_value();
      return;
    default:
      // Scalars go through the full parse, so a bad escape or number is reported even in a value
      // nobody wants; the description is dropped.
      describe_scalar_and_consume();
      return;
  }
}

// A scalar is read to its end first, which gives its text for the message and lets a syntax error
// inside it take precedence. Of an object or array only the opening bracket is consumed.
void Reader::fail_invalid_type(std::string_view expected) {
  const char c = peek_value();
  std::string found;
  if (c == '{') {
    ++pos_;
    found = "map";
  } else if (c == '[') {
    ++pos_;
    found = "sequence";
  } else {
    found = describe_scalar_and_consume();
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Does not look at what follows the literal: in "nullx" the x is left for the next comma, bracket
// or finish check to refuse.
void Reader::expect_literal(std::string_view literal) {
  for (const char c : literal) {
    if (at_end()) fail("EOF while parsing a value");
    if (text_[pos_] != c) fail("expected ident");
    ++pos_;
  }
}

std::string Reader::describe_scalar_and_consume() {
  const char c = peek_value();
  switch (c) {
    case '"':
      return "string " + quoted(parse_string());
    case 't':
      expect_literal("true");
      return "boolean `true`";
    case 'f':
      expect_literal("false");
      return "boolean `false`";
    case 'n':
      expect_literal("null");
      return "null";
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const Number number = parse_number();
    return (number.kind == NumberKind::kFloat ? "floating point `" : "integer `") + number.text + "`";
  }
  fail("expected value");
}

// Checks the JSON number grammar first and converts afterwards. The magnitude is set only for
// integers; a kFloat result carries just its text.
Reader::Number Reader::parse_number() {
  Number number;
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) fail("EOF while parsing a value");
  // A zero must stand alone before the point or exponent: 0.5 passes, 012 fails.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') fail("invalid number");
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  } else {
    fail("invalid number");
  }
  bool fractional = false;
  if (!at_end() && text_[pos_] == '.') {
    fractional = true;
    ++pos_;
    if (at_end()) fail("EOF while parsing a value");
    if (text_[pos_] < '0' || text_[pos_] > '9') fail("invalid number");
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    fractional = true;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) fail("EOF while parsing a value");
    if (text_[pos_] < '0' || text_[pos_] > '9') fail("invalid number");
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  // The original spelling is kept so that messages quote the number as it was written.
  number.text = std::string(text_.substr(start, pos_ - start));
  if (fractional) {
    number.kind = NumberKind::kFloat;
    return number;
  }
  // Integers beyond 64 bits are read as floating point, as a JSON reader with 64-bit integers does.
  std::uint64_t magnitude = 0;
  for (std::size_t i = negative ? 1 : 0; i < number.text.size(); ++i) {
    const auto digit = static_cast<std::uint64_t>(number.text[i] - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. At magnitude
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum; a digit 6 lowers the
    // limit to 1844674407370955160 and the number becomes kFloat.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      number.kind = NumberKind::kFloat;
      return number;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative && magnitude > 0) {
    // The negative range reaches one further than the positive: -9223372036854775808 stays an
    // integer, -9223372036854775809 becomes kFloat.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      number.kind = NumberKind::kFloat;
      return number;
    }
    number.kind = NumberKind::kNegative;
  }
  number.magnitude = magnitude;
  return number;
}

std::uint32_t Reader::parse_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) fail("EOF while parsing a string");
    // The byte is consumed before it is checked, so an error position includes the bad digit.
    const char c = text_[pos_++];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      fail("invalid escape");
    }
  }
  return value;
}

void Reader::append_utf8_run(std::string& out) {
  // Up to the next quote, backslash or control character: one run that must be valid UTF-8.
  std::size_t end = pos_;
  // Bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so none of these stops can cut one
  // in half.
  while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
         static_cast<unsigned char>(text_[end]) >= 0x20) {
    ++end;
  }
  const std::string_view run = text_.substr(pos_, end - pos_);
  // Fails before pos_ moves, so the position reported is where the run begins, not the bad byte.
  if (!platform::is_valid_utf8(run)) fail("invalid unicode code point");
  out.append(run);
  pos_ = end;
}

std::uint32_t Reader::parse_unicode_escape() {
  std::uint32_t cp = parse_hex4();
  // A low surrogate may only come second, so one standing first is refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      fail("unexpected end of hex escape");
    }
    pos_ += 2;
    const std::uint32_t low = parse_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  return cp;
}

// Alternates between plain runs, copied whole, and single escapes until the closing quote. The run
// is never empty, because the quote, control and backslash cases are handled before it, so each
// pass advances.
std::string Reader::parse_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      append_utf8_run(out);
      continue;
    }
    ++pos_;
    if (at_end()) fail("EOF while parsing a string");
    const char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        // An escaped zero becomes a real NUL byte inside the string, so callers must go by its
        // size and not by a terminator.
        append_code_point(out, parse_unicode_escape());
        break;
      default:
        fail("invalid escape");
    }
  }
}

}  // namespace veltraxon_desktop_lib::strelix::json
