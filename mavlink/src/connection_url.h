#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "veltraxon/mav/connection_result.h"

namespace veltraxon::mav::detail {

struct UdpEndpoint {
    std::string host;  // never empty after parsing
    std::uint16_t port{0};
};

struct SerialEndpoint {
    std::string path;
    std::uint32_t baud{0};
};

using Endpoint = std::variant<UdpEndpoint, SerialEndpoint>;

// Parses udp://host:port (empty host: 127.0.0.1), udpin://host:port (host required) and
// serial://path[:baud] (57600 when no rate is given; the rate must be a standard one).
// Either an endpoint or ConnectionUrlInvalid / BaudrateUnknown.
std::variant<Endpoint, ConnectionResult> parse_connection_url(const std::string& url);

// True for the rates the serial driver can set.
bool is_standard_baud(std::uint32_t baud);

}  // namespace veltraxon::mav::detail
