/*
 * Fills one ward_info message: id and class come straight from the caller, the remaining fields
 * from the system pointer, with the version query made last.
 */
#include "ward_info.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "serialize_envelope.h"
#include "veltraxon/mav/info.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

namespace {

// With 1, 14, 3 and hash "ab12" this gives "1.14.3 (ab12)"; an empty hash gives plain "1.14.3".
std::string firmware_version(const veltraxon::mav::Info::Version& version) {
  std::string text = fmt::format("{}.{}.{}", version.flight_sw_major, version.flight_sw_minor,
                                 version.flight_sw_patch);
  if (!version.flight_sw_git_hash.empty()) {
    text += " (" + version.flight_sw_git_hash + ")";
  }
  return text;
}

}  // namespace

v1::Envelope ward_info_envelope(const std::string& ward_id,
                                const std::shared_ptr<veltraxon::mav::System>& system,
                                v1::WardClass ward_class) {
  v1::Envelope envelope;
  // A reference into the envelope, so every setter below writes to what is returned.
  auto& info = *envelope.mutable_ward_info();
  info.set_ward_id(ward_id);
  info.set_ward_class(ward_class);
  // A null system leaves the vehicle fields unset and must not reach the dereference below.
  if (system) {
    info.set_autopilot("PX4");
    info.set_mavlink_system_id(system->get_system_id());
    const veltraxon::mav::Info vehicle_info(system);
    const auto [result, version] = vehicle_info.get_version();
    // On failure the autopilot and system id set above still go out.
    if (result == veltraxon::mav::Info::Result::Success) {
      info.set_firmware_version(firmware_version(version));
    } else {
      spdlog::warn("could not query firmware version: result={}", static_cast<int>(result));
    }
  }
  return envelope;
}

}  // namespace veltraxon::gateway
