#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace veltraxon_desktop_lib::strelix::json {

// A failure to read a JSON text into a record: what was wrong and where reading stopped.
class ReadError : public std::runtime_error {
 public:
  ReadError(const std::string& description, std::size_t line, std::size_t column);
  // "{description} at line {line} column {column}", lines and columns counted from 1.
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// A strict, streaming reader over one JSON text, for records whose readers must report the first
// problem in document order: a value of the wrong kind, a field given twice or missing, a syntax
// error, or anything but whitespace after the value. Whitespace is space, tab, line feed and
// carriage return. Every failure throws ReadError at the position where reading stopped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The first byte of the next value, after whitespace; throws at the end of the text.
  char peek_value();
  // Consumes the whitespace and checks that nothing else follows.
  void finish();

  // Objects: begin_object consumes '{'; next_key then yields each key together with its ':', or
  // nothing once '}' is consumed. Every key is followed by exactly one value
  // read with the calls below, after which next_key is called again.
  void begin_object();
  std::optional<std::string> next_key();
  // Arrays: begin_array consumes '['; next_element says whether a value follows (and stands
  // before it) or consumes ']'.
  void begin_array();
  bool next_element();

  // Values. An optional read yields nothing for null; every other mismatch throws
  // "invalid type: {found}, expected {expected}" or, for numbers out of range,
  // "invalid value: {found}, expected {expected}".
  std::string read_string();
  std::optional<std::string> read_optional_string();
  std::optional<std::uint64_t> read_optional_unsigned(std::uint64_t max, std::string_view expected);
  std::optional<bool> read_optional_bool();
  bool read_null();  // consumes a null when one stands next; false otherwise
  // Reads any value for syntax and forgets it.
  void skip_value();

  // Throws "invalid type: {what stands next}, expected {expected}".
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail(const std::string& description) const;

 private:
  enum class NumberKind { kUnsigned, kNegative, kFloat };
  struct Number {
    NumberKind kind = NumberKind::kUnsigned;
    std::uint64_t magnitude = 0;
    std::string text;
  };

  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  void expect_literal(std::string_view literal);
  void enter();
  void leave() { --depth_; }
  std::string parse_string();  // at the opening quote
  std::uint32_t parse_hex4();
  // At the hex digits of a backslash-u escape: the code point, of a surrogate pair too.
  std::uint32_t parse_unicode_escape();
  void append_utf8_run(std::string& out);
  Number parse_number();
  std::string describe_scalar_and_consume();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether its first member or element has been read.
  std::string first_flags_;
};

}  // namespace veltraxon_desktop_lib::strelix::json
