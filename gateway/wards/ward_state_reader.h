#pragma once

#include "telemetry.h"
#include "veltraxon/mav/telemetry.h"
#include "veltraxon/v1/common.pb.h"
#include "veltraxon/v1/telemetry.pb.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

namespace ward_state_internal {

// The library's flight mode as clients know it; never FLIGHT_MODE_UNSPECIFIED.
veltraxon::v1::FlightMode to_proto_flight_mode(veltraxon::mav::Telemetry::FlightMode mode);
veltraxon::v1::GpsFixType to_proto_fix_type(veltraxon::mav::Telemetry::FixType fix_type);

}  // namespace ward_state_internal

// Fills state with what one MAVLink ward looks like now, from the library's latest values read at
// once (never waiting for the vehicle): every field but the ward id and the tags, each set whether
// or not it was before, so that one message may serve ward after ward. The five sub-messages are
// always present, also before the link has ever come up.
void read_ward_state(WardConnection& connection, TelemetryInfo& telemetry, veltraxon::v1::WardState& state);

}  // namespace veltraxon::gateway
