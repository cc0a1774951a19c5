#pragma once

#include <filesystem>
#include <memory>

#include "command_ack.h"
#include "ordered_announcer.h"
#include "publish_tick.h"
#include "transport/transport.h"
#include "veltraxon/mav/ground_station.h"
#include "ward_publisher.h"
#include "ward_registry.h"
#include "ward_requests.h"

namespace veltraxon::gateway {

// The MAVLink wards as the gateway serves them, each piece made before what uses it and torn down
// after it: the line in which clients are told of the registry's changes; the registry, which owns
// the wards' life cycles and the ward file; the publishing loop; and the requests of clients,
// fleet management and Herald ingest. Every ward's executor and the requests tell
// `command_outcome_observer` of command outcomes; the publishing loop tells
// `mission_upload_outcome_observer` of mission uploads. Neither is called after this is gone.
struct WardService {
  // Over the one core every ward shares.
  WardService(Transport& transport, std::filesystem::path ward_file_path,
              const CommandOutcomeObserver& command_outcome_observer = {},
              MissionUploadOutcomeObserver mission_upload_outcome_observer = {});
  WardService(std::shared_ptr<veltraxon::mav::GroundStation> core, Transport& transport,
              std::filesystem::path ward_file_path,
              const CommandOutcomeObserver& command_outcome_observer = {},
              MissionUploadOutcomeObserver mission_upload_outcome_observer = {});

  WardService(const WardService&) = delete;
  WardService& operator=(const WardService&) = delete;

  OrderedAnnouncer announcer;
  WardRegistry registry;
  WardPublisher publisher;
  WardRequests requests;
};

}  // namespace veltraxon::gateway
