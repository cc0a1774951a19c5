/*
 * Converts the text of a mission file into a Mission message for one ward. The library's raw
 * mission plugin parses the file, then each parsed item is checked and translated. An import
 * succeeds as a whole or not at all: the first item that cannot be translated ends it with an
 * error, and the partly built mission is dropped.
 */
#include "mission_importer.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "library_result.h"
#include "log_text.h"
#include "ward_events.h"

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;
namespace v1 = veltraxon::v1;

namespace {

// Both loiter commands map to the same hold action, so the result no longer shows which of them
// the file used. An absent result makes the import fail.
std::optional<v1::MissionAction> action_for(std::uint32_t command) {
  switch (command) {
    case 16: return v1::MISSION_ACTION_WAYPOINT;  // MAV_CMD_NAV_WAYPOINT
    case 17: return v1::MISSION_ACTION_HOLD;      // MAV_CMD_NAV_LOITER_UNLIM
    case 19: return v1::MISSION_ACTION_HOLD;      // MAV_CMD_NAV_LOITER_TIME
    case 20: return v1::MISSION_ACTION_RTL;       // MAV_CMD_NAV_RETURN_TO_LAUNCH
    case 21: return v1::MISSION_ACTION_LAND;      // MAV_CMD_NAV_LAND
    case 22: return v1::MISSION_ACTION_TAKEOFF;   // MAV_CMD_NAV_TAKEOFF
    default: return std::nullopt;
  }
}

bool supported_frame(std::uint32_t frame) {
  return frame == 3 || frame == 6;  // MAV_FRAME_GLOBAL_RELATIVE_ALT(_INT)
}

MissionImporter::ImportResult failure(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

MissionImporter::MissionImporter(WardConnection& connection) : mission_raw_(connection) {}

MissionImporter::~MissionImporter() = default;

MissionImporter::ImportResult MissionImporter::import(const v1::MissionFileUpload& upload) {
  const auto format = upload.format();
  // Checked before the plugin is asked for, so an undeclared format is reported as such even when
  // the ward is not connected.
  if (format == v1::MISSION_FILE_FORMAT_UNSPECIFIED) {
    return failure("mission file format unspecified");
  }
  // Parsing needs the plugin, and the plugin needs a connected ward, although the file itself is
  // not sent anywhere here.
  const auto importer = mission_raw_.get("mission_raw plugin created");
  if (!importer) {
    return failure("mission file import failed: ward not connected");
  }
  std::pair<mav::MissionRaw::Result, mav::MissionRaw::MissionImportData> imported;
  if (format == v1::MISSION_FILE_FORMAT_QGC_PLAN) {
    imported = importer->import_qgroundcontrol_mission_from_string(upload.raw_content());
  } else if (format == v1::MISSION_FILE_FORMAT_MISSION_PLANNER_WPL) {
    imported = importer->import_mission_planner_mission_from_string(upload.raw_content());
  } else {
    // Reached for a format number this code does not know: a proto3 enum field can carry values
    // outside its declared names.
    return failure("mission file format unspecified");
  }

  const auto& [result, data] = imported;
  if (result != mav::MissionRaw::Result::Success) {
    const auto name = result_name(result);
    spdlog::error("mission file import rejected for {}: {}", log_text(upload.ward_id()), name);
    return failure("failed to parse mission file: " + name);
  }
  // A file can parse well and still hold nothing to fly, which would otherwise yield an empty
  // mission.
  if (data.mission_items.empty()) {
    return failure("imported mission has no items");
  }

  v1::Mission mission;
  // The time makes a later import for the same ward get another id, as long as the clock has moved
  // on in between.
  mission.set_mission_id("imported-" + upload.ward_id() + "-" + std::to_string(wall_clock_ms()));
  mission.set_ward_id(upload.ward_id());
  for (const auto& source : data.mission_items) {
    const auto action = action_for(source.command);
    if (!action) {
      // The item is not skipped: leaving one out would change the route without anyone being told.
      // The command and its seq let the user find it in the file.
      return failure("unsupported command " + std::to_string(source.command) +
                     " in imported mission at seq " + std::to_string(source.seq));
    }
    if (!supported_frame(source.frame)) {
      return failure("unsupported coordinate frame " + std::to_string(source.frame) +
                     " in imported mission at seq " + std::to_string(source.seq));
    }
    auto& item = *mission.add_items();
    item.set_seq(source.seq);
    item.set_action(*action);
    auto& position = *item.mutable_position();
    // The raw items carry latitude and longitude as whole numbers in units of 1e-7 degree. An x of
    // 473977420 becomes 47.397742 degrees. The division is done in double, because a float would
    // lose the last digits.
    position.set_latitude_deg(static_cast<double>(source.x) / 10'000'000.0);
    position.set_longitude_deg(static_cast<double>(source.y) / 10'000'000.0);
    // z can be taken over as the relative altitude because supported_frame() let only
    // relative-altitude frames through.
    position.set_altitude_rel_m(source.z);
    position.set_altitude_msl_m(0.0F);
    item.set_hold_time_s(source.param1);
    item.set_acceptance_radius_m(source.param2);
    item.set_speed_m_s(0.0F);
  }
  return {std::move(mission), {}};
}

}  // namespace veltraxon::gateway
