/*
 * Takes a frame through checks of rising cost: size, parsing, id lengths, then the client's role.
 * What passes reaches dispatch, which either hands the request to the ward requests, which answer
 * for themselves, or collects an acknowledgement from fleet management and sends it here. Warnings
 * logged on the way are charged to the client through a scope opened before routing starts. Frames
 * may be handled in parallel, so per-frame data stays in locals.
 */
#include "inbound_router.h"

#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "id_limit.h"
#include "request_refusal.h"
#include "serialize_envelope.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

namespace {

// Covers the three acknowledgements that dispatch fills. Another kind added there needs its case
// here too, or its rejections would be broadcast to every client.
bool is_refusal(const v1::Envelope& answer) {
  switch (answer.payload_case()) {
    case v1::Envelope::kFleetAck:
      return answer.fleet_ack().status() == v1::FLEET_ACK_STATUS_REJECTED;
    case v1::Envelope::kZoneAck:
      return answer.zone_ack().status() == v1::ZONE_ACK_STATUS_REJECTED;
    case v1::Envelope::kFleetMissionAck:
      return answer.fleet_mission_ack().status() == v1::FLEET_MISSION_ACK_STATUS_REJECTED;
    default:
      return false;
  }
}

}  // namespace

// The transport, ward requests and fleets are held by reference and must outlive the router.
// Copies of the router share one set of warning budgets through the shared pointer.
InboundRouter::InboundRouter(Transport& transport, WardRequests& wards, FleetManager& fleets)
    : transport_(transport), wards_(wards), fleets_(fleets) {}

void InboundRouter::operator()(Transport::ClientId client,
                               const Transport::Frame& frame) const noexcept {
  try {
    // A transport that knows its clients' lifetimes charges them itself (and reports what it held
    // back when a client leaves); for the others the router keeps a budget per client.
    std::shared_ptr<ClientWarningBudget> budget;
    // Declared after the budget it refers to, so it is destroyed first.
    std::optional<ClientWarningScope> scope;
    if (ClientWarningScope::current() == nullptr) {
      auto source = client_warning_source(client, warning_kind_);
      // Has to come before the next line, which moves source away.
      budget = warning_budgets_->for_source(source, std::chrono::steady_clock::now());
      scope.emplace(*budget, std::move(source));
    }
    route(client, frame);
  } catch (const std::exception& error) {
    // The try block's locals are gone by now, so a scope opened above no longer covers this line.
    spdlog::error("handling a frame from client {} failed: {}", client, error.what());
  } catch (...) {
    spdlog::error("handling a frame from client {} failed", client);
  }
}

void InboundRouter::route(Transport::ClientId client, const Transport::Frame& frame) const {
  // Checked before parsing, so that no work is spent on decoding a frame that is too large. A
  // frame of exactly kMaxFrameBytes passes.
  if (frame.size() > kMaxFrameBytes) {
    log_oversized_frame(client, frame.size());
    transport_.disconnect(client);
    return;
  }
  v1::Envelope envelope;
  // Without a decoded request there is no id to answer to, so the frame is dropped with a warning
  // and the client stays connected.
  if (!envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
    spdlog::warn("undecodable {} byte frame from client {}", frame.size(), client);
    return;
  }
  if (const auto overlong = find_overlong_id(envelope)) {
    const std::string reason =
        fmt::format("{} is longer than {} bytes", overlong->field, kMaxIdBytes);
    // False means that the payload kind has no refusal. The envelope then goes on, and the viewer
    // check or the default case of dispatch logs it as unexpected.
    if (refuse_request(transport_, client, envelope, reason)) {
      spdlog::warn("client {} sent a {} whose {} is {} bytes long (limit {}), refusing", client,
                   envelope.GetDescriptor()->FindFieldByNumber(envelope.payload_case())->name(),
                   overlong->field, overlong->bytes, kMaxIdBytes);
      return;
    }
  }
  // Comes after the length check, so a viewer that sends an overlong id is told about the length
  // and not about its read-only session.
  if (transport_.role(client) == Transport::ClientRole::Viewer) {
    refuse_viewer_request(transport_, client, envelope);
    return;
  }
  dispatch(client, envelope);
}

// Cases that return were answered by the ward requests; cases that break have filled one
// acknowledgement, which is sent below the switch. A case that breaks without filling answer would
// broadcast an empty envelope.
void InboundRouter::dispatch(Transport::ClientId client, const v1::Envelope& envelope) const {
  v1::Envelope answer;
  switch (envelope.payload_case()) {
    case v1::Envelope::kCommand:
      wards_.handle_client_command(client, envelope.command());
      return;
    case v1::Envelope::kMissionUpload:
      wards_.handle_mission_upload(client, envelope.mission_upload());
      return;
    case v1::Envelope::kMissionFileUpload:
      wards_.handle_mission_file_upload(client, envelope.mission_file_upload());
      return;
    case v1::Envelope::kMissionDownloadRequest:
      wards_.handle_mission_download_request(client, envelope.mission_download_request());
      return;
    // Answered by the ward requests, in line with the events of the registry's other changes.
    case v1::Envelope::kAddWard:
      wards_.handle_add_ward(envelope.add_ward(), client);
      return;
    case v1::Envelope::kRemoveWard:
      wards_.handle_remove_ward(envelope.remove_ward(), client);
      return;
    case v1::Envelope::kCreateFleet:
      *answer.mutable_fleet_ack() = fleets_.zones.handle_create_fleet(envelope.create_fleet());
      break;
    case v1::Envelope::kRenameFleet:
      *answer.mutable_fleet_ack() = fleets_.zones.handle_rename_fleet(envelope.rename_fleet());
      break;
    case v1::Envelope::kDeleteFleet:
      *answer.mutable_fleet_ack() = fleets_.zones.handle_delete_fleet(envelope.delete_fleet());
      break;
    case v1::Envelope::kAddWardToFleet:
      *answer.mutable_fleet_ack() =
          fleets_.zones.handle_add_ward_to_fleet(envelope.add_ward_to_fleet());
      break;
    case v1::Envelope::kRemoveWardFromFleet:
      *answer.mutable_fleet_ack() =
          fleets_.zones.handle_remove_ward_from_fleet(envelope.remove_ward_from_fleet());
      break;
    case v1::Envelope::kCreateZone:
      *answer.mutable_zone_ack() = fleets_.zones.handle_create_zone(envelope.create_zone());
      break;
    case v1::Envelope::kUpdateZone:
      *answer.mutable_zone_ack() = fleets_.zones.handle_update_zone(envelope.update_zone());
      break;
    case v1::Envelope::kDeleteZone:
      *answer.mutable_zone_ack() = fleets_.zones.handle_delete_zone(envelope.delete_zone());
      break;
    case v1::Envelope::kCreateFleetMission:
      *answer.mutable_fleet_mission_ack() =
          fleets_.missions.handle_create_fleet_mission(envelope.create_fleet_mission(), wards_);
      break;
    case v1::Envelope::kStopFleetMission:
      *answer.mutable_fleet_mission_ack() =
          fleets_.missions.handle_stop_fleet_mission(envelope.stop_fleet_mission(), wards_);
      break;
    case v1::Envelope::kRemoveFleetMission:
      *answer.mutable_fleet_mission_ack() =
          fleets_.missions.handle_remove_fleet_mission(envelope.remove_fleet_mission());
      break;
    case v1::Envelope::kUpdateFleetMissionRoutes:
      *answer.mutable_fleet_mission_ack() = fleets_.missions.handle_update_fleet_mission_routes(
          envelope.update_fleet_mission_routes(), wards_);
      break;
    // An envelope without a payload ends up here as well, logged as kind 0, since find_overlong_id
    // reports nothing for it.
    default:
      spdlog::warn("unexpected downstream payload kind {} from client {}",
                   static_cast<int>(envelope.payload_case()), client);
      return;
  }
  // A refusal changed nothing and concerns the requester alone; what was done, everybody sees.
  if (is_refusal(answer)) {
    transport_.send(client, serialize_envelope(answer));
  } else {
    transport_.broadcast(serialize_envelope(answer));
  }
}

}  // namespace veltraxon::gateway
