/*
 * Hands the two text imports to their parsers and returns the parsers' results unchanged. The
 * imports use nothing but their argument, so they do not depend on the state of the system.
 */
#include "veltraxon/mav/mission_raw.h"

#include "mission_planner_import.h"
#include "qgc_plan_import.h"

namespace veltraxon::mav {

// The pointer is dereferenced at once and must not be null.
MissionRaw::MissionRaw(std::shared_ptr<System> system) : MissionRaw(*system) {}

MissionRaw::MissionRaw(System& system) : system_(system.impl_) {}

MissionRaw::~MissionRaw() = default;

std::pair<MissionRaw::Result, MissionRaw::MissionImportData> MissionRaw::import_qgroundcontrol_mission_from_string(
    const std::string& qgc_plan) const
{
    return detail::import_qgc_plan(qgc_plan);
}

std::pair<MissionRaw::Result, MissionRaw::MissionImportData> MissionRaw::import_mission_planner_mission_from_string(
    const std::string& mission_planner_plan) const
{
    return detail::import_mission_planner(mission_planner_plan);
}

}  // namespace veltraxon::mav
