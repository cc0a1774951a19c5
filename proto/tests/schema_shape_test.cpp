// The schema's shape, written out as data and compared with the descriptors compiled into the
// generated code. Clients, the fleet-mission database and the Herald sources all depend on these
// numbers, names and types, so any change to them has to show up here first.

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "herald/v0/herald.pb.h"
#include "veltraxon/v1/envelope.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// `type`: a scalar's protobuf name, "message <full name>", "enum <full name>" or "map<K, V>".
// `label`: "" for a plain singular field (no presence unless it is a message), "repeated",
// "optional" (proto3 explicit presence) or "oneof <name>".
struct FieldShape {
  // The number identifies the field in a binary frame; the name is what JSON and text format rest
  // on. Changing either breaks a different group of readers, so both are compared.
  int number;
  std::string_view name;
  // Compared as text with the result of type_of, so a message or enum needs its package but no
  // leading dot, as in "enum veltraxon.v1.WardClass".
  std::string_view type;
  // The default lets a plain field be written with three values; a label is given just where it
  // says something.
  std::string_view label = "";
};

// The expected form of one top-level message. A message without fields, such as ArmCommand, has an
// empty list, and the comparison then demands that the real one is empty too.
struct MessageShape {
  std::string_view name;
  // In the order of the .proto source, not by number: Envelope lists 14 to 31 for the gateway
  // before 10 for the clients. Sorting a list here would make the test fail.
  std::vector<FieldShape> fields;
  // Single numbers; a reserved range such as 2 to 4 would be listed as 2, 3, 4. The empty default
  // is an expectation as well: it says that the message reserves nothing.
  std::vector<int> reserved_numbers = {};
  std::vector<std::string_view> reserved_names = {};
};

// Number and name are both checked, since binary frames carry the number while JSON normally
// carries the name.
struct EnumValueShape {
  int number;
  std::string_view name;
};

// The values stand in declaration order, as the descriptor returns them. In the enums listed here
// that is also the numeric order, starting at 0 as proto3 requires.
struct EnumShape {
  std::string_view name;
  std::vector<EnumValueShape> values;
};

// One .proto file and the unit the tests run on: each row becomes one parameter of SchemaShape. A
// new .proto file needs a row of its own; until then just the import list of the file that uses it
// would show the change.
struct FileShape {
  // The path as protoc was given it. It is the lookup key in the descriptor pool, so it must match
  // character by character.
  std::string_view path;
  std::string_view package;
  // Direct imports in source order; what those files import in turn is not listed here.
  std::vector<std::string_view> imports;
  std::vector<EnumShape> enums;        // in declaration order
  std::vector<MessageShape> messages;  // in declaration order
};

// clang-format off
const std::vector<FileShape>& expected_schema() {
  // A function-local static is built on the first call, so test registration cannot meet a table
  // that is not ready yet. The views inside point to string literals, so they stay valid when a
  // row is copied into a test parameter.
  static const std::vector<FileShape> schema = {
    {"veltraxon/v1/common.proto", "veltraxon.v1", {},
     {
       {"WardClass", {{0, "WARD_CLASS_UNSPECIFIED"}, {1, "WARD_CLASS_MULTIROTOR"}, {2, "WARD_CLASS_FIXED_WING"},
                      {3, "WARD_CLASS_VTOL"}, {4, "WARD_CLASS_HELICOPTER"}, {5, "WARD_CLASS_GROUND"},
                      {6, "WARD_CLASS_UNDERWATER"}, {7, "WARD_CLASS_SURFACE_VESSEL"},
                      {8, "WARD_CLASS_LIVESTOCK_TAG"}, {9, "WARD_CLASS_GENERIC_TRACKER"}}},
       {"FlightMode", {{0, "FLIGHT_MODE_UNSPECIFIED"}, {1, "FLIGHT_MODE_MANUAL"}, {2, "FLIGHT_MODE_HOLD"},
                       {3, "FLIGHT_MODE_MISSION"}, {4, "FLIGHT_MODE_RETURN"}, {5, "FLIGHT_MODE_TAKEOFF"},
                       {6, "FLIGHT_MODE_LAND"}, {7, "FLIGHT_MODE_OFFBOARD"}, {8, "FLIGHT_MODE_POSITION"},
                       {9, "FLIGHT_MODE_UNKNOWN"}}},
       {"GpsFixType", {{0, "GPS_FIX_TYPE_UNSPECIFIED"}, {1, "GPS_FIX_TYPE_NO_FIX"}, {2, "GPS_FIX_TYPE_FIX_2D"},
                       {3, "GPS_FIX_TYPE_FIX_3D"}, {4, "GPS_FIX_TYPE_RTK"}}},
       {"Severity", {{0, "SEVERITY_UNSPECIFIED"}, {1, "SEVERITY_INFO"}, {2, "SEVERITY_WARNING"},
                     {3, "SEVERITY_CRITICAL"}, {4, "SEVERITY_EMERGENCY"}}},
       {"WardOrigin", {{0, "WARD_ORIGIN_UNSPECIFIED"}, {1, "WARD_ORIGIN_HARDWARE"}, {2, "WARD_ORIGIN_SITL"},
                       {3, "WARD_ORIGIN_SYNTHETIC"}}},
     },
     {
       {"GeoPoint", {{1, "latitude_deg", "double"}, {2, "longitude_deg", "double"},
                     {3, "altitude_msl_m", "float"}, {4, "altitude_rel_m", "float"}}},
       {"VelocityNed", {{1, "north_m_s", "float"}, {2, "east_m_s", "float"}, {3, "down_m_s", "float"}}},
     }},

    {"veltraxon/v1/telemetry.proto", "veltraxon.v1", {"veltraxon/v1/common.proto"},
     {},
     {
       {"WardInfo", {{1, "ward_id", "string"}, {2, "ward_class", "enum veltraxon.v1.WardClass"},
                     {3, "autopilot", "string"}, {4, "firmware_version", "string"},
                     {5, "mavlink_system_id", "uint32"}, {6, "origin", "enum veltraxon.v1.WardOrigin"}}},
       {"Battery", {{1, "voltage_v", "float"}, {2, "remaining_pct", "float"}}},
       {"Gps", {{1, "fix_type", "enum veltraxon.v1.GpsFixType"}, {2, "num_satellites", "uint32"},
                {3, "hdop", "float"}}},
       {"FlightState", {{1, "flight_mode", "enum veltraxon.v1.FlightMode"}, {2, "armed", "bool"},
                        {3, "in_air", "bool"}}},
       {"WardState", {{1, "ward_id", "string"}, {2, "timestamp_ms", "uint64"},
                      {3, "position", "message veltraxon.v1.GeoPoint"},
                      {4, "velocity", "message veltraxon.v1.VelocityNed"}, {5, "heading_deg", "float"},
                      {6, "battery", "message veltraxon.v1.Battery"}, {7, "gps", "message veltraxon.v1.Gps"},
                      {8, "health_ok", "bool"}, {9, "connected", "bool"},
                      {10, "flight", "message veltraxon.v1.FlightState"},
                      {11, "tags", "string", "repeated"}}},
       {"Event", {{1, "ward_id", "string"}, {2, "timestamp_ms", "uint64"},
                  {3, "severity", "enum veltraxon.v1.Severity"}, {4, "code", "string"}, {5, "message", "string"}}},
     }},

    {"veltraxon/v1/command.proto", "veltraxon.v1", {"veltraxon/v1/common.proto"},
     {
       {"CommandStatus", {{0, "COMMAND_STATUS_UNSPECIFIED"}, {1, "COMMAND_STATUS_ACCEPTED"},
                          {2, "COMMAND_STATUS_EXECUTING"}, {3, "COMMAND_STATUS_SUCCESS"},
                          {4, "COMMAND_STATUS_REJECTED"}, {5, "COMMAND_STATUS_TIMEOUT"}}},
       {"MissionAction", {{0, "MISSION_ACTION_UNSPECIFIED"}, {1, "MISSION_ACTION_WAYPOINT"},
                          {2, "MISSION_ACTION_TAKEOFF"}, {3, "MISSION_ACTION_LAND"}, {4, "MISSION_ACTION_RTL"},
                          {5, "MISSION_ACTION_HOLD"}}},
       {"MissionFileFormat", {{0, "MISSION_FILE_FORMAT_UNSPECIFIED"}, {1, "MISSION_FILE_FORMAT_QGC_PLAN"},
                              {2, "MISSION_FILE_FORMAT_MISSION_PLANNER_WPL"}}},
     },
     {
       {"ArmCommand", {}},
       {"DisarmCommand", {{1, "force", "bool"}}},
       {"TakeoffCommand", {{1, "altitude_rel_m", "float"}}},
       {"LandCommand", {}},
       {"ReturnToLaunchCommand", {}},
       {"GotoCommand", {{1, "target", "message veltraxon.v1.GeoPoint"}, {2, "speed_m_s", "float"}}},
       {"StartMissionCommand", {}},
       {"PauseMissionCommand", {}},
       {"Command", {{1, "command_id", "string"}, {2, "ward_id", "string"}, {3, "timestamp_ms", "uint64"},
                    {10, "arm", "message veltraxon.v1.ArmCommand", "oneof action"},
                    {11, "disarm", "message veltraxon.v1.DisarmCommand", "oneof action"},
                    {12, "takeoff", "message veltraxon.v1.TakeoffCommand", "oneof action"},
                    {13, "land", "message veltraxon.v1.LandCommand", "oneof action"},
                    {14, "rtl", "message veltraxon.v1.ReturnToLaunchCommand", "oneof action"},
                    {15, "goto", "message veltraxon.v1.GotoCommand", "oneof action"},
                    {16, "start_mission", "message veltraxon.v1.StartMissionCommand", "oneof action"},
                    {17, "pause_mission", "message veltraxon.v1.PauseMissionCommand", "oneof action"}}},
       {"CommandAck", {{1, "command_id", "string"}, {2, "ward_id", "string"},
                       {3, "status", "enum veltraxon.v1.CommandStatus"}, {4, "message", "string"}}},
       {"MissionItem", {{1, "seq", "uint32"}, {2, "action", "enum veltraxon.v1.MissionAction"},
                        {3, "position", "message veltraxon.v1.GeoPoint"}, {4, "speed_m_s", "float"},
                        {5, "hold_time_s", "float"}, {6, "acceptance_radius_m", "float"}}},
       {"Mission", {{1, "mission_id", "string"}, {2, "ward_id", "string"}, {3, "name", "string"},
                    {4, "items", "message veltraxon.v1.MissionItem", "repeated"}, {5, "repeat_count", "uint32"}}},
       {"MissionProgress", {{1, "ward_id", "string"}, {2, "mission_id", "string"}, {3, "current_seq", "uint32"},
                            {4, "total_items", "uint32"}, {5, "finished", "bool"}}},
       {"MissionFileUpload", {{1, "ward_id", "string"}, {2, "format", "enum veltraxon.v1.MissionFileFormat"},
                              {3, "raw_content", "string"}}},
       {"MissionDownloadRequest", {{1, "ward_id", "string"}}},
     }},

    {"veltraxon/v1/fleet.proto", "veltraxon.v1", {"veltraxon/v1/common.proto", "veltraxon/v1/command.proto"},
     {
       {"WardConfigStatus", {{0, "WARD_CONFIG_STATUS_UNSPECIFIED"}, {1, "WARD_CONFIG_STATUS_ACCEPTED"},
                             {2, "WARD_CONFIG_STATUS_REJECTED"}}},
       {"FleetAckStatus", {{0, "FLEET_ACK_STATUS_UNSPECIFIED"}, {1, "FLEET_ACK_STATUS_ACCEPTED"},
                           {2, "FLEET_ACK_STATUS_REJECTED"}}},
       {"ZoneType", {{0, "ZONE_TYPE_UNSPECIFIED"}, {1, "ZONE_TYPE_KEEP_IN"}, {2, "ZONE_TYPE_KEEP_OUT"}}},
       {"ZoneAckStatus", {{0, "ZONE_ACK_STATUS_UNSPECIFIED"}, {1, "ZONE_ACK_STATUS_ACCEPTED"},
                          {2, "ZONE_ACK_STATUS_REJECTED"}}},
       {"WardMissionStatus", {{0, "WARD_MISSION_STATUS_UNSPECIFIED"}, {1, "WARD_MISSION_STATUS_UPLOADING"},
                              {2, "WARD_MISSION_STATUS_ACTIVE"}, {3, "WARD_MISSION_STATUS_REJECTED"},
                              {4, "WARD_MISSION_STATUS_STOPPING"}, {5, "WARD_MISSION_STATUS_STOPPED"}}},
       {"FleetMissionStatus", {{0, "FLEET_MISSION_STATUS_UNSPECIFIED"}, {1, "FLEET_MISSION_STATUS_ACTIVE"},
                               {2, "FLEET_MISSION_STATUS_STOPPING"}, {3, "FLEET_MISSION_STATUS_STOPPED"}}},
       {"FleetMissionAckStatus", {{0, "FLEET_MISSION_ACK_STATUS_UNSPECIFIED"},
                                  {1, "FLEET_MISSION_ACK_STATUS_ACCEPTED"},
                                  {2, "FLEET_MISSION_ACK_STATUS_REJECTED"}}},
       {"FleetMissionStopAction", {{0, "FLEET_MISSION_STOP_ACTION_UNSPECIFIED"}, {1, "FLEET_MISSION_STOP_ACTION_RTL"},
                                   {2, "FLEET_MISSION_STOP_ACTION_HOLD"}, {3, "FLEET_MISSION_STOP_ACTION_LAND"}}},
     },
     {
       {"AddWard", {{1, "request_id", "string"}, {2, "ward_id", "string"}, {3, "name", "string"},
                    {4, "ward_class", "enum veltraxon.v1.WardClass"}, {5, "connection_url", "string"},
                    {6, "mavlink_system_id", "uint32"}}},
       {"RemoveWard", {{1, "request_id", "string"}, {2, "ward_id", "string"}}},
       {"WardConfigAck", {{1, "request_id", "string"}, {2, "ward_id", "string"},
                          {3, "status", "enum veltraxon.v1.WardConfigStatus"}, {4, "message", "string"}}},
       {"Fleet", {{1, "fleet_id", "string"}, {2, "name", "string"}, {3, "description", "string"},
                  {4, "ward_ids", "string", "repeated"}}},
       {"CreateFleet", {{1, "request_id", "string"}, {2, "name", "string"}, {3, "description", "string"}}},
       {"RenameFleet", {{1, "request_id", "string"}, {2, "fleet_id", "string"}, {3, "name", "string"},
                        {4, "description", "string"}}},
       {"DeleteFleet", {{1, "request_id", "string"}, {2, "fleet_id", "string"}}},
       {"AddWardToFleet", {{1, "request_id", "string"}, {2, "fleet_id", "string"}, {3, "ward_id", "string"}}},
       {"RemoveWardFromFleet", {{1, "request_id", "string"}, {2, "fleet_id", "string"}, {3, "ward_id", "string"}}},
       {"FleetAck", {{1, "request_id", "string"}, {2, "status", "enum veltraxon.v1.FleetAckStatus"},
                     {3, "message", "string"}, {4, "fleet_id", "string"}}},
       {"Zone", {{1, "zone_id", "string"}, {2, "name", "string"}, {3, "type", "enum veltraxon.v1.ZoneType"},
                 {4, "vertices", "message veltraxon.v1.GeoPoint", "repeated"},
                 {5, "altitude_min_m", "float", "optional"}, {6, "altitude_max_m", "float", "optional"}}},
       {"CreateZone", {{1, "request_id", "string"}, {2, "name", "string"}, {3, "type", "enum veltraxon.v1.ZoneType"},
                       {4, "vertices", "message veltraxon.v1.GeoPoint", "repeated"},
                       {5, "altitude_min_m", "float", "optional"}, {6, "altitude_max_m", "float", "optional"}}},
       {"UpdateZone", {{1, "request_id", "string"}, {2, "zone_id", "string"}, {3, "name", "string"},
                       {4, "type", "enum veltraxon.v1.ZoneType"},
                       {5, "altitude_min_m", "float", "optional"}, {6, "altitude_max_m", "float", "optional"}}},
       {"DeleteZone", {{1, "request_id", "string"}, {2, "zone_id", "string"}}},
       {"ZoneAck", {{1, "request_id", "string"}, {2, "status", "enum veltraxon.v1.ZoneAckStatus"},
                    {3, "message", "string"}, {4, "zone_id", "string"}}},
       {"WardMissionPlan", {{1, "ward_id", "string"},
                            {2, "items", "message veltraxon.v1.MissionItem", "repeated"}}},
       {"WardMissionState", {{1, "ward_id", "string"}, {2, "status", "enum veltraxon.v1.WardMissionStatus"},
                             {3, "message", "string"}, {4, "mission_id", "string"}}},
       {"FleetMission", {{1, "fleet_mission_id", "string"}, {2, "fleet_id", "string"},
                         {3, "mission_name", "string"}, {4, "repeat_count", "uint32"},
                         {5, "ward_plans", "message veltraxon.v1.WardMissionPlan", "repeated"},
                         {6, "ward_states", "message veltraxon.v1.WardMissionState", "repeated"},
                         {7, "status", "enum veltraxon.v1.FleetMissionStatus"}, {8, "created_at_ms", "uint64"}}},
       {"CreateFleetMission", {{1, "request_id", "string"}, {2, "fleet_id", "string"},
                               {3, "mission_name", "string"},
                               {4, "ward_plans", "message veltraxon.v1.WardMissionPlan", "repeated"},
                               {5, "repeat_count", "uint32"}}},
       {"FleetMissionAck", {{1, "request_id", "string"}, {2, "fleet_mission_id", "string"},
                            {3, "status", "enum veltraxon.v1.FleetMissionAckStatus"}, {4, "message", "string"}}},
       {"StopFleetMission", {{1, "request_id", "string"}, {2, "fleet_mission_id", "string"},
                             {3, "action", "enum veltraxon.v1.FleetMissionStopAction"}}},
       {"RemoveFleetMission", {{1, "request_id", "string"}, {2, "fleet_mission_id", "string"}}},
       {"UpdateFleetMissionRoutes", {{1, "request_id", "string"}, {2, "fleet_mission_id", "string"},
                                     {3, "mission_name", "string"},
                                     {4, "ward_plans", "message veltraxon.v1.WardMissionPlan", "repeated"},
                                     {5, "repeat_count", "uint32"}}},
     }},

    {"veltraxon/v1/envelope.proto", "veltraxon.v1",
     {"veltraxon/v1/telemetry.proto", "veltraxon/v1/command.proto", "veltraxon/v1/fleet.proto"},
     {},
     {
       {"Envelope",
        {
          // Gateway to clients.
          {1, "ward_info", "message veltraxon.v1.WardInfo", "oneof payload"},
          {2, "ward_state", "message veltraxon.v1.WardState", "oneof payload"},
          {3, "event", "message veltraxon.v1.Event", "oneof payload"},
          {4, "command_ack", "message veltraxon.v1.CommandAck", "oneof payload"},
          {5, "mission_progress", "message veltraxon.v1.MissionProgress", "oneof payload"},
          {6, "ward_config_ack", "message veltraxon.v1.WardConfigAck", "oneof payload"},
          {14, "mission_download", "message veltraxon.v1.Mission", "oneof payload"},
          {17, "fleet", "message veltraxon.v1.Fleet", "oneof payload"},
          {18, "zone", "message veltraxon.v1.Zone", "oneof payload"},
          {19, "fleet_ack", "message veltraxon.v1.FleetAck", "oneof payload"},
          {20, "zone_ack", "message veltraxon.v1.ZoneAck", "oneof payload"},
          {30, "fleet_mission", "message veltraxon.v1.FleetMission", "oneof payload"},
          {31, "fleet_mission_ack", "message veltraxon.v1.FleetMissionAck", "oneof payload"},
          // Clients to gateway.
          {10, "command", "message veltraxon.v1.Command", "oneof payload"},
          {11, "mission_upload", "message veltraxon.v1.Mission", "oneof payload"},
          {12, "add_ward", "message veltraxon.v1.AddWard", "oneof payload"},
          {13, "remove_ward", "message veltraxon.v1.RemoveWard", "oneof payload"},
          {15, "mission_file_upload", "message veltraxon.v1.MissionFileUpload", "oneof payload"},
          {16, "mission_download_request", "message veltraxon.v1.MissionDownloadRequest", "oneof payload"},
          {21, "create_fleet", "message veltraxon.v1.CreateFleet", "oneof payload"},
          {22, "rename_fleet", "message veltraxon.v1.RenameFleet", "oneof payload"},
          {23, "delete_fleet", "message veltraxon.v1.DeleteFleet", "oneof payload"},
          {24, "add_ward_to_fleet", "message veltraxon.v1.AddWardToFleet", "oneof payload"},
          {25, "remove_ward_from_fleet", "message veltraxon.v1.RemoveWardFromFleet", "oneof payload"},
          {26, "create_zone", "message veltraxon.v1.CreateZone", "oneof payload"},
          {27, "update_zone", "message veltraxon.v1.UpdateZone", "oneof payload"},
          {28, "delete_zone", "message veltraxon.v1.DeleteZone", "oneof payload"},
          {32, "create_fleet_mission", "message veltraxon.v1.CreateFleetMission", "oneof payload"},
          {33, "stop_fleet_mission", "message veltraxon.v1.StopFleetMission", "oneof payload"},
          {34, "remove_fleet_mission", "message veltraxon.v1.RemoveFleetMission", "oneof payload"},
          {35, "update_fleet_mission_routes", "message veltraxon.v1.UpdateFleetMissionRoutes", "oneof payload"},
        },
        {29},
        {"fleet_mission_assignment"}},
     }},

    {"herald/v0/herald.proto", "herald.v0", {},
     {
       {"EntityClass", {{0, "ENTITY_CLASS_UNSPECIFIED"}, {1, "ENTITY_CLASS_MULTIROTOR"},
                        {2, "ENTITY_CLASS_FIXED_WING"}, {3, "ENTITY_CLASS_VTOL"}, {4, "ENTITY_CLASS_HELICOPTER"},
                        {5, "ENTITY_CLASS_GROUND_VEHICLE"}, {6, "ENTITY_CLASS_LIVESTOCK_TAG"},
                        {7, "ENTITY_CLASS_GENERIC_TRACKER"}}},
     },
     {
       {"GeoPoint", {{1, "latitude_deg", "double"}, {2, "longitude_deg", "double"},
                     {3, "altitude_msl_m", "float"}, {4, "altitude_rel_m", "float"}}},
       {"Velocity", {{1, "north_m_s", "float"}, {2, "east_m_s", "float"}, {3, "down_m_s", "float"}}},
       {"Battery", {{1, "voltage_v", "float"}, {2, "remaining_pct", "float"}}},
       {"Gps", {{1, "num_satellites", "uint32"}, {2, "hdop", "float"}}},
       {"Herald", {{1, "entity_id", "string"}, {2, "timestamp_ms", "uint64"},
                   {3, "entity_class", "enum herald.v0.EntityClass"},
                   {4, "position", "message herald.v0.GeoPoint"},
                   {5, "velocity", "message herald.v0.Velocity", "optional"},
                   {6, "battery", "message herald.v0.Battery", "optional"},
                   {7, "gps", "message herald.v0.Gps", "optional"},
                   {8, "health_ok", "bool"}, {9, "source", "string"},
                   {10, "metadata", "map<string, string>"},
                   {11, "tags", "string", "repeated"}, {12, "org_id", "string"}}},
     }},
  };
  return schema;
}
// clang-format on

std::string type_of(const FieldDescriptor& field) {
  // Has to come first: protobuf stores a map as a repeated message of generated entries. Without
  // this branch the Herald metadata field would read as "message herald.v0.Herald.MetadataEntry"
  // instead of "map<string, string>".
  if (field.is_map()) {
    const Descriptor& entry = *field.message_type();
    // Calls itself for key and value, so a map to messages would be spelled "map<string, message
    // herald.v0.Gps>", with the same type names as a plain field.
    return "map<" + type_of(*entry.map_key()) + ", " + type_of(*entry.map_value()) + ">";
  }
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      // The full name keeps types of equal short name apart: both packages have a GeoPoint, and a
      // field that switched from one to the other must show up.
      return "message " + field.message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return "enum " + field.enum_type()->full_name();
    default:
      // The scalar's protobuf name, not its C++ type. A change from uint32 to fixed32 keeps the
      // C++ type but alters the bytes on the wire, and it is visible in this name.
      return field.type_name();
  }
}

// The order of the checks decides the label. Maps also count as repeated, and a proto3 optional
// field also sits in a oneof, so the special case is tested before the general one each time.
std::string label_of(const FieldDescriptor& field) {
  // The type text already says that the field is a map; the table therefore gives metadata no
  // label.
  if (field.is_map()) return "";
  if (field.is_repeated()) return "repeated";
  if (field.has_optional_keyword()) {
    // proto3 `optional` is a one-member synthetic oneof named after the field.
    const auto* oneof = field.containing_oneof();
    // For altitude_min_m the synthetic oneof must be called "_altitude_min_m" and hold that one
    // field. The null check stands first because the other two conditions use the pointer.
    const bool synthetic = oneof != nullptr && oneof->name() == "_" + field.name() && oneof->field_count() == 1;
    // The second text matches no label in the table, so such a field fails the comparison and the
    // message shows why.
    return synthetic ? "optional" : "optional (not synthetic)";
  }
  // The "real" variant leaves synthetic oneofs out, so just oneofs written in the .proto file get
  // here, such as "oneof payload" in Envelope.
  if (const auto* oneof = field.real_containing_oneof(); oneof != nullptr) return "oneof " + oneof->name();
  return "";
}

// Whether a singular field can tell "absent" from "zero": only messages, oneof members and
// proto3 `optional` fields may; every other scalar reads absent and zero alike.
bool expected_presence(const FieldShape& shape) {
  // A map has an empty label in the table, so it has to be recognised by its type. Both kinds are
  // lists, and an empty list cannot be told from an absent one.
  if (shape.label == "repeated" || shape.type.starts_with("map<")) return false;
  // With "repeated" gone, a label that is not empty means optional or a oneof member. So position,
  // a message without a label, has presence, while health_ok, a bool without a label, has none.
  return shape.label != "" || shape.type.starts_with("message ");
}

// Both the table and the descriptors are turned into lines here, so a difference between two lines
// is one of schema and not of formatting. An example is "5 altitude_min_m float [optional] (has
// presence)"; a whole line per field also keeps the failure output readable.
std::string describe(int number, std::string_view name, std::string_view type, std::string_view label,
                     bool presence) {
  std::string text = std::to_string(number) + " " + std::string(name) + " " + std::string(type);
  if (!label.empty()) text += " [" + std::string(label) + "]";
  if (presence) text += " (has presence)";
  return text;
}

// Renders the table's side of the comparison, one line per field, in the order of the table.
std::vector<std::string> expected_fields(const MessageShape& message) {
  std::vector<std::string> lines;
  for (const FieldShape& f : message.fields) {
    // Presence is worked out from label and type instead of being stored in the table, so a row
    // cannot contradict itself.
    lines.push_back(describe(f.number, f.name, f.type, f.label, expected_presence(f)));
  }
  return lines;
}

// Renders the generated code's side. Its lines must match those of expected_fields one by one, so
// both have to pass the same five parts to describe.
std::vector<std::string> actual_fields(const Descriptor& message) {
  std::vector<std::string> lines;
  for (int i = 0; i < message.field_count(); ++i) {
    // The index is the position in the .proto file, not the field number. Members of a oneof are
    // counted here as well, in the place where they were declared.
    const FieldDescriptor& f = *message.field(i);
    // Presence comes from the descriptor itself. This makes the comparison a real check of
    // expected_presence: if protobuf saw presence where that rule sees none, the two lines would
    // differ.
    lines.push_back(describe(f.number(), f.name(), type_of(f), label_of(f), f.has_presence()));
  }
  return lines;
}

// One line per value, such as "2 ZONE_TYPE_KEEP_OUT"; actual_values must use the same format.
std::vector<std::string> expected_values(const EnumShape& shape) {
  std::vector<std::string> lines;
  for (const EnumValueShape& v : shape.values) lines.push_back(std::to_string(v.number) + " " + std::string(v.name));
  return lines;
}

// The counterpart of expected_values, read from the descriptor by position. A value that was
// added, removed, renamed, renumbered or moved changes at least one line.
std::vector<std::string> actual_values(const EnumDescriptor& descriptor) {
  std::vector<std::string> lines;
  for (int i = 0; i < descriptor.value_count(); ++i) {
    lines.push_back(std::to_string(descriptor.value(i)->number()) + " " + descriptor.value(i)->name());
  }
  return lines;
}

// Looks a .proto file up by path among those compiled into the program and returns null when there
// is none, so callers have to check before use.
const FileDescriptor* generated_file(std::string_view path) {
  // Referencing the two root messages keeps their generated code, and with it the descriptors of
  // every file they import, in the test program.
  static_cast<void>(veltraxon::v1::Envelope::descriptor());
  static_cast<void>(herald::v0::Herald::descriptor());
  // The pool owns the descriptors and keeps them for the life of the program; callers hold the
  // pointer but must not delete it.
  return DescriptorPool::generated_pool()->FindFileByName(std::string(path));
}

// Names the file in test output instead of dumping the table's bytes.
void PrintTo(const FileShape& shape, std::ostream* out) { *out << shape.path; }

// Runs each test below once per row of expected_schema(). With six rows and three tests that makes
// 18 independent results, so a failure names both the file and the aspect that changed.
class SchemaShape : public ::testing::TestWithParam<FileShape> {};

// Compares the complete lists of top-level enums and messages. The other two tests walk through
// the table alone and would not notice an extra type in the .proto file; this test is what reports
// it.
TEST_P(SchemaShape, FileHeaderAndDeclarationOrder) {
  const FileShape& shape = GetParam();
  const FileDescriptor* file = generated_file(shape.path);
  // An ASSERT leaves the test at once, which is needed because the lines below dereference the
  // pointer.
  ASSERT_NE(file, nullptr) << shape.path << " is not compiled into the generated code";

  // The presence rules of this test hold for proto3. Under proto2 a plain scalar would have
  // presence too, and the field comparison would fail on many lines at once.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), shape.package);

  std::vector<std::string> imports;
  // dependency_count covers the direct imports alone. For envelope.proto these are telemetry,
  // command and fleet; common.proto reaches it through them and is not counted.
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  // ElementsAreArray demands equal length and order. For a file without imports the expected list
  // is empty, and any import makes the check fail.
  EXPECT_THAT(imports, ::testing::ElementsAreArray(shape.imports));

  std::vector<std::string> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  // The views refer to names in the test parameter, which outlives this test body, so no strings
  // need to be copied.
  std::vector<std::string_view> expected_enums;
  for (const EnumShape& e : shape.enums) expected_enums.push_back(e.name);
  EXPECT_THAT(enums, ::testing::ElementsAreArray(expected_enums)) << "enum declaration order";

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
  std::vector<std::string_view> expected_messages;
  for (const MessageShape& m : shape.messages) expected_messages.push_back(m.name);
  // Order carries no meaning on the wire, but fixing it lets the table be read side by side with
  // the .proto file.
  EXPECT_THAT(messages, ::testing::ElementsAreArray(expected_messages)) << "message declaration order";

  // Nothing beyond plain messages and enums: no options, services, extensions or custom JSON
  // names, and no nested types other than the entries protoc makes for map fields.
  google::protobuf::FileDescriptorProto proto;
  // The proto form shows whether something was written at all: CopyTo fills in options just where
  // the source has some, while the descriptor's options() returns a default object in their
  // absence.
  file->CopyTo(&proto);
  // File options such as a language-specific package would appear here. They leave the frames
  // alone but change the generated code of clients.
  EXPECT_FALSE(proto.has_options());
  EXPECT_EQ(proto.service_size(), 0);
  EXPECT_EQ(proto.extension_size(), 0);
  // Walks through top-level messages. Types nested in them are judged in the inner loop by whether
  // they are map entries.
  for (const auto& message : proto.message_type()) {
    EXPECT_FALSE(message.has_options()) << message.name();
    // An enum declared inside a message would escape the list of top-level enums above, so it is
    // ruled out here.
    EXPECT_EQ(message.enum_type_size(), 0) << message.name();
    EXPECT_EQ(message.extension_size(), 0) << message.name();
    for (const auto& nested : message.nested_type()) {
      // For the metadata field of Herald, protoc adds a nested MetadataEntry marked map_entry. A
      // nested message written by hand has no such mark, reads as false and fails.
      EXPECT_TRUE(nested.options().map_entry()) << message.name() << "." << nested.name();
    }
    for (const auto& field : message.field()) {
      // Catches options such as packed or deprecated. Turning packed off changes how a repeated
      // number is encoded, although number, name and type stay the same.
      EXPECT_FALSE(field.has_options()) << message.name() << "." << field.name();
      EXPECT_FALSE(field.has_default_value()) << message.name() << "." << field.name();
    }
  }
  // Custom JSON names need a loop over the descriptors, because CopyTo does not copy json_name
  // into the proto used above.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor& message = *file->message_type(i);
    for (int j = 0; j < message.field_count(); ++j) {
      // True when the .proto file sets json_name itself, not for the derived lowerCamelCase name.
      // A custom name would change the JSON keys while the field name in the table stays equal.
      EXPECT_FALSE(message.field(j)->has_json_name()) << message.full_name() << "." << message.field(j)->name();
    }
  }
  // An enum option such as allow_alias would let two names share a number; it has to be absent.
  for (const auto& e : proto.enum_type()) EXPECT_FALSE(e.has_options()) << e.name();
}

// Compares fields and reservations of each message in the table. Field numbers, names, types,
// labels and presence go into one text line each, so one comparison covers them all.
TEST_P(SchemaShape, MessageFields) {
  const FileShape& shape = GetParam();
  const FileDescriptor* file = generated_file(shape.path);
  // Repeated in each test because GoogleTest runs them separately; a failure in another test does
  // not keep this one from running.
  ASSERT_NE(file, nullptr);
  for (const MessageShape& expected : shape.messages) {
    // The lookup is relative to the file, so the name carries no package. This also keeps the two
    // GeoPoint messages apart: each is searched for in its own file.
    const Descriptor* message = file->FindMessageTypeByName(std::string(expected.name));
    // A missing message ends the test for this file, so the messages after it are not compared in
    // that run.
    ASSERT_NE(message, nullptr) << expected.name;
    // EXPECT lets the loop go on, so one run lists the differences of several messages. A field
    // moved from 5 to 7 shows up as "5 ..." against "7 ..." in the same position.
    EXPECT_THAT(actual_fields(*message), ::testing::ElementsAreArray(expected_fields(expected)))
        << "fields of " << message->full_name() << " (in declaration order)";

    std::vector<int> reserved_numbers;
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      // The end of a reserved range is exclusive in the descriptor: "reserved 29" is stored as
      // start 29 and end 30, and the loop adds just 29. Using <= would report 30 as reserved too.
      for (int n = message->reserved_range(i)->start; n < message->reserved_range(i)->end; ++n) {
        reserved_numbers.push_back(n);
      }
    }
    // Dropping a reservation matters as much as changing a field: without it, number 29 could be
    // given to a new payload, and frames that still carry the retired one would be read as
    // something else.
    EXPECT_THAT(reserved_numbers, ::testing::ElementsAreArray(expected.reserved_numbers)) << message->full_name();
    std::vector<std::string> reserved_names;
    // Names are reserved separately from numbers. Envelope blocks "fleet_mission_assignment", so
    // that text and JSON cannot meet the old name with a new meaning.
    for (int i = 0; i < message->reserved_name_count(); ++i) reserved_names.push_back(message->reserved_name(i));
    EXPECT_THAT(reserved_names, ::testing::ElementsAreArray(expected.reserved_names)) << message->full_name();
  }
}

// Compares the values of each enum in the table. A file without enums, such as telemetry.proto,
// passes through the loop zero times; that it really declares none is checked in
// FileHeaderAndDeclarationOrder.
TEST_P(SchemaShape, EnumValues) {
  const FileShape& shape = GetParam();
  const FileDescriptor* file = generated_file(shape.path);
  ASSERT_NE(file, nullptr);
  for (const EnumShape& expected : shape.enums) {
    // Finds top-level enums by their short name, as the table gives them.
    const EnumDescriptor* descriptor = file->FindEnumTypeByName(std::string(expected.name));
    ASSERT_NE(descriptor, nullptr) << expected.name;
    // The whole list is compared, so a value appended at the end also fails until the table lists
    // it.
    EXPECT_THAT(actual_values(*descriptor), ::testing::ElementsAreArray(expected_values(expected)))
        << "values of " << descriptor->full_name();
  }
}

// Turns a path into a legal test name: "herald/v0/herald.proto" becomes "herald_v0_herald_proto".
// Paths that differ just in punctuation would give the same name, which GoogleTest does not
// accept.
std::string file_test_name(const ::testing::TestParamInfo<FileShape>& info) {
  std::string name;
  for (const char c : info.param.path) name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  return name;
}

// Copies the rows into the test parameters. The full names read like
// Files/SchemaShape.EnumValues/herald_v0_herald_proto, which is what a test filter has to match.
INSTANTIATE_TEST_SUITE_P(Files, SchemaShape, ::testing::ValuesIn(expected_schema()), file_test_name);

}  // namespace
