#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace veltraxon_desktop_lib {

// How argument-reading messages name an offending JSON value: its kind and, for scalars, the value
// itself ("integer `5`", "floating point `57600.5`", "string \"abc\"", "boolean `true`", "null",
// "sequence", "map").
std::string json_value_text(const nlohmann::json& value);

}  // namespace veltraxon_desktop_lib
