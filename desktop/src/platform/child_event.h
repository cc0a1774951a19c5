#pragma once

#include <optional>
#include <string>

namespace veltraxon_desktop_lib::platform {

// One event of a child process: a line of its output (bytes, without the line terminator), a
// failure of the facility itself, or the child's end, which comes after every line.
struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };

  Kind kind = Kind::Terminated;
  std::string text;  // the line's bytes, or the error text
  std::optional<int> exit_code;
  std::optional<int> signal;
};

}  // namespace veltraxon_desktop_lib::platform
