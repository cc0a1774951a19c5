/*
 * Answers requests to create, reroute, remove and stop fleet missions, splitting each into one
 * upload or stop command per ward and feeding the outcomes back into the store. A ward's new state
 * is stored before its upload or command goes out, because the outcome may arrive before the
 * dispatch returns. pending_stops_ ties a stop command's id to its fleet mission and ward:
 * plan_stop reserves the record, send_stops marks it dispatched, and handle_command_outcome takes
 * it. Clients follow progress through broadcasts of the whole fleet mission as read back from the
 * store.
 */
#include "fleet_missions.h"

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fleet_acks.h"
#include "log_text.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;
using namespace fleet_acks;

namespace {

// Settled: every ward REJECTED or STOPPED (also true without wards).
bool settled(const std::vector<v1::WardMissionState>& states) {
  for (const auto& state : states) {
    if (state.status() != v1::WARD_MISSION_STATUS_REJECTED &&
        state.status() != v1::WARD_MISSION_STATUS_STOPPED) {
      return false;
    }
  }
  return true;
}

// Why a fleet mission cannot be changed now: unknown, or a ward still active. Logged as the refusal
// of the request kind; nothing once every ward has settled. The action names the change refused.
std::optional<std::string> unsettled_refusal(
    const std::optional<std::vector<v1::WardMissionState>>& states, std::string_view request_kind,
    const std::string& request_id, const std::string& fleet_mission_id, std::string_view action) {
  // An empty optional is an unknown mission. A present but empty list is a mission without wards,
  // which counts as settled and may be changed.
  if (!states) {
    spdlog::warn("{} request '{}' rejected: unknown fleet_mission_id '{}'", request_kind,
                 log_text(request_id), log_text(fleet_mission_id));
    return "unknown fleet_mission_id: " + fleet_mission_id;
  }
  // The wording "active" is broader than the ACTIVE status: UNSPECIFIED, UPLOADING and STOPPING
  // wards block the change as well.
  if (!settled(*states)) {
    spdlog::warn("{} request '{}' rejected: fleet_mission_id '{}' still has an active ward",
                 request_kind, log_text(request_id), log_text(fleet_mission_id));
    // The action "edit" gives "cannot edit while any ward is still active; stop it first".
    return fmt::format("cannot {} while any ward is still active; stop it first", action);
  }
  return std::nullopt;
}

// The counterpart of settled() for one ward: a mission is settled exactly when none of its wards
// is stoppable. The two must agree, or a ward could block an edit while stop requests pass it
// over.
bool stoppable(v1::WardMissionStatus status) {
  return status != v1::WARD_MISSION_STATUS_REJECTED && status != v1::WARD_MISSION_STATUS_STOPPED;
}

// A new id is made for each upload, even for the same ward and fleet mission. apply_upload_outcome
// matches on it, which keeps the outcome of an earlier upload away from the routes that replaced
// it.
std::string synthesize_ward_mission_id(UniqueNanoClock& clock, const std::string& fleet_mission_id,
                                       const std::string& ward_id) {
  return clock.make_id(fleet_mission_id + "-" + ward_id);
}

// The command id made here is the key under which pending_stops_ tracks the stop, so the command
// sent must be the same one that was reserved.
v1::Command make_stop_command(UniqueNanoClock& clock, const std::string& fleet_mission_id,
                              const std::string& ward_id, v1::FleetMissionStopAction action) {
  v1::Command command;
  command.set_command_id(clock.make_id("fleet-mission-stop-" + fleet_mission_id + "-" + ward_id));
  command.set_ward_id(ward_id);
  command.set_timestamp_ms(system_now_ms());
  // Calling a mutable_ accessor marks that submessage as present even with no field set, and this
  // alone selects the kind of command.
  switch (action) {
    case v1::FLEET_MISSION_STOP_ACTION_HOLD:
      command.mutable_pause_mission();
      break;
    case v1::FLEET_MISSION_STOP_ACTION_LAND:
      command.mutable_land();
      break;
    // An action that is unset or unknown to this switch ends here too, so every stop command
    // carries some instruction.
    default:
      command.mutable_rtl();
      break;
  }
  return command;
}

// An outcome that ends a command: it concludes a stop.
bool final_status(v1::CommandStatus status) {
  // Any other status leaves the stop pending and its record in place.
  return status == v1::COMMAND_STATUS_SUCCESS || status == v1::COMMAND_STATUS_REJECTED ||
         status == v1::COMMAND_STATUS_TIMEOUT;
}

}  // namespace

FleetMissions::FleetMissions(Transport& transport, const FleetZones& fleets,
                             const std::string& missions_db_path)
    : transport_(transport), fleets_(fleets), store_(missions_db_path) {
  // Runs in the constructor, before this object can start uploads or stops that would be mistaken
  // for leftovers. A failure here is logged and construction goes on, while one from opening
  // store_ happens in the initializer list and reaches the caller.
  try {
    const int settled_count = store_.settle_interrupted();
    if (settled_count > 0) {
      spdlog::info("settled {} fleet-mission ward state(s) interrupted by the last gateway run",
                   settled_count);
    }
  } catch (const std::exception& error) {
    spdlog::error("settling fleet missions interrupted by the last gateway run failed: {}",
                  log_text(error.what()));
  }
}

bool FleetMissions::send_snapshot(Transport::ClientId client) const {
  try {
    // The ids are read first and each mission only when its turn comes, so one removed in between
    // gives nullopt from the lambda.
    return send_each_paced(transport_, client, store_.fleet_mission_ids(),
                           [this](const std::string& id) { return store_.listed_fleet_mission(id); },
                           &v1::Envelope::mutable_fleet_mission);
  } catch (const std::exception& error) {
    spdlog::error("send_fleet_mission_snapshot to client {} failed: {}", client,
                  log_text(error.what()));
    // A failure is logged and still answered with true; false can only come from send_each_paced.
    return true;
  }
}

// Reads the mission back instead of taking it from the caller, so clients get what is stored,
// including changes made by other threads. A mission that is gone is passed over silently. The
// read throws when a plan does not parse, so each caller runs this inside a try block.
void FleetMissions::broadcast_fleet_mission_by_id(const std::string& fleet_mission_id) const {
  if (auto mission = store_.get_fleet_mission(fleet_mission_id)) {
    transport_.broadcast(enveloped(&v1::Envelope::mutable_fleet_mission, *mission));
  }
}

// ---- requests ----

void FleetMissions::dispatch_plans(
    const std::string& fleet_mission_id, const std::string& mission_name,
    std::uint32_t repeat_count,
    const google::protobuf::RepeatedPtrField<v1::WardMissionPlan>& plans, WardDispatcher& wards) {
  // A ward that is refused or already settled does not end the loop, so one fleet mission can have
  // ACTIVE and REJECTED wards side by side.
  for (const auto& plan : plans) {
    v1::Mission mission;
    mission.set_mission_id(synthesize_ward_mission_id(clock_, fleet_mission_id, plan.ward_id()));
    mission.set_ward_id(plan.ward_id());
    mission.set_name(mission_name);
    *mission.mutable_items() = plan.items();
    mission.set_repeat_count(repeat_count);

    // UPLOADING is stored before the dispatch: the upload's outcome may be reported on another
    // thread before dispatch_mission_upload_and_start has returned, and must find it. A ward that
    // a stop has settled meanwhile is left alone.
    if (!store_.claim_for_upload(fleet_mission_id, plan.ward_id(), mission.mission_id())) {
      continue;
    }
    // Used only when the dispatch is refused. For an accepted upload nothing more is written here;
    // the result comes in through handle_mission_upload_outcome.
    v1::WardMissionState state;
    state.set_ward_id(plan.ward_id());
    state.set_mission_id(mission.mission_id());

    if (auto refusal = wards.dispatch_mission_upload_and_start(mission)) {
      state.set_status(v1::WARD_MISSION_STATUS_REJECTED);
      state.set_message(*refusal);
      // Conditional on UPLOADING, so a stop that moved the ward on during the dispatch is not
      // overwritten. A false result needs no action, as the newer state is the right one to keep.
      store_.transition_ward_state(fleet_mission_id, state, v1::WARD_MISSION_STATUS_UPLOADING);
    }
  }
}

v1::FleetMissionAck FleetMissions::handle_create_fleet_mission(const v1::CreateFleetMission& request,
                                                              WardDispatcher& wards) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  try {
    // An empty fleet_id is accepted and ties the mission to no fleet; any other value must name an
    // existing one.
    if (!request.fleet_id().empty() && !fleets_.find_fleet(request.fleet_id())) {
      spdlog::warn("create_fleet_mission request '{}' rejected: unknown fleet_id '{}'",
                   log_text(request.request_id()), log_text(request.fleet_id()));
      return reject(ack, "unknown fleet_id: " + request.fleet_id());
    }
    // Refused before anything is stored, because a mission without wards would count as settled
    // from the start and have nothing to upload.
    if (request.ward_plans().empty()) {
      spdlog::warn("create_fleet_mission request '{}' rejected: no ward plans",
                   log_text(request.request_id()));
      return reject(ack, "no ward plans in request");
    }
    const std::vector<v1::WardMissionPlan> plans(request.ward_plans().begin(),
                                                 request.ward_plans().end());
    const std::string id = store_.create_fleet_mission(
        request.fleet_id(), request.mission_name(), request.repeat_count(), plans);
    // From here on the fleet mission exists: the request is accepted whatever follows, so the
    // client does not create it a second time. Later failures are logged below.
    ack.set_fleet_mission_id(id);
    accept(ack, "fleet mission created");
    dispatch_plans(id, request.mission_name(), request.repeat_count(), request.ward_plans(), wards);
    // Sent once after the whole loop, so refusals made during the dispatch are already in the
    // broadcast.
    broadcast_fleet_mission_by_id(id);
  } catch (const std::exception& error) {
    spdlog::error("create_fleet_mission request '{}' failed: {}", log_text(request.request_id()),
                  log_text(error.what()));
    // The id in the ack records how far the request got. While it is empty, create_fleet_mission
    // has not returned and the failure becomes a rejection; once it is set, the acceptance stands.
    if (ack.fleet_mission_id().empty()) {
      reject(ack, internal_error(error));
    }
  }
  return ack;
}

v1::FleetMissionAck FleetMissions::handle_update_fleet_mission_routes(
    const v1::UpdateFleetMissionRoutes& request, WardDispatcher& wards) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  ack.set_fleet_mission_id(request.fleet_mission_id());
  try {
    // Only the ward states are read, so routes can still replace a plan that no longer parses.
    if (auto refusal = unsettled_refusal(store_.get_ward_states(request.fleet_mission_id()),
                                         "update_fleet_mission_routes", request.request_id(),
                                         request.fleet_mission_id(), "edit")) {
      return reject(ack, *refusal);
    }
    if (request.ward_plans().empty()) {
      spdlog::warn("update_fleet_mission_routes request '{}' rejected: no ward plans",
                   log_text(request.request_id()));
      return reject(ack, "no ward plans in request");
    }
    const std::vector<v1::WardMissionPlan> plans(request.ward_plans().begin(),
                                                 request.ward_plans().end());
    // The store looks the mission up again, so one deleted since the check above is refused here.
    if (auto refusal = store_.update_ward_plans(
            request.fleet_mission_id(), request.mission_name(), request.repeat_count(), plans)) {
      spdlog::warn("update_fleet_mission_routes request '{}' rejected: {}",
                   log_text(request.request_id()), log_text(*refusal));
      return reject(ack, *refusal);
    }
    // Must follow update_ward_plans, which sets the wards back to UNSPECIFIED. Against the earlier
    // REJECTED or STOPPED states claim_for_upload would match nothing, and no ward would get its
    // new route.
    dispatch_plans(request.fleet_mission_id(), request.mission_name(), request.repeat_count(),
                   request.ward_plans(), wards);
    accept(ack, "fleet mission updated");
    broadcast_fleet_mission_by_id(request.fleet_mission_id());
  } catch (const std::exception& error) {
    spdlog::error("update_fleet_mission_routes request '{}' failed: {}",
                  log_text(request.request_id()), log_text(error.what()));
    return reject(ack, internal_error(error));
  }
  return ack;
}

v1::FleetMissionAck FleetMissions::handle_remove_fleet_mission(
    const v1::RemoveFleetMission& request) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  ack.set_fleet_mission_id(request.fleet_mission_id());
  try {
    // Only the ward states are read, so a fleet mission whose plan no longer parses can go.
    if (auto refusal = unsettled_refusal(store_.get_ward_states(request.fleet_mission_id()),
                                         "remove_fleet_mission", request.request_id(),
                                         request.fleet_mission_id(), "remove")) {
      return reject(ack, *refusal);
    }
    if (auto refusal = store_.delete_fleet_mission(request.fleet_mission_id())) {
      return reject(ack, *refusal);
    }
    // No broadcast follows, since broadcast_fleet_mission_by_id sends the stored mission and there
    // is none any more.
    accept(ack, "fleet mission removed");
  } catch (const std::exception& error) {
    spdlog::error("remove_fleet_mission request '{}' failed: {}", log_text(request.request_id()),
                  log_text(error.what()));
    return reject(ack, internal_error(error));
  }
  return ack;
}

// Reserves a pending record for each command, lets begin_stop decide which wards really become
// STOPPING, and keeps the commands of those alone. Records and states are both in place before
// anything is sent, so even an immediate outcome finds them. Returns nullopt for an unknown
// mission; a plan that does not parse or a store failure throws.
std::optional<FleetMissions::StopPlan> FleetMissions::plan_stop(
    const v1::StopFleetMission& request) {
  const std::string& id = request.fleet_mission_id();
  const auto mission = store_.get_fleet_mission(id);
  if (!mission) {
    return std::nullopt;
  }
  StopPlan plan;
  std::vector<v1::WardMissionState> to_command;
  std::vector<std::string> never_uploaded;
  std::map<std::string, v1::Command> reserved;  // by ward id
  try {
    // With w1 ACTIVE, w2 UNSPECIFIED and w3 STOPPED, w1 goes to to_command, w2 to never_uploaded
    // and w3 is skipped. If nothing changes meanwhile, the plan ends with one command and settled
    // = 1.
    for (const auto& state : mission->ward_states()) {
      if (!stoppable(state.status())) continue;
      if (state.status() == v1::WARD_MISSION_STATUS_UNSPECIFIED) {
        never_uploaded.push_back(state.ward_id());
        continue;
      }
      // A ward already STOPPING gets a new command only when none of its stop commands is
      // still in flight (after a restart, or when its outcome could not be stored).
      auto command = make_stop_command(clock_, id, state.ward_id(), request.action());
      // When the reservation is refused, the command just built is dropped unsent and the ward
      // keeps its state.
      if (!pending_stops_.reserve(command.command_id(), id, state.ward_id())) continue;
      reserved.emplace(state.ward_id(), std::move(command));
      to_command.push_back(state);
    }
    const auto started = store_.begin_stop(id, to_command, never_uploaded);
    plan.settled = started.settled;
    for (const auto& ward_id : started.stopping) {
      // at() finds its entry because begin_stop returns only wards from to_command, and each of
      // those was put in reserved first. Erasing it leaves the commands that must not be sent.
      plan.commands.push_back(std::move(reserved.at(ward_id)));
      reserved.erase(ward_id);
    }
  } catch (...) {
    // Without the release, records of commands that were never sent would make later stop requests
    // skip these wards.
    for (const auto& [ward_id, command] : reserved) pending_stops_.release(command.command_id());
    throw;
  }
  // Wards whose state changed after it was read get no command.
  for (const auto& [ward_id, command] : reserved) pending_stops_.release(command.command_id());
  return plan;
}

void FleetMissions::send_stops(const std::string& request_id,
                               const std::vector<v1::Command>& commands, WardDispatcher& wards) {
  for (const auto& command : commands) {
    // The try block covers one command, so a failure for one ward does not keep the others from
    // being stopped.
    try {
      wards.dispatch_command(command);
      // The record may already be gone: a refusal reported during dispatch_command is handled
      // before that call returns.
      pending_stops_.dispatched(command.command_id());
    } catch (const std::exception& error) {
      // The ward stays STOPPING without a command in flight: the next stop request sends one.
      spdlog::error("stop_fleet_mission request '{}': dispatching to ward '{}' failed: {}",
                    log_text(request_id), log_text(command.ward_id()), log_text(error.what()));
      pending_stops_.release(command.command_id());
    }
  }
}

v1::FleetMissionAck FleetMissions::handle_stop_fleet_mission(const v1::StopFleetMission& request,
                                                             WardDispatcher& wards) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  ack.set_fleet_mission_id(request.fleet_mission_id());
  const std::string& id = request.fleet_mission_id();
  std::optional<StopPlan> plan;
  try {
    // Everything the stop needs is read and checked, and the new states stored, before the first
    // command goes out: a mission that cannot be read is refused with nothing sent.
    plan = plan_stop(request);
  } catch (const std::exception& error) {
    spdlog::error("stop_fleet_mission request '{}' failed: {}", log_text(request.request_id()),
                  log_text(error.what()));
    return reject(ack, internal_error(error));
  }
  if (!plan) {
    spdlog::warn("stop_fleet_mission request '{}' rejected: unknown fleet_mission_id '{}'",
                 log_text(request.request_id()), log_text(id));
    return reject(ack, "unknown fleet_mission_id: " + id);
  }
  // Refusals reported during the dispatch are stored by the time this returns, so the broadcast
  // below shows them.
  send_stops(request.request_id(), plan->commands, wards);
  ack.set_status(v1::FLEET_MISSION_ACK_STATUS_ACCEPTED);
  // Reached when each ward had already settled, was covered by an earlier stop command or changed
  // state in the meantime. Wards settled without a command count as a change and lead to the other
  // message.
  if (plan->commands.empty() && plan->settled == 0) {
    ack.set_message("no active wards to stop");
  } else {
    ack.set_message("stop dispatched to " + std::to_string(plan->commands.size()) + " ward(s)");
  }
  // The commands are out: what fails from here on is logged, and the answer stays what happened.
  try {
    // Needed when all open wards were settled without a command, because no outcome will come
    // later to finish the stop. Wards that are still STOPPING make it do nothing.
    store_.finalize_stop(id);
    broadcast_fleet_mission_by_id(id);
  } catch (const std::exception& error) {
    spdlog::error("stop_fleet_mission request '{}' failed after dispatching: {}",
                  log_text(request.request_id()), log_text(error.what()));
  }
  return ack;
}

// ---- outcomes ----

void FleetMissions::queue_command_outcome(const v1::CommandAck& ack) {
  if (!final_status(ack.status())) {
    return;
  }
  // Every other command's outcome is left at once, without a task.
  const auto refused_in_dispatch = pending_stops_.dispatching_here(ack.command_id());
  // There are three answers: none when the id is not a tracked stop, true when this thread is in
  // the middle of dispatching it, and false when the outcome came in separately.
  if (!refused_in_dispatch) {
    return;
  }
  if (*refused_in_dispatch) {
    // On the stop request's own thread: stored before the request goes on, as it expects.
    handle_command_outcome(ack);
    return;
  }
  try {
    // ack is captured by value, because the task can run after this call has returned and the
    // caller's object is gone.
    outcome_thread_.post([this, ack] { handle_command_outcome(ack); });
  } catch (const std::exception& error) {
    spdlog::error("handle_command_outcome could not queue stop '{}': {}", log_text(ack.command_id()),
                  log_text(error.what()));
  }
}

void FleetMissions::handle_command_outcome(const v1::CommandAck& ack) {
  const auto status = ack.status();
  // An interim status must not get as far as take(), which would give up the record while the
  // command is still running.
  if (!final_status(status)) {
    return;
  }
  // Taking the record claims the outcome, so a second one for the same command finds nothing and
  // is ignored.
  auto pending = pending_stops_.take(ack.command_id());
  if (!pending) return;

  // Separates a failure to store the ward state from one in finalize_stop or the broadcast; after
  // the latter the record must not come back, because the stop has been dealt with.
  bool stored = false;
  try {
    auto state = store_.get_ward_state(pending->fleet_mission_id, pending->ward_id);
    if (!state) return;
    if (status == v1::COMMAND_STATUS_SUCCESS) {
      state->set_status(v1::WARD_MISSION_STATUS_STOPPED);
      state->clear_message();
    } else if (status == v1::COMMAND_STATUS_REJECTED) {
      // A refused or timed-out stop makes the ward ACTIVE again, so it can be stopped anew and
      // keeps the fleet mission from being finalized; the message tells clients why.
      state->set_status(v1::WARD_MISSION_STATUS_ACTIVE);
      state->set_message(ack.message());
    } else {
      state->set_status(v1::WARD_MISSION_STATUS_ACTIVE);
      state->set_message("stop command timed out");
    }
    // Has to come before finalize_stop, which reads the stored states and would still see this
    // ward as STOPPING.
    store_.update_ward_state(pending->fleet_mission_id, *state);
    stored = true;
    store_.finalize_stop(pending->fleet_mission_id);
    broadcast_fleet_mission_by_id(pending->fleet_mission_id);
  } catch (const std::exception& error) {
    spdlog::error("handle_command_outcome for fleet_mission '{}' ward '{}' failed: {}",
                  log_text(pending->fleet_mission_id), log_text(pending->ward_id),
                  log_text(error.what()));
  } catch (...) {
    // Catches whatever does not derive from std::exception, so that it cannot escape into the
    // outcome thread or into the dispatch that reported the outcome.
    spdlog::error("handle_command_outcome for fleet_mission '{}' ward '{}' failed: {}",
                  log_text(pending->fleet_mission_id), log_text(pending->ward_id),
                  "unknown exception");
  }
  if (!stored) {
    // The ward stays STOPPING; keep the record so the next stop request sends a new command.
    try {
      pending_stops_.keep_finished(ack.command_id(), std::move(*pending));
    } catch (const std::exception& error) {
      spdlog::error("handle_command_outcome could not keep stop '{}': {}",
                    log_text(ack.command_id()), log_text(error.what()));
    }
  }
}

void FleetMissions::handle_mission_upload_outcome(const std::string& ward_id,
                                                 const std::string& mission_id, bool ok,
                                                 const std::string& message) {
  try {
    const auto fleet_mission_id =
        store_.apply_upload_outcome(ward_id, mission_id, ok, message);
    // An outcome that matches no UPLOADING ward, for instance because a stop came first, is
    // dropped without a broadcast or a log line.
    if (fleet_mission_id) broadcast_fleet_mission_by_id(*fleet_mission_id);
  } catch (const std::exception& error) {
    spdlog::error("handle_mission_upload_outcome for ward '{}' mission '{}' failed: {}",
                  log_text(ward_id), log_text(mission_id), log_text(error.what()));
  } catch (...) {
    spdlog::error("handle_mission_upload_outcome for ward '{}' mission '{}' failed: {}",
                  log_text(ward_id), log_text(mission_id), "unknown exception");
  }
}

}  // namespace veltraxon::gateway
