// Test helper for the end-to-end schema test: lets an independent protobuf implementation compare
// its frames with those of the generated code.
//   veltraxon_frame_tool encode   prints "<name> <hex>" for a few frames the gateway sends
//   veltraxon_frame_tool decode   reads one frame as hex on stdin and prints it as protobuf JSON;
//                                 exit status 1 when the frame does not decode

#include <exception>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/util/json_util.h>

#include "hex.h"
#include "veltraxon/v1/envelope.pb.h"

namespace {

using veltraxon::v1::Envelope;

// A MAVLink ward whose link never came up: NaN position and battery, every sub-message present.
Envelope ward_state_without_telemetry() {
  // Serves the float fields; latitude and longitude are doubles and take their NaN from the double
  // type below.
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  Envelope envelope;
  auto& state = *envelope.mutable_ward_state();
  state.set_ward_id("sim-1");
  // The frames use fixed times and ids instead of the clock, so repeated runs encode the same
  // values.
  state.set_timestamp_ms(1765958400123);
  auto& position = *state.mutable_position();
  position.set_latitude_deg(std::numeric_limits<double>::quiet_NaN());
  position.set_longitude_deg(std::numeric_limits<double>::quiet_NaN());
  position.set_altitude_msl_m(nan);
  position.set_altitude_rel_m(nan);
  // The call alone marks velocity as present. Its components stay at zero and are left out, so it
  // goes on the wire as 22 00.
  state.mutable_velocity();
  state.mutable_battery()->set_voltage_v(nan);
  state.mutable_battery()->set_remaining_pct(nan);
  state.mutable_gps()->set_fix_type(veltraxon::v1::GPS_FIX_TYPE_NO_FIX);
  state.mutable_flight()->set_flight_mode(veltraxon::v1::FLIGHT_MODE_UNKNOWN);
  return envelope;
}

// A keep-out triangle whose lower limit is present at 0.0, the value that a reader without
// presence tracking would take for absent.
Envelope zone_with_floor_at_zero() {
  Envelope envelope;
  auto& zone = *envelope.mutable_zone();
  zone.set_zone_id("zone-1765958400123456789");
  // The last letter takes two bytes in UTF-8, so the field's length is 6 although the name has 5
  // characters.
  zone.set_name("Pad Ä");
  zone.set_type(veltraxon::v1::ZONE_TYPE_KEEP_OUT);
  // These coordinates are exact in binary (8.25 is 33 / 4), so both sides can compare them without
  // rounding.
  for (const auto& [lat, lon] : {std::pair{47.5, 8.25}, std::pair{47.5, 8.5}, std::pair{47.75, 8.5}}) {
    auto& vertex = *zone.add_vertices();
    vertex.set_latitude_deg(lat);
    vertex.set_longitude_deg(lon);
  }
  // An explicit call is needed: the limit is an optional field, and without it the field would be
  // missing from the frame.
  zone.set_altitude_min_m(0.0F);
  zone.set_altitude_max_m(120.0F);
  return envelope;
}

// One mission with a plan for each ward and a different upload state for each, so the frame covers
// nested repeated messages and a list whose entries set different fields.
Envelope fleet_mission_of_two_wards() {
  Envelope envelope;
  auto& mission = *envelope.mutable_fleet_mission();
  mission.set_fleet_mission_id("fleet-mission-1765958400123456789");
  mission.set_fleet_id("fleet-1765958400000000001");
  mission.set_mission_name("survey");
  mission.set_repeat_count(2);
  for (const char* ward : {"w1", "w2"}) {
    auto& plan = *mission.add_ward_plans();
    plan.set_ward_id(ward);
    auto& item = *plan.add_items();
    // Zero is the default of a plain uint32, so this value is not written; the reader must take
    // the missing field as 0.
    item.set_seq(0);
    item.set_action(veltraxon::v1::MISSION_ACTION_WAYPOINT);
    item.mutable_position()->set_latitude_deg(47.5);
    item.mutable_position()->set_longitude_deg(8.25);
    item.mutable_position()->set_altitude_rel_m(30.0F);
    item.set_hold_time_s(2.5F);
  }
  auto& first = *mission.add_ward_states();
  first.set_ward_id("w1");
  first.set_status(veltraxon::v1::WARD_MISSION_STATUS_UPLOADING);
  first.set_mission_id("fleet-mission-1765958400123456789-w1-1765958400200000000");
  auto& second = *mission.add_ward_states();
  second.set_ward_id("w2");
  second.set_status(veltraxon::v1::WARD_MISSION_STATUS_REJECTED);
  second.set_message("unknown ward_id: w2");
  second.set_mission_id("fleet-mission-1765958400123456789-w2-1765958400200000001");
  mission.set_status(veltraxon::v1::FLEET_MISSION_STATUS_ACTIVE);
  mission.set_created_at_ms(1765958400123);
  return envelope;
}

// An event without nested messages: strings, a 64-bit time and an enum.
Envelope command_rejected_event() {
  Envelope envelope;
  auto& event = *envelope.mutable_event();
  event.set_ward_id("w1");
  event.set_timestamp_ms(1765958400999);
  event.set_severity(veltraxon::v1::SEVERITY_WARNING);
  event.set_code("COMMAND_REJECTED");
  event.set_message("read-only session");
  return envelope;
}

// The hex itself contains blanks, so a reader must split each line at the first blank: the name
// stands before it, the whole frame after it.
int encode() {
  const std::pair<std::string_view, Envelope> frames[] = {
      {"ward_state_without_telemetry", ward_state_without_telemetry()},
      {"zone_with_floor_at_zero", zone_with_floor_at_zero()},
      {"fleet_mission_of_two_wards", fleet_mission_of_two_wards()},
      {"command_rejected_event", command_rejected_event()},
  };
  for (const auto& [name, envelope] : frames) {
    std::cout << name << ' ' << veltraxon::proto_test::to_hex(envelope.SerializeAsString()) << '\n';
  }
  return 0;
}

// Joins the input lines into one hex string before decoding, so a frame may be wrapped over
// several lines. A std::exception raised on the way is caught in main and also ends with status 1.
int decode() {
  std::string cleaned;
  for (std::string line; std::getline(std::cin, line);) {
    for (const char c : line) {
      // getline removes the line feed but leaves the carriage return of a CRLF ending, which is no
      // hex digit.
      if (c != '\r') cleaned.push_back(c);
    }
  }
  Envelope envelope;
  if (!envelope.ParseFromString(veltraxon::proto_test::from_hex(cleaned))) {
    std::cerr << "frame does not decode\n";
    return 1;
  }
  std::string json;
  // The default print options apply: field names in lowerCamelCase, and plain fields at their
  // default value left out.
  if (!google::protobuf::util::MessageToJsonString(envelope, &json).ok()) {
    std::cerr << "frame cannot be printed as JSON\n";
    return 1;
  }
  std::cout << json << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With any other number of arguments the mode stays empty, matches neither command and falls
  // through to the usage text. The view points into argv, which lives as long as the program.
  const std::string_view mode = argc == 2 ? argv[1] : "";
  try {
    if (mode == "encode") return encode();
    if (mode == "decode") return decode();
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: veltraxon_frame_tool encode|decode\n";
  // Differs from the 1 of a frame that does not decode, so a calling test can tell wrong usage
  // from a refused frame.
  return 2;
}
