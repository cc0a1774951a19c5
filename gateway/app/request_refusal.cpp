/*
 * Builds the refusal that fits a request's kind and sends it to the requester. Ward, fleet, zone
 * and fleet mission requests get a REJECTED acknowledgement, mission transfers get a warning
 * event, and a command gets both. The caller supplies the reason, so overlong ids and viewer
 * sessions share refuse_request; the viewer path adds a log line that says what was attempted. Ids
 * copied from the request are cut on the way, because the refusal may be about their very length.
 */
#include "request_refusal.h"

#include <string>

#include <spdlog/spdlog.h>

#include "id_limit.h"
#include "log_text.h"
#include "serialize_envelope.h"
#include "wards/ward_events.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

namespace {

// One overload per acknowledgement type, since each has its own status enum. The template below
// picks by type, so a further acknowledgement type needs its overload here.
void set_rejected(v1::WardConfigAck& ack) { ack.set_status(v1::WARD_CONFIG_STATUS_REJECTED); }
void set_rejected(v1::FleetAck& ack) { ack.set_status(v1::FLEET_ACK_STATUS_REJECTED); }
void set_rejected(v1::ZoneAck& ack) { ack.set_status(v1::ZONE_ACK_STATUS_REJECTED); }
void set_rejected(v1::FleetMissionAck& ack) {
  ack.set_status(v1::FLEET_MISSION_ACK_STATUS_REJECTED);
}

// The acknowledgement of a request: its request id, REJECTED and the reason.
template <typename Ack>
Ack& rejected(Ack& ack, const std::string& request_id, const std::string& reason) {
  // A request id of 300 ASCII bytes comes back as its first 256, so a requester that matches
  // answers by id sees a shortened one.
  ack.set_request_id(cut_to_id_limit(request_id));
  set_rejected(ack);
  ack.set_message(reason);
  // Returned so that the caller can go on to set the item's id.
  return ack;
}

v1::Envelope refusal_event(const std::string& ward_id, const char* code, const std::string& reason) {
  return event_envelope(cut_to_id_limit(ward_id), v1::SEVERITY_WARNING, code, reason);
}

// The item a request names, for the viewer's warning: none for a creation, else its id.
const std::string* named_item(const v1::Envelope& envelope) {
  // The pointer leads into the envelope and is valid only as long as that is alive and unchanged.
  // Commands fall to the default and yield null, so the caller has to deal with them first.
  switch (envelope.payload_case()) {
    case v1::Envelope::kMissionUpload:
      return &envelope.mission_upload().ward_id();
    case v1::Envelope::kMissionFileUpload:
      return &envelope.mission_file_upload().ward_id();
    case v1::Envelope::kMissionDownloadRequest:
      return &envelope.mission_download_request().ward_id();
    case v1::Envelope::kAddWard:
      // Unlike a new fleet, zone or fleet mission, an added ward already has its id in the
      // request.
      return &envelope.add_ward().ward_id();
    case v1::Envelope::kRemoveWard:
      return &envelope.remove_ward().ward_id();
    case v1::Envelope::kRenameFleet:
      return &envelope.rename_fleet().fleet_id();
    case v1::Envelope::kDeleteFleet:
      return &envelope.delete_fleet().fleet_id();
    case v1::Envelope::kAddWardToFleet:
      return &envelope.add_ward_to_fleet().fleet_id();
    case v1::Envelope::kRemoveWardFromFleet:
      return &envelope.remove_ward_from_fleet().fleet_id();
    case v1::Envelope::kUpdateZone:
      return &envelope.update_zone().zone_id();
    case v1::Envelope::kDeleteZone:
      return &envelope.delete_zone().zone_id();
    case v1::Envelope::kStopFleetMission:
      return &envelope.stop_fleet_mission().fleet_mission_id();
    case v1::Envelope::kRemoveFleetMission:
      return &envelope.remove_fleet_mission().fleet_mission_id();
    case v1::Envelope::kUpdateFleetMissionRoutes:
      return &envelope.update_fleet_mission_routes().fleet_mission_id();
    default:
      return nullptr;
  }
}

bool is_mission_request(v1::Envelope::PayloadCase payload) {
  return payload == v1::Envelope::kMissionUpload || payload == v1::Envelope::kMissionFileUpload ||
         payload == v1::Envelope::kMissionDownloadRequest;
}

// The payload's field name: "command", "create_fleet", ...
const std::string& payload_name(const v1::Envelope& envelope) {
  // Needs a payload that is set: for case 0 the lookup finds no field and gives null. The viewer
  // path calls this only after refuse_request has recognised the kind.
  return envelope.GetDescriptor()->FindFieldByNumber(envelope.payload_case())->name();
}

}  // namespace

bool refuse_request(Transport& transport, Transport::ClientId client,
                    const v1::Envelope& envelope, const std::string& reason) {
  v1::Envelope answer;
  v1::Envelope event;  // a command's refusal is followed by its event
  // The request messages are unrelated generated classes, hence generic lambdas: any request with
  // a request_id and a ward_id fits. Calling the mutable accessor also selects the payload of
  // answer.
  const auto ward = [&](const auto& request) {
    rejected(*answer.mutable_ward_config_ack(), request.request_id(), reason)
        .set_ward_id(cut_to_id_limit(request.ward_id()));
  };
  const auto fleet = [&](const auto& request) {
    rejected(*answer.mutable_fleet_ack(), request.request_id(), reason)
        .set_fleet_id(cut_to_id_limit(request.fleet_id()));
  };
  const auto zone = [&](const auto& request) {
    rejected(*answer.mutable_zone_ack(), request.request_id(), reason)
        .set_zone_id(cut_to_id_limit(request.zone_id()));
  };
  const auto fleet_mission = [&](const auto& request) {
    rejected(*answer.mutable_fleet_mission_ack(), request.request_id(), reason)
        .set_fleet_mission_id(cut_to_id_limit(request.fleet_mission_id()));
  };

  switch (envelope.payload_case()) {
    case v1::Envelope::kCommand: {
      const auto& command = envelope.command();
      // Filled by hand, because a command is identified by its command_id and not by a request_id.
      auto& ack = *answer.mutable_command_ack();
      ack.set_command_id(cut_to_id_limit(command.command_id()));
      ack.set_ward_id(cut_to_id_limit(command.ward_id()));
      ack.set_status(v1::COMMAND_STATUS_REJECTED);
      ack.set_message(reason);
      event = refusal_event(command.ward_id(), "COMMAND_REJECTED", reason);
      break;
    }
    case v1::Envelope::kMissionUpload:
      // Mission transfers are refused by an event alone. It goes into answer, so event stays empty
      // and one envelope is sent.
      answer = refusal_event(envelope.mission_upload().ward_id(), "MISSION_UPLOAD_REJECTED", reason);
      break;
    case v1::Envelope::kMissionFileUpload:
      answer = refusal_event(envelope.mission_file_upload().ward_id(), "MISSION_UPLOAD_REJECTED",
                             reason);
      break;
    case v1::Envelope::kMissionDownloadRequest:
      answer = refusal_event(envelope.mission_download_request().ward_id(),
                             "MISSION_DOWNLOAD_REJECTED", reason);
      break;
    case v1::Envelope::kAddWard:
      ward(envelope.add_ward());
      break;
    case v1::Envelope::kRemoveWard:
      ward(envelope.remove_ward());
      break;
    case v1::Envelope::kCreateFleet:
      // A fleet that was not created has no id to name, so the acknowledgement's fleet_id stays
      // unset.
      rejected(*answer.mutable_fleet_ack(), envelope.create_fleet().request_id(), reason);
      break;
    case v1::Envelope::kRenameFleet:
      fleet(envelope.rename_fleet());
      break;
    case v1::Envelope::kDeleteFleet:
      fleet(envelope.delete_fleet());
      break;
    case v1::Envelope::kAddWardToFleet:
      fleet(envelope.add_ward_to_fleet());
      break;
    case v1::Envelope::kRemoveWardFromFleet:
      fleet(envelope.remove_ward_from_fleet());
      break;
    case v1::Envelope::kCreateZone:
      rejected(*answer.mutable_zone_ack(), envelope.create_zone().request_id(), reason);
      break;
    case v1::Envelope::kUpdateZone:
      zone(envelope.update_zone());
      break;
    case v1::Envelope::kDeleteZone:
      zone(envelope.delete_zone());
      break;
    case v1::Envelope::kCreateFleetMission:
      rejected(*answer.mutable_fleet_mission_ack(), envelope.create_fleet_mission().request_id(),
               reason);
      break;
    case v1::Envelope::kStopFleetMission:
      fleet_mission(envelope.stop_fleet_mission());
      break;
    case v1::Envelope::kRemoveFleetMission:
      fleet_mission(envelope.remove_fleet_mission());
      break;
    case v1::Envelope::kUpdateFleetMissionRoutes:
      fleet_mission(envelope.update_fleet_mission_routes());
      break;
    default:
      // Nothing has been sent at this point; the caller decides what to do with the envelope.
      return false;
  }
  // The acknowledgement goes out before the event that accompanies it.
  transport.send(client, serialize_envelope(answer));
  // True for a refused command only, as no other case assigns event.
  if (event.has_event()) {
    transport.send(client, serialize_envelope(event));
  }
  return true;
}

void refuse_viewer_request(Transport& transport, Transport::ClientId client,
                           const v1::Envelope& envelope) {
  // Answers first and logs afterwards; a kind without a refusal gets no answer, just this warning.
  if (!refuse_request(transport, client, envelope, kReadOnlySession)) {
    spdlog::warn("viewer client {} sent unexpected upstream payload kind {}, ignoring", client,
                 static_cast<int>(envelope.payload_case()));
    return;
  }
  const std::string* item = named_item(envelope);
  // Tested before the null check, since named_item gives null for a command, which would otherwise
  // be logged without its ids.
  if (envelope.payload_case() == v1::Envelope::kCommand) {
    // The ids are the client's own text and pass through log_text; payload names come from the
    // schema and are logged as they are.
    spdlog::warn("viewer client {} attempted command '{}' on ward_id '{}', rejecting", client,
                 log_text(envelope.command().command_id()), log_text(envelope.command().ward_id()));
  } else if (item == nullptr) {
    spdlog::warn("viewer client {} attempted {}, rejecting", client, payload_name(envelope));
  } else if (is_mission_request(envelope.payload_case())) {
    // Names ward_id explicitly, because "mission_upload" followed by a bare id would read as the
    // id of a mission.
    spdlog::warn("viewer client {} attempted {} on ward_id '{}', rejecting", client,
                 payload_name(envelope), log_text(*item));
  } else {
    spdlog::warn("viewer client {} attempted {} '{}', rejecting", client, payload_name(envelope),
                 log_text(*item));
  }
}

}  // namespace veltraxon::gateway
