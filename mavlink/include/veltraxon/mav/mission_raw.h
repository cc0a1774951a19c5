#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "veltraxon/mav/system.h"

namespace veltraxon::mav {

// Mission items as MAVLink carries them, and the importers of ground-station mission files.
// The importers only parse text; they do not talk to the vehicle.
class MissionRaw {
public:
    struct MissionItem {
        std::uint32_t seq{0};
        std::uint32_t frame{0};
        std::uint32_t command{0};
        std::uint32_t current{0};
        std::uint32_t autocontinue{0};
        float param1{0.0F};
        float param2{0.0F};
        float param3{0.0F};
        float param4{0.0F};
        std::int32_t x{0};  // latitude in degrees * 1e7 for global frames
        std::int32_t y{0};  // longitude in degrees * 1e7 for global frames
        float z{0.0F};
        std::uint32_t mission_type{0};  // 0 mission, 1 fence, 2 rally
    };

    struct MissionImportData {
        std::vector<MissionItem> mission_items{};
        std::vector<MissionItem> geofence_items{};
        std::vector<MissionItem> rally_items{};
    };

    enum class Result {
        Unknown = 0,
        Success = 1,
        Error = 2,
        TooManyMissionItems = 3,
        Busy = 4,
        Timeout = 5,
        InvalidArgument = 6,
        Unsupported = 7,
        NoMissionAvailable = 8,
        TransferCancelled = 9,
        FailedToOpenQgcPlan = 10,
        FailedToParseQgcPlan = 11,
        NoSystem = 12,
        Denied = 13,
        MissionTypeNotConsistent = 14,
        InvalidSequence = 15,
        CurrentInvalid = 16,
        ProtocolError = 17,
        IntMessagesNotSupported = 18,
        FailedToOpenMissionPlannerPlan = 19,
        FailedToParseMissionPlannerPlan = 20,
    };

    explicit MissionRaw(std::shared_ptr<System> system);
    explicit MissionRaw(System& system);
    ~MissionRaw();
    MissionRaw(const MissionRaw&) = delete;
    MissionRaw& operator=(const MissionRaw&) = delete;

    // A QGroundControl plan file (JSON). Success, or FailedToParseQgcPlan.
    [[nodiscard]] std::pair<Result, MissionImportData> import_qgroundcontrol_mission_from_string(
        const std::string& qgc_plan) const;
    // A Mission Planner waypoint list ("QGC WPL 110"). Its first row, the home position, is not a
    // mission item and is skipped. Success, or FailedToParseMissionPlannerPlan.
    [[nodiscard]] std::pair<Result, MissionImportData> import_mission_planner_mission_from_string(
        const std::string& mission_planner_plan) const;

private:
    std::shared_ptr<detail::SystemImpl> system_;
};

std::ostream& operator<<(std::ostream& str, MissionRaw::Result result);

}  // namespace veltraxon::mav
