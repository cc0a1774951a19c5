#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veltraxon/mav/connection_result.h"
#include "veltraxon/mav/system.h"

namespace veltraxon::gateway {

// A system heard on a ward's link, as the ward's log lines name it.
struct HeardSystem {
  std::uint32_t system_id = 0;
  veltraxon::mav::SystemRole role = veltraxon::mav::SystemRole::Unknown;
  bool connected = false;  // its heartbeats still come
};

// The warning of a ward that found no vehicle on its link within the wait-report delay:
// "no matching autopilot discovered on URL within 3s; waiting for the autopilot of system 2, heard
// on this link: system 1 (autopilot)". configured_system_id 0 waits for any autopilot. At most
// kMaxHeardSystems systems are named, then how many more.
std::string no_vehicle_warning(std::string_view url, double discovery_s, std::uint32_t configured_system_id,
                               const std::vector<HeardSystem>& heard);
inline constexpr std::size_t kMaxHeardSystems = 8;

// The error of a URL the library did not open: "failed to add connection URL: result=N (what
// that means)".
std::string add_failure_error(std::string_view url, veltraxon::mav::ConnectionResult result);

}  // namespace veltraxon::gateway
