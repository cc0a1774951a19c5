#pragma once

#include <sstream>
#include <string>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

// The library's text for one of its results ("Success", "Command Denied", "Timeout", ...), as
// acknowledgements and log lines carry it. Every result enum of the library prints itself.
template <typename Result>
std::string result_name(Result result) {
  std::ostringstream text;
  text << result;
  return text.str();
}

// Logs "{name} succeeded" or "{name} failed: {result}" and hands the result on.
template <typename Result>
Result log_result(const char* name, Result result) {
  if (result == Result::Success) {
    spdlog::info("{} succeeded", name);
  } else {
    spdlog::error("{} failed: {}", name, result_name(result));
  }
  return result;
}

}  // namespace veltraxon::gateway
