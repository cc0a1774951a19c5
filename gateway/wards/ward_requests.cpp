/*
 * Carries out what clients and the gateway itself ask of wards: adding, removing, commanding, and
 * moving missions either way, with an answer for each refusal. Work on a registered ward takes its
 * busy flag under the ward's mutex, lets go of the mutex, hands the work to the executor, mission
 * queue or importer, and frees the flag through a BusyRelease on return. Additions and removals go
 * through the registry instead, which returns a place in the announcer's line, and their answers
 * are told in that place. Refusals are sent only after the ward's mutex is released.
 */
#include "ward_requests.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "library_result.h"
#include "log_text.h"
#include "serialize_envelope.h"
#include "ward_events.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

namespace {

v1::Envelope fleet_event(const std::string& ward_id, bool added) {
  return event_envelope(ward_id, v1::SEVERITY_INFO, added ? "WARD_ADDED" : "WARD_REMOVED",
                        added ? "ward added to fleet" : "ward removed from fleet");
}

// Serves AddWard and RemoveWard alike, which both carry these two ids. Status and message stay
// unset here; the caller fills them in before the ack is told.
template <typename Request>
v1::WardConfigAck ward_config_ack(const Request& request) {
  v1::WardConfigAck ack;
  ack.set_request_id(request.request_id());
  ack.set_ward_id(request.ward_id());
  return ack;
}

// Why a client's command can never be carried out; nothing when it may.
std::optional<std::string> malformed_command(const v1::Command& command) {
  // Only client commands are checked here: dispatch_command does not come this way, so the gateway
  // can use its reserved prefixes itself. An id that consists of nothing but the prefix is refused
  // as well.
  for (const char* prefix : WardRequests::kReservedCommandPrefixes) {
    if (command.command_id().starts_with(prefix)) {
      spdlog::warn("command '{}' on ward_id '{}' rejected: command ids beginning with '{}' are the "
                   "gateway's own",
                   log_text(command.command_id()), log_text(command.ward_id()), prefix);
      return fmt::format("command_id prefix '{}' is reserved for the gateway", prefix);
    }
  }
  // A command without an action is caught first, so value_problem is asked only about a command
  // that has one.
  auto malformed = command.action_case() == v1::Command::ACTION_NOT_SET
                       ? std::optional<std::string>(CommandExecutor::kNoAction)
                       : CommandExecutor::value_problem(command);
  if (malformed) {
    spdlog::warn("command '{}' on ward_id '{}' rejected: {}", log_text(command.command_id()),
                 log_text(command.ward_id()), *malformed);
  }
  return malformed;
}

}  // namespace

WardRequests::WardRequests(Transport& transport, WardRegistry& registry,
                           OrderedAnnouncer& announcer, const WardPublisher& publisher,
                           CommandOutcomeObserver command_outcome_observer)
    : transport_(transport),
      registry_(registry),
      announcer_(announcer),
      publisher_(publisher),
      command_outcome_observer_(std::move(command_outcome_observer)) {}

// ---- Additions and removals ---------------------------------------------------------------------

v1::WardConfigAck WardRequests::handle_add_ward(const v1::AddWard& request,
                                                std::optional<Transport::ClientId> requester) {
  v1::WardConfigAck ack = ward_config_ack(request);
  // The values are matched by position, so their order here must follow WardConfig's.
  const WardConfig config{request.ward_id(), request.connection_url(), request.mavlink_system_id(),
                          request.ward_class(), request.name()};
  WardRegistry::Registration registration = registry_.register_ward(config);
  if (registration.error) {
    refuse_ward_change(ack, "add_ward", request.request_id(), *registration.error, requester);
    return ack;
  }
  {
    // The new ward is this request's until its link has started: nobody else starts, stops or
    // removes it in between, so what the request is answered stands.
    const BusyRelease release(*registration.ward);
    registration.ward->link.start();
  }
  ack.set_status(v1::WARD_CONFIG_STATUS_ACCEPTED);
  // Accepted means registered, saved and its link started, not that a vehicle has answered.
  ack.set_message("connection attempt underway");
  // The place was taken when the ward entered the registry, so the order told is the order of the
  // changes. If ward A is registered before ward B but B's link starts sooner, A's WARD_ADDED
  // still has the earlier place.
  tell(std::move(registration.place), fleet_event(config.ward_id, true), ack, requester);
  return ack;
}

v1::WardConfigAck WardRequests::handle_remove_ward(const v1::RemoveWard& request,
                                                   std::optional<Transport::ClientId> requester) {
  v1::WardConfigAck ack = ward_config_ack(request);
  WardRegistry::Removal removal = registry_.remove_ward(request.ward_id());
  if (removal.error) {
    refuse_ward_change(ack, "remove_ward", request.request_id(), *removal.error, requester);
    return ack;
  }
  // The publisher is given the ward itself, because the registry no longer finds it by id. This
  // comes before the removal is told.
  publisher_.publish_leaving(removal.ward);
  ack.set_status(v1::WARD_CONFIG_STATUS_ACCEPTED);
  ack.set_message("ward removed");
  tell(std::move(removal.place), fleet_event(request.ward_id(), false), ack, requester);
  return ack;
}

// Fills in the caller's ack in place, since the caller returns that same ack after telling it.
void WardRequests::refuse_ward_change(v1::WardConfigAck& ack, const char* operation,
                                      const std::string& request_id, const std::string& error,
                                      std::optional<Transport::ClientId> requester) {
  spdlog::warn("{} request '{}' rejected: {}", operation, log_text(request_id), log_text(error));
  ack.set_status(v1::WARD_CONFIG_STATUS_REJECTED);
  ack.set_message(error);
  // A refused change brings no usable place with it, so the answer takes a new one at this moment.
  // There is no event, as the fleet is unchanged.
  tell(announcer_.take_place(), std::nullopt, ack, requester);
}

// Puts the event and the answer into one place in line, the event first. An accepted addition with
// a requester gives two messages, both to everybody; a refusal gives one, to the requester; an
// accepted change without a requester gives the event alone.
void WardRequests::tell(OrderedAnnouncer::Place place, std::optional<v1::Envelope> event,
                        const v1::WardConfigAck& ack,
                        std::optional<Transport::ClientId> requester) {
  std::vector<OrderedAnnouncer::Message> messages;
  if (event) {
    messages.push_back({std::nullopt, serialize_envelope(*event)});
  }
  if (requester) {
    v1::Envelope answer;
    *answer.mutable_ward_config_ack() = ack;
    // A refusal changed nothing and concerns its requester alone; what was done, everybody sees.
    const bool refused = ack.status() == v1::WARD_CONFIG_STATUS_REJECTED;
    messages.push_back({refused ? requester : std::nullopt, serialize_envelope(answer)});
  }
  // The place is handed over even when there is nothing to say, as for a refusal without a
  // requester.
  announcer_.tell(std::move(place), std::move(messages));
}

// Holds only for the moment of asking: the ward may be removed right afterwards, so whoever acts
// on the answer must still expect a refusal.
bool WardRequests::has_ward(const std::string& ward_id) const { return registry_.has_ward(ward_id); }

// ---- The ward gate ------------------------------------------------------------------------------

WardRequests::Gate WardRequests::pass_gate(
    const std::string& ward_id, const std::optional<std::string>& fleet_mission_id) const {
  // A gate with a ward is passed: the caller then holds the busy flag and must clear it with a
  // BusyRelease. A gate without a ward carries only the refusal, and there is nothing to clear.
  Gate gate;
  auto ward = registry_.find(ward_id);
  if (!ward) {
    gate.refusal = "unknown ward_id: " + ward_id;
    return gate;
  }
  // The registry's mutex is free again by now, so the ward may have been stopped since it was
  // found; its state is therefore judged only under this lock.
  const std::lock_guard lock(ward->mutex);
  // Tested before the busy flag, so a ward that is both stopped and busy is reported as stopped
  // and nobody is told to retry shortly.
  if (!ward->executor) {
    gate.refusal = "ward is stopped";
  } else if (ward->busy) {
    gate.refusal = "ward is busy, retry shortly";
  } else {
    ward->busy = true;
    // Only a fleet assignment passes an id; other requests leave the pending one alone. It is set
    // under the same lock as the busy flag, before the caller can queue the upload.
    if (fleet_mission_id) {
      ward->pending_fleet_mission_id = *fleet_mission_id;
      // A start owed for an earlier assignment would start the wrong mission.
      ward->owed_fleet_mission_start = {};
    }
    gate.executor = ward->executor.get();
    // The reference moves while the lock is held; the gate now keeps the ward, and with it the
    // locked mutex, alive until the lock is released.
    gate.ward = std::move(ward);
  }
  return gate;
}

WardRequests::Gate WardRequests::pass_client_gate(Transport::ClientId client,
                                                  const std::string& ward_id, const char* request,
                                                  const char* code) const {
  // On refusal the client has already been answered, under the event code the caller chose, so the
  // caller only has to return.
  Gate gate = pass_gate(ward_id);
  if (!gate.ward) {
    spdlog::warn("{} rejected: {}", request, log_text(gate.refusal));
    reply_mission_event(client, ward_id, code, gate.refusal);
  }
  return gate;
}

// ---- Commands -----------------------------------------------------------------------------------

void WardRequests::dispatch_command(const v1::Command& command) { dispatch(command, std::nullopt); }

// The requester decides nothing but who hears of a refusal.
void WardRequests::dispatch(const v1::Command& command,
                            std::optional<Transport::ClientId> requester) {
  const auto ward = registry_.find(command.ward_id());
  if (!ward) {
    spdlog::warn("dispatch_command rejected: unknown ward_id '{}'", log_text(command.ward_id()));
    refuse_command(command, "unknown ward_id: " + command.ward_id(), requester);
    return;
  }
  CommandExecutor* executor = nullptr;
  // Carried out of the locked block, because refusing sends an ack and calls the observer, neither
  // of which may happen under the ward's mutex.
  std::string refusal;
  {
    const std::lock_guard lock(ward->mutex);
    if (!ward->executor) {
      spdlog::warn("dispatch_command rejected: ward_id '{}' is stopped",
                   log_text(command.ward_id()));
      refusal = "ward is stopped";
    } else if (ward->busy) {
      spdlog::warn("dispatch_command rejected: ward_id '{}' is busy, retry shortly",
                   log_text(command.ward_id()));
      refusal = "ward is busy, retry shortly";
    } else {
      ward->busy = true;
      // The plain pointer stays good after the lock is released because a busy ward is neither
      // stopped nor removed.
      executor = ward->executor.get();
    }
  }
  if (executor == nullptr) {
    refuse_command(command, refusal, requester);
    return;
  }
  // The flag covers the queueing alone, not the command's execution. A second command arriving in
  // that short while is refused as busy.
  const BusyRelease release(*ward);
  executor->enqueue(command);
}

// A malformed command is refused before its ward is looked up, so the client hears of the
// malformed command even if the ward is unknown too. Both the ack and the event go to that client
// alone.
void WardRequests::handle_client_command(Transport::ClientId client, const v1::Command& command) {
  if (const auto malformed = malformed_command(command)) {
    const auto ack = make_rejected_ack(command, *malformed);
    reply(client, command_ack_envelope(ack));
    reply(client, rejection_event_envelope(ack));
    return;
  }
  dispatch(command, client);
}

void WardRequests::refuse_command(const v1::Command& command, const std::string& refusal,
                                  std::optional<Transport::ClientId> requester) const {
  const auto ack = make_rejected_ack(command, refusal);
  if (requester) {
    reply(*requester, command_ack_envelope(ack));
  } else {
    emit_command_ack(transport_, ack);
  }
  // The command never reached an executor, which would otherwise report its outcome, so the
  // observer is told here, with or without a requester.
  tell_observer(command_outcome_observer_, ack);
}

// Goes straight to the transport, outside the announcer's line, so it has no fixed order relative
// to WARD_ADDED and WARD_REMOVED.
void WardRequests::reply(Transport::ClientId client, const v1::Envelope& answer) const {
  transport_.send(client, serialize_envelope(answer));
}

// ---- Missions -----------------------------------------------------------------------------------

void WardRequests::handle_mission_upload(Transport::ClientId client, const v1::Mission& mission) {
  const Gate gate =
      pass_client_gate(client, mission.ward_id(), "mission upload", "MISSION_UPLOAD_REJECTED");
  if (!gate.ward) {
    return;
  }
  // Declared after the gate and so destroyed before it: the flag is cleared while the gate still
  // keeps the ward alive. The other mission handlers rely on the same order.
  const BusyRelease release(*gate.ward);
  // Refused here as the mission worker would refuse it, but to the requester alone.
  if (const auto problem = WardMission::check(mission)) {
    spdlog::warn("mission upload rejected for {}: {}", log_text(mission.ward_id()), *problem);
    // The client gets only the name of the result; the particular problem is in the log.
    reply_mission_event(client, mission.ward_id(), "MISSION_UPLOAD_REJECTED",
                        result_name(WardMission::Result::InvalidArgument));
    return;
  }
  if (!gate.ward->mission.enqueue_upload(mission)) {
    spdlog::warn("mission upload rejected: {}", WardMission::kQueueFull);
    // Unlike a mission that fails its check, a full queue is told to every client.
    broadcast_mission_event(mission.ward_id(), "MISSION_UPLOAD_REJECTED", WardMission::kQueueFull);
  }
}

// Returns nothing once the upload is queued, which does not yet mean that the ward has the
// mission. No client asked for it, so refusals are broadcast as well as returned to the caller.
std::optional<std::string> WardRequests::dispatch_mission_upload_and_start(
    const v1::Mission& mission) {
  const Gate gate = pass_gate(mission.ward_id(), mission.mission_id());
  if (!gate.ward) {
    spdlog::warn("fleet mission assignment upload rejected for ward '{}': {}",
                 log_text(mission.ward_id()), log_text(gate.refusal));
    broadcast_mission_event(mission.ward_id(), "MISSION_UPLOAD_REJECTED", gate.refusal);
    return gate.refusal;
  }
  const BusyRelease release(*gate.ward);
  if (!gate.ward->mission.enqueue_upload(mission)) {
    {
      // The gate recorded this mission as pending, but no upload will follow, so the id is taken
      // back. The mutex was released by the gate and is needed again. Only this mission's own id
      // is cleared: if "m-2" is pending by now and this was "m-1", "m-2" stays.
      const std::lock_guard lock(gate.ward->mutex);
      if (gate.ward->pending_fleet_mission_id == mission.mission_id()) {
        gate.ward->pending_fleet_mission_id.reset();
      }
    }
    spdlog::warn("fleet mission assignment upload rejected for ward '{}': {}",
                 log_text(mission.ward_id()), WardMission::kQueueFull);
    broadcast_mission_event(mission.ward_id(), "MISSION_UPLOAD_REJECTED", WardMission::kQueueFull);
    return WardMission::kQueueFull;
  }
  return std::nullopt;
}

void WardRequests::handle_mission_download_request(Transport::ClientId client,
                                                    const v1::MissionDownloadRequest& request) {
  const Gate gate =
      pass_client_gate(client, request.ward_id(), "mission download", "MISSION_DOWNLOAD_REJECTED");
  if (!gate.ward) {
    return;
  }
  const BusyRelease release(*gate.ward);
  // Only queues the transfer; a true result says nothing of how the download will end.
  if (!gate.ward->mission.enqueue_download()) {
    spdlog::warn("mission download rejected: {}", WardMission::kQueueFull);
    broadcast_mission_event(request.ward_id(), "MISSION_DOWNLOAD_REJECTED",
                            WardMission::kQueueFull);
  }
}

void WardRequests::handle_mission_file_upload(Transport::ClientId client,
                                              const v1::MissionFileUpload& upload) {
  const Gate gate =
      pass_client_gate(client, upload.ward_id(), "mission file upload", "MISSION_UPLOAD_REJECTED");
  if (!gate.ward) {
    return;
  }
  // The busy flag stays taken through the import: one file at a time per ward.
  const BusyRelease release(*gate.ward);
  // Runs on the calling thread without the ward's mutex, so other requests for this ward are
  // refused as busy meanwhile instead of blocking.
  auto imported = gate.ward->importer.import(upload);
  if (imported.mission) {
    if (!gate.ward->mission.enqueue_upload(std::move(*imported.mission))) {
      spdlog::warn("mission file upload rejected: {}", WardMission::kQueueFull);
      broadcast_mission_event(upload.ward_id(), "MISSION_UPLOAD_REJECTED", WardMission::kQueueFull);
    }
    return;
  }
  spdlog::warn("mission file import rejected for {}: {}", log_text(upload.ward_id()),
               log_text(imported.error));
  // The code differs from the gate's and the queue's MISSION_UPLOAD_REJECTED, so a client can tell
  // a file that could not be imported from a ward that could not take the mission.
  reply_mission_event(client, upload.ward_id(), "MISSION_IMPORT_REJECTED", imported.error);
}

void WardRequests::reply_mission_event(Transport::ClientId client, const std::string& ward_id,
                                       const std::string& code, const std::string& message) const {
  reply(client, event_envelope(ward_id, v1::SEVERITY_WARNING, code, message));
}

// For refusals that concern more than one client: full mission queues and refused fleet
// assignments.
void WardRequests::broadcast_mission_event(const std::string& ward_id, const std::string& code,
                                           const std::string& message) const {
  emit_event(transport_, ward_id, v1::SEVERITY_WARNING, code, message);
}

}  // namespace veltraxon::gateway
