#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace veltraxon_desktop_lib::mavlink {

// Where the gateway finds the MAVLink autopilot, as the user chose it on the page. Its JSON form
// is an object tagged by `kind` ("serial" or "udp") with the variant's two fields beside the tag.
struct MavlinkSource {
  struct Serial {
    std::string port;
    std::uint32_t baud = 0;
    bool operator==(const Serial&) const = default;
  };
  struct Udp {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Udp&) const = default;
  };

  std::variant<Serial, Udp> value;

  bool operator==(const MavlinkSource&) const = default;

  // The connection URL of the ward seeded into fleet_state.yaml: "serial://{port}:{baud}" or
  // "udpin://{host}:{port}", text inserted as it stands.
  std::string connection_url() const;

  // Reads the JSON form (or the array form: tag first, then the variant's fields in order).
  // Failure texts name the offending value the way the page-command layer reports them, e.g.
  // "unknown variant `Serial`, expected `serial` or `udp`".
  static Result<MavlinkSource> from_json(const nlohmann::json& value);
};

}  // namespace veltraxon_desktop_lib::mavlink
