#pragma once

#include <cstdint>
#include <string>

#include "veltraxon/v1/common.pb.h"

namespace veltraxon::gateway {

// The configuration of one MAVLink ward: what a client's AddWard names, and one entry of the ward
// file. Never changed once the ward is built.
struct WardConfig {
  std::string ward_id;
  std::string connection_url;
  // 0 binds the first autopilot heard on the link.
  std::uint32_t mavlink_system_id = 0;
  veltraxon::v1::WardClass ward_class = veltraxon::v1::WARD_CLASS_UNSPECIFIED;
  std::string name;  // kept in the ward file, sent nowhere

  bool operator==(const WardConfig&) const = default;
};

}  // namespace veltraxon::gateway
