#include "viewer_refusal.h"

#include <string>

#include <spdlog/spdlog.h>

#include "log_text.h"
#include "serialize_envelope.h"
#include "wards/command_ack.h"
#include "wards/ward_events.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

namespace {

void set_rejected(v1::WardConfigAck& ack) { ack.set_status(v1::WARD_CONFIG_STATUS_REJECTED); }
void set_rejected(v1::FleetAck& ack) { ack.set_status(v1::FLEET_ACK_STATUS_REJECTED); }
void set_rejected(v1::ZoneAck& ack) { ack.set_status(v1::ZONE_ACK_STATUS_REJECTED); }
void set_rejected(v1::FleetMissionAck& ack) {
  ack.set_status(v1::FLEET_MISSION_ACK_STATUS_REJECTED);
}

// A request answered with an acknowledgement: the attempt is logged with the item it names (none
// for a creation), and the acknowledgement carries the request's id.
template <typename Ack>
Ack& refuse(Transport::ClientId client, const char* operation, const std::string& request_id,
            const std::string* item_id, Ack& ack) {
  if (item_id == nullptr) {
    spdlog::warn("viewer client {} attempted {}, rejecting", client, operation);
  } else {
    spdlog::warn("viewer client {} attempted {} '{}', rejecting", client, operation,
                 log_text(*item_id));
  }
  ack.set_request_id(request_id);
  set_rejected(ack);
  ack.set_message(kReadOnlySession);
  return ack;
}

// A mission request: the attempt is logged with its ward, which gets the mission event.
void refuse_mission_request(Transport& transport, Transport::ClientId client,
                            const char* operation, const std::string& ward_id, const char* code) {
  spdlog::warn("viewer client {} attempted {} on ward_id '{}', rejecting", client, operation,
               log_text(ward_id));
  emit_event(transport, ward_id, v1::SEVERITY_WARNING, code, kReadOnlySession);
}

}  // namespace

void refuse_viewer_request(Transport& transport, Transport::ClientId client,
                           const v1::Envelope& envelope) {
  v1::Envelope answer;
  const auto ward = [&](const char* operation, const auto& request) {
    refuse(client, operation, request.request_id(), &request.ward_id(),
           *answer.mutable_ward_config_ack())
        .set_ward_id(request.ward_id());
  };
  const auto fleet = [&](const char* operation, const auto& request) {
    refuse(client, operation, request.request_id(), &request.fleet_id(),
           *answer.mutable_fleet_ack())
        .set_fleet_id(request.fleet_id());
  };
  const auto zone = [&](const char* operation, const auto& request) {
    refuse(client, operation, request.request_id(), &request.zone_id(), *answer.mutable_zone_ack())
        .set_zone_id(request.zone_id());
  };
  const auto fleet_mission = [&](const char* operation, const auto& request) {
    refuse(client, operation, request.request_id(), &request.fleet_mission_id(),
           *answer.mutable_fleet_mission_ack())
        .set_fleet_mission_id(request.fleet_mission_id());
  };

  switch (envelope.payload_case()) {
    case v1::Envelope::kCommand: {
      const auto& command = envelope.command();
      spdlog::warn("viewer client {} attempted command '{}' on ward_id '{}', rejecting", client,
                   log_text(command.command_id()), log_text(command.ward_id()));
      const auto ack = make_rejected_ack(command, kReadOnlySession);
      emit_command_ack(transport, ack);
      emit_rejection_event(transport, ack);
      return;
    }
    case v1::Envelope::kMissionUpload:
      refuse_mission_request(transport, client, "mission_upload",
                             envelope.mission_upload().ward_id(), "MISSION_UPLOAD_REJECTED");
      return;
    case v1::Envelope::kMissionFileUpload:
      refuse_mission_request(transport, client, "mission_file_upload",
                             envelope.mission_file_upload().ward_id(), "MISSION_UPLOAD_REJECTED");
      return;
    case v1::Envelope::kMissionDownloadRequest:
      refuse_mission_request(transport, client, "mission_download_request",
                             envelope.mission_download_request().ward_id(),
                             "MISSION_DOWNLOAD_REJECTED");
      return;
    case v1::Envelope::kAddWard:
      ward("add_ward", envelope.add_ward());
      break;
    case v1::Envelope::kRemoveWard:
      ward("remove_ward", envelope.remove_ward());
      break;
    case v1::Envelope::kCreateFleet:
      refuse(client, "create_fleet", envelope.create_fleet().request_id(), nullptr,
             *answer.mutable_fleet_ack());
      break;
    case v1::Envelope::kRenameFleet:
      fleet("rename_fleet", envelope.rename_fleet());
      break;
    case v1::Envelope::kDeleteFleet:
      fleet("delete_fleet", envelope.delete_fleet());
      break;
    case v1::Envelope::kAddWardToFleet:
      fleet("add_ward_to_fleet", envelope.add_ward_to_fleet());
      break;
    case v1::Envelope::kRemoveWardFromFleet:
      fleet("remove_ward_from_fleet", envelope.remove_ward_from_fleet());
      break;
    case v1::Envelope::kCreateZone:
      refuse(client, "create_zone", envelope.create_zone().request_id(), nullptr,
             *answer.mutable_zone_ack());
      break;
    case v1::Envelope::kUpdateZone:
      zone("update_zone", envelope.update_zone());
      break;
    case v1::Envelope::kDeleteZone:
      zone("delete_zone", envelope.delete_zone());
      break;
    case v1::Envelope::kCreateFleetMission:
      refuse(client, "create_fleet_mission", envelope.create_fleet_mission().request_id(), nullptr,
             *answer.mutable_fleet_mission_ack());
      break;
    case v1::Envelope::kStopFleetMission:
      fleet_mission("stop_fleet_mission", envelope.stop_fleet_mission());
      break;
    case v1::Envelope::kRemoveFleetMission:
      fleet_mission("remove_fleet_mission", envelope.remove_fleet_mission());
      break;
    case v1::Envelope::kUpdateFleetMissionRoutes:
      fleet_mission("update_fleet_mission_routes", envelope.update_fleet_mission_routes());
      break;
    default:
      spdlog::warn("viewer client {} sent unexpected upstream payload kind {}, ignoring", client,
                   static_cast<int>(envelope.payload_case()));
      return;
  }
  transport.broadcast(serialize_envelope(answer));
}

}  // namespace veltraxon::gateway
