#pragma once

#include <optional>
#include <string>

#include "vehicle_capability.h"
#include "veltraxon/mav/mission_raw.h"
#include "veltraxon/v1/command.pb.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// Turns a ground-station mission file (QGroundControl plan or Mission Planner waypoint list) into
// a veltraxon.v1.Mission for one ward. Only parses: the vehicle is reached by the upload that
// follows. Supported commands: waypoint (16), loiter unlimited and loiter time (17, 19, hold),
// return to launch (20), land (21), takeoff (22); supported frames: 3 and 6 (relative altitude).
// Checks run in this order, the first failure ending the import: format declared, ward connected,
// file parses, has items, then per item the command before the frame.
class MissionImporter {
 public:
  // Exactly one is meaningful: with a mission the error is empty.
  struct ImportResult {
    std::optional<veltraxon::v1::Mission> mission;
    std::string error;
  };

  explicit MissionImporter(WardConnection& connection);
  ~MissionImporter();

  MissionImporter(const MissionImporter&) = delete;
  MissionImporter& operator=(const MissionImporter&) = delete;

  ImportResult import(const veltraxon::v1::MissionFileUpload& upload);

 private:
  VehicleCapability<veltraxon::mav::MissionRaw> mission_raw_;
};

}  // namespace veltraxon::gateway
