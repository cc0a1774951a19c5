/*
 * Builds the text of two log lines about a ward's link: no vehicle found, and URL not opened. The
 * functions only format what they are given; the callers decide whether and when to log.
 */
#include "link_log.h"

#include <fmt/format.h>

#include "log_text.h"

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;

namespace {

std::string_view role_text(mav::SystemRole role) {
  switch (role) {
    case mav::SystemRole::Autopilot:
      return "autopilot";
    case mav::SystemRole::GroundStation:
      return "ground station";
    case mav::SystemRole::Other:
      return "no autopilot";
    case mav::SystemRole::Unknown:
      // Leaves the switch for the final return, which also answers for a value outside the enum.
      break;
  }
  return "no heartbeat";
}

}  // namespace

std::string no_vehicle_warning(std::string_view url, double discovery_s, std::uint32_t configured_system_id,
                               const std::vector<HeardSystem>& heard) {
  std::string line = fmt::format("no matching autopilot discovered on {} within {}s; ", log_text(url), discovery_s);
  if (configured_system_id == 0) {
    line += "waiting for any autopilot, ";
  } else {
    line += fmt::format("waiting for the autopilot of system {}, ", configured_system_id);
  }
  if (heard.empty()) {
    line += "nothing heard on this link";
    return line;
  }
  line += "heard on this link: ";
  // The list is cut at kMaxHeardSystems to keep the line short on a busy link. With ten systems
  // heard, eight are named and the line ends in " and 2 more".
  for (std::size_t i = 0; i < heard.size() && i < kMaxHeardSystems; ++i) {
    const HeardSystem& system = heard[i];
    line += fmt::format("{}system {} ({}{})", i == 0 ? "" : ", ", system.system_id, role_text(system.role),
                        system.connected ? "" : ", silent now");
  }
  if (heard.size() > kMaxHeardSystems) {
    line += fmt::format(" and {} more", heard.size() - kMaxHeardSystems);
  }
  return line;
}

std::string add_failure_error(std::string_view url, mav::ConnectionResult result) {
  // The number is printed for every result, so one without an explanation below can still be told
  // apart.
  std::string line = fmt::format("failed to add connection {}: result={}", log_text(url), static_cast<int>(result));
  switch (result) {
    case mav::ConnectionResult::BindError:
      line += " (the port is in use by another ward or process, or cannot be bound at that address)";
      break;
    case mav::ConnectionResult::ConnectionError:
      // The hint speaks of a device, so it is added for serial URLs only; other URLs keep the bare
      // number.
      if (url.starts_with("serial://")) {
        line += " (the serial device cannot be opened: missing, busy or not permitted)";
      }
      break;
    default:
      break;
  }
  return line;
}

}  // namespace veltraxon::gateway
