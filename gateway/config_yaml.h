#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

namespace veltraxon::gateway {

// A configuration file that exists but cannot be read, or whose shape is wrong.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document at `path`, or nullopt when the file is missing (its status cannot be determined or
// nothing exists there). Anything that exists is loaded: a file that cannot be read (a directory
// included) throws ConfigError, text that is not YAML throws YAML::Exception, and a document that
// is neither empty nor a mapping throws ConfigError. An empty document has no keys.
std::optional<YAML::Node> load_config_file(const std::string& path);

// The section `name` of a document. An absent, null or empty section has no keys; a scalar or a
// sequence in its place throws ConfigError.
YAML::Node config_section(const YAML::Node& parent, const char* name);

// Each takes `key` from `section` into `value` only when the key is present; otherwise `value`
// keeps what it holds. A value of the wrong form throws YAML::Exception, following yaml-cpp's own
// conversions: a key without a value reads as the text "null"; a port is a whole number up to
// 65535 in decimal, 0x-hexadecimal or 0-prefixed octal; a flag is true/false, yes/no, on/off.
void read_text(const YAML::Node& section, const char* key, std::string& value);
void read_port(const YAML::Node& section, const char* key, std::uint16_t& value);
void read_flag(const YAML::Node& section, const char* key, bool& value);

}  // namespace veltraxon::gateway
