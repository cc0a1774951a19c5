/*
 * Wires the ward pieces together: the publisher and the requests get the same announcer and
 * registry, so both work on one set of wards and speak in one line.
 */
#include "ward_service.h"

#include <utility>

#include "ward_connection.h"

namespace veltraxon::gateway {

WardService::WardService(Transport& transport, std::filesystem::path ward_file_path,
                         const CommandOutcomeObserver& command_outcome_observer,
                         MissionUploadOutcomeObserver mission_upload_outcome_observer)
    : WardService(WardConnection::create_shared_core(), transport, std::move(ward_file_path),
                  command_outcome_observer, std::move(mission_upload_outcome_observer)) {}

// Members are initialized in their declaration order, so each reference handed on here names a
// member already built; reordering them in the struct would break that. The command outcome
// observer has two takers and is therefore passed unmoved.
WardService::WardService(std::shared_ptr<veltraxon::mav::GroundStation> core, Transport& transport,
                         std::filesystem::path ward_file_path,
                         const CommandOutcomeObserver& command_outcome_observer,
                         MissionUploadOutcomeObserver mission_upload_outcome_observer)
    : announcer(transport),
      registry(std::move(core), transport, announcer,
               std::move(ward_file_path), command_outcome_observer),
      publisher(transport, announcer, registry, std::move(mission_upload_outcome_observer)),
      requests(transport, registry, announcer, publisher, command_outcome_observer) {}

}  // namespace veltraxon::gateway
