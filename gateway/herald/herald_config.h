#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace veltraxon::gateway {

// Reads the herald section of gateway.yaml for one of the Herald listeners: read_keys gets the
// section (empty when absent) and takes the keys it knows, throwing on a value of the wrong kind.
// Returns false when the file is missing (an info line) or cannot be read or parsed (an error
// line); the listener then keeps all of its defaults, also those that read_keys had replaced.
bool read_herald_section(const std::string& config_path, std::string_view listener,
                         std::string_view default_host, std::uint16_t default_port,
                         const std::function<void(const YAML::Node&)>& read_keys);

}  // namespace veltraxon::gateway
