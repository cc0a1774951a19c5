#pragma once

#include <memory>
#include <string>

#include "veltraxon/mav/system.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// The WardInfo of a MAVLink ward: its id and class and, once it has bound a vehicle, the vehicle's
// autopilot, system id and firmware version (asked of the vehicle now; left out, with a warning,
// when it cannot be had).
veltraxon::v1::Envelope ward_info_envelope(const std::string& ward_id,
                                           const std::shared_ptr<veltraxon::mav::System>& system,
                                           veltraxon::v1::WardClass ward_class);

}  // namespace veltraxon::gateway
