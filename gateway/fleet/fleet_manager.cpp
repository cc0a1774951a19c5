#include "fleet_manager.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log_text.h"
#include "number_checks.h"
#include "serialize_envelope.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;

std::string internal_error(const std::exception& error) {
  return std::string("internal error: ") + error.what();
}

// The accepted and rejected status of each kind of acknowledgement.
template <typename Ack>
struct AckStatus;
template <>
struct AckStatus<v1::FleetAck> {
  static constexpr auto kAccepted = v1::FLEET_ACK_STATUS_ACCEPTED;
  static constexpr auto kRejected = v1::FLEET_ACK_STATUS_REJECTED;
};
template <>
struct AckStatus<v1::ZoneAck> {
  static constexpr auto kAccepted = v1::ZONE_ACK_STATUS_ACCEPTED;
  static constexpr auto kRejected = v1::ZONE_ACK_STATUS_REJECTED;
};
template <>
struct AckStatus<v1::FleetMissionAck> {
  static constexpr auto kAccepted = v1::FLEET_MISSION_ACK_STATUS_ACCEPTED;
  static constexpr auto kRejected = v1::FLEET_MISSION_ACK_STATUS_REJECTED;
};

template <typename Ack>
void accept(Ack& ack, std::string message) {
  ack.set_status(AckStatus<Ack>::kAccepted);
  ack.set_message(std::move(message));
}

template <typename Ack>
Ack reject(Ack& ack, std::string message) {
  ack.set_status(AckStatus<Ack>::kRejected);
  ack.set_message(std::move(message));
  return ack;
}

// A request that creates something: `create` stores it (and puts its id on the ack), `then`
// broadcasts it. Once stored the request stays accepted whatever follows, so the client does not
// create it a second time; a later failure is only logged.
template <typename Ack, typename Create, typename Then>
Ack create_request(Ack ack, const char* operation, const char* done, Create create, Then then) {
  bool stored = false;
  try {
    create(ack);
    stored = true;
    accept(ack, done);
    then(ack);
  } catch (const std::exception& error) {
    spdlog::error("{} request '{}' failed: {}", operation, log_text(ack.request_id()),
                  log_text(error.what()));
    if (!stored) reject(ack, internal_error(error));
  }
  return ack;
}

// A request that changes what is stored: `change` returns the store's refusal, or nothing once
// done; `then` broadcasts the result. A failure anywhere rejects the request.
template <typename Ack, typename Change, typename Then>
Ack change_request(Ack ack, const char* operation, const char* done, Change change, Then then) {
  try {
    if (auto refusal = change()) {
      spdlog::warn("{} request '{}' rejected: {}", operation, log_text(ack.request_id()),
                   log_text(*refusal));
      return reject(ack, *refusal);
    }
    accept(ack, done);
    then();
  } catch (const std::exception& error) {
    spdlog::error("{} request '{}' failed: {}", operation, log_text(ack.request_id()),
                  log_text(error.what()));
    reject(ack, internal_error(error));
  }
  return ack;
}

// A request that deletes something: a failure of the store is one more reason to refuse it.
template <typename Ack, typename Delete>
Ack delete_request(Ack ack, const char* operation, const char* done, Delete remove) {
  std::optional<std::string> refusal;
  try {
    refusal = remove();
  } catch (const std::exception& error) {
    refusal = internal_error(error);
  }
  if (refusal) {
    spdlog::warn("{} request '{}' rejected: {}", operation, log_text(ack.request_id()),
                 log_text(*refusal));
    return reject(ack, *refusal);
  }
  accept(ack, done);
  return ack;
}

// The serialized envelope that carries the message in the given field.
template <typename Message>
Transport::Frame enveloped(Message* (v1::Envelope::*field)(), const Message& message) {
  v1::Envelope envelope;
  *(envelope.*field)() = message;
  return serialize_envelope(envelope);
}

template <typename Ack>
Ack ack_for(const std::string& request_id) {
  Ack ack;
  ack.set_request_id(request_id);
  return ack;
}

std::optional<float> optional_limit(bool present, float value) {
  if (!present) return std::nullopt;
  return value;
}

// The parts of a zone that both a creation and an update set.
std::optional<std::string> zone_problem(v1::ZoneType type, std::optional<float> altitude_min_m,
                                        std::optional<float> altitude_max_m) {
  if (!v1::ZoneType_IsValid(type)) {
    return fmt::format("zone type {} is not a known zone type", static_cast<int>(type));
  }
  if (altitude_min_m) {
    if (auto problem = not_finite("altitude_min_m", *altitude_min_m)) return problem;
  }
  if (altitude_max_m) {
    if (auto problem = not_finite("altitude_max_m", *altitude_max_m)) return problem;
  }
  if (altitude_min_m && altitude_max_m && *altitude_min_m > *altitude_max_m) {
    return fmt::format("altitude_min_m {} is above altitude_max_m {}", *altitude_min_m,
                       *altitude_max_m);
  }
  return std::nullopt;
}

std::optional<std::string> vertices_problem(
    const google::protobuf::RepeatedPtrField<v1::GeoPoint>& vertices) {
  for (int i = 0; i < vertices.size(); ++i) {
    // NaN cannot even be stored, and an infinite or out-of-range coordinate describes no place.
    auto problem = outside_range("latitude_deg", vertices[i].latitude_deg(), 90.0);
    if (!problem) problem = outside_range("longitude_deg", vertices[i].longitude_deg(), 180.0);
    if (problem) return fmt::format("vertex {}: {}", i, *problem);
  }
  return std::nullopt;
}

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
  if (!states) {
    spdlog::warn("{} request '{}' rejected: unknown fleet_mission_id '{}'", request_kind,
                 log_text(request_id), log_text(fleet_mission_id));
    return "unknown fleet_mission_id: " + fleet_mission_id;
  }
  if (!settled(*states)) {
    spdlog::warn("{} request '{}' rejected: fleet_mission_id '{}' still has an active ward",
                 request_kind, log_text(request_id), log_text(fleet_mission_id));
    return fmt::format("cannot {} while any ward is still active; stop it first", action);
  }
  return std::nullopt;
}

bool stoppable(v1::WardMissionStatus status) {
  return status != v1::WARD_MISSION_STATUS_REJECTED && status != v1::WARD_MISSION_STATUS_STOPPED;
}

std::string synthesize_ward_mission_id(UniqueNanoClock& clock, const std::string& fleet_mission_id,
                                       const std::string& ward_id) {
  return clock.make_id(fleet_mission_id + "-" + ward_id);
}

v1::Command make_stop_command(UniqueNanoClock& clock, const std::string& fleet_mission_id,
                              const std::string& ward_id, v1::FleetMissionStopAction action) {
  v1::Command command;
  command.set_command_id(clock.make_id("fleet-mission-stop-" + fleet_mission_id + "-" + ward_id));
  command.set_ward_id(ward_id);
  command.set_timestamp_ms(system_now_ms());
  switch (action) {
    case v1::FLEET_MISSION_STOP_ACTION_HOLD:
      command.mutable_pause_mission();
      break;
    case v1::FLEET_MISSION_STOP_ACTION_LAND:
      command.mutable_land();
      break;
    default:
      command.mutable_rtl();
      break;
  }
  return command;
}

// An outcome that ends a command: it concludes a stop.
bool final_status(v1::CommandStatus status) {
  return status == v1::COMMAND_STATUS_SUCCESS || status == v1::COMMAND_STATUS_REJECTED ||
         status == v1::COMMAND_STATUS_TIMEOUT;
}

}  // namespace

FleetManager::FleetManager(Transport& transport, const std::string& zones_db_path,
                           const std::string& missions_db_path)
    : transport_(transport), zone_store_(zones_db_path), mission_store_(missions_db_path) {
  try {
    const int settled_count = mission_store_.settle_interrupted();
    if (settled_count > 0) {
      spdlog::info("settled {} fleet-mission ward state(s) interrupted by the last gateway run",
                   settled_count);
    }
  } catch (const std::exception& error) {
    spdlog::error("settling fleet missions interrupted by the last gateway run failed: {}",
                  log_text(error.what()));
  }
}

// ---- lookups and broadcasts ----

std::optional<v1::Fleet> FleetManager::find_fleet(const std::string& fleet_id) const {
  return zone_store_.fleet(fleet_id);
}

std::optional<v1::Zone> FleetManager::find_zone(const std::string& zone_id) const {
  return zone_store_.zone(zone_id);
}

void FleetManager::broadcast_fleet(const v1::Fleet& fleet) const {
  transport_.broadcast(enveloped(&v1::Envelope::mutable_fleet, fleet));
}

void FleetManager::broadcast_zone(const v1::Zone& zone) const {
  transport_.broadcast(enveloped(&v1::Envelope::mutable_zone, zone));
}

void FleetManager::broadcast_fleet_mission(const v1::FleetMission& mission) const {
  transport_.broadcast(enveloped(&v1::Envelope::mutable_fleet_mission, mission));
}

void FleetManager::broadcast_fleet_mission_by_id(const std::string& fleet_mission_id) const {
  if (auto mission = mission_store_.get_fleet_mission(fleet_mission_id)) {
    broadcast_fleet_mission(*mission);
  }
}

void FleetManager::broadcast_gateway_warning(const std::string& code,
                                             const std::string& message) const {
  v1::Envelope envelope;
  auto* event = envelope.mutable_event();
  event->set_timestamp_ms(system_now_ms());
  event->set_severity(v1::SEVERITY_WARNING);
  event->set_code(code);
  event->set_message(message);
  transport_.broadcast(serialize_envelope(envelope));
}

// ---- snapshots ----

namespace {

// Sends the item of each id, read only once the client has taken most of what waits for it; an item
// gone meanwhile is passed over. False when the client went.
template <typename Read, typename Mutable>
bool send_each_paced(Transport& transport, Transport::ClientId client, const std::vector<std::string>& ids,
                     Read read, Mutable field) {
  for (const auto& id : ids) {
    if (!transport.wait_for_room(client)) {
      return false;
    }
    if (auto item = read(id)) {
      transport.send(client, enveloped(field, *item));
    }
  }
  return true;
}

}  // namespace

bool FleetManager::send_fleet_zone_snapshot(Transport::ClientId client) const {
  try {
    return send_each_paced(transport_, client, zone_store_.fleet_ids(),
                           [this](const std::string& id) { return zone_store_.fleet(id); },
                           &v1::Envelope::mutable_fleet) &&
           send_each_paced(transport_, client, zone_store_.zone_ids(),
                           [this](const std::string& id) { return zone_store_.zone(id); },
                           &v1::Envelope::mutable_zone);
  } catch (const std::exception& error) {
    spdlog::error("send_fleet_zone_snapshot to client {} failed: {}", client,
                  log_text(error.what()));
    return true;
  }
}

bool FleetManager::send_fleet_mission_snapshot(Transport::ClientId client) const {
  try {
    return send_each_paced(transport_, client, mission_store_.fleet_mission_ids(),
                           [this](const std::string& id) { return mission_store_.listed_fleet_mission(id); },
                           &v1::Envelope::mutable_fleet_mission);
  } catch (const std::exception& error) {
    spdlog::error("send_fleet_mission_snapshot to client {} failed: {}", client,
                  log_text(error.what()));
    return true;
  }
}

// ---- fleets ----

v1::FleetAck FleetManager::handle_create_fleet(const v1::CreateFleet& request) {
  return create_request(
      ack_for<v1::FleetAck>(request.request_id()), "create_fleet", "fleet created",
      [&](v1::FleetAck& ack) {
        ack.set_fleet_id(zone_store_.create_fleet(request.name(), request.description()));
      },
      [&](const v1::FleetAck& ack) {
        if (auto fleet = find_fleet(ack.fleet_id())) broadcast_fleet(*fleet);
      });
}

v1::FleetAck FleetManager::change_fleet(const std::string& request_id, const std::string& fleet_id,
                                        const char* operation, const char* done,
                                        const std::function<std::optional<std::string>()>& change) {
  auto ack = ack_for<v1::FleetAck>(request_id);
  ack.set_fleet_id(fleet_id);
  return change_request(std::move(ack), operation, done, change, [&] {
    if (auto fleet = find_fleet(fleet_id)) broadcast_fleet(*fleet);
  });
}

v1::FleetAck FleetManager::handle_rename_fleet(const v1::RenameFleet& request) {
  return change_fleet(
      request.request_id(), request.fleet_id(), "rename_fleet", "fleet renamed", [&] {
        return zone_store_.rename_fleet(request.fleet_id(), request.name(), request.description());
      });
}

v1::FleetAck FleetManager::handle_delete_fleet(const v1::DeleteFleet& request) {
  auto ack = ack_for<v1::FleetAck>(request.request_id());
  ack.set_fleet_id(request.fleet_id());
  return delete_request(std::move(ack), "delete_fleet", "fleet deleted",
                        [&] { return zone_store_.delete_fleet(request.fleet_id()); });
}

v1::FleetAck FleetManager::handle_add_ward_to_fleet(const v1::AddWardToFleet& request) {
  return change_fleet(
      request.request_id(), request.fleet_id(), "add_ward_to_fleet", "ward added to fleet",
      [&] { return zone_store_.add_ward_to_fleet(request.fleet_id(), request.ward_id()); });
}

v1::FleetAck FleetManager::handle_remove_ward_from_fleet(const v1::RemoveWardFromFleet& request) {
  return change_fleet(
      request.request_id(), request.fleet_id(), "remove_ward_from_fleet", "ward removed from fleet",
      [&] { return zone_store_.remove_ward_from_fleet(request.fleet_id(), request.ward_id()); });
}

// ---- zones ----

v1::ZoneAck FleetManager::handle_create_zone(const v1::CreateZone& request) {
  auto ack = ack_for<v1::ZoneAck>(request.request_id());
  if (request.vertices_size() < 3) {
    spdlog::warn("create_zone request '{}' rejected: fewer than 3 vertices",
                 log_text(request.request_id()));
    return reject(ack, "a zone needs at least 3 vertices");
  }
  auto problem = vertices_problem(request.vertices());
  if (!problem) {
    problem = zone_problem(request.type(),
                           optional_limit(request.has_altitude_min_m(), request.altitude_min_m()),
                           optional_limit(request.has_altitude_max_m(), request.altitude_max_m()));
  }
  if (problem) {
    spdlog::warn("create_zone request '{}' rejected: {}", log_text(request.request_id()), *problem);
    return reject(ack, *problem);
  }
  return create_request(
      std::move(ack), "create_zone", "zone created",
      [&](v1::ZoneAck& created) {
        const std::vector<v1::GeoPoint> vertices(request.vertices().begin(),
                                                 request.vertices().end());
        created.set_zone_id(zone_store_.create_zone(
            request.name(), request.type(), vertices,
            optional_limit(request.has_altitude_min_m(), request.altitude_min_m()),
            optional_limit(request.has_altitude_max_m(), request.altitude_max_m())));
      },
      [&](const v1::ZoneAck& created) {
        if (auto zone = find_zone(created.zone_id())) broadcast_zone(*zone);
      });
}

v1::ZoneAck FleetManager::handle_update_zone(const v1::UpdateZone& request) {
  auto ack = ack_for<v1::ZoneAck>(request.request_id());
  ack.set_zone_id(request.zone_id());
  return change_request(
      std::move(ack), "update_zone", "zone updated",
      [&]() -> std::optional<std::string> {
        if (auto problem = zone_problem(
                request.type(), optional_limit(request.has_altitude_min_m(), request.altitude_min_m()),
                optional_limit(request.has_altitude_max_m(), request.altitude_max_m()))) {
          return problem;
        }
        return zone_store_.update_zone(
            request.zone_id(), request.name(), request.type(),
            optional_limit(request.has_altitude_min_m(), request.altitude_min_m()),
            optional_limit(request.has_altitude_max_m(), request.altitude_max_m()));
      },
      [&] {
        if (auto zone = find_zone(request.zone_id())) broadcast_zone(*zone);
      });
}

v1::ZoneAck FleetManager::handle_delete_zone(const v1::DeleteZone& request) {
  auto ack = ack_for<v1::ZoneAck>(request.request_id());
  ack.set_zone_id(request.zone_id());
  return delete_request(std::move(ack), "delete_zone", "zone deleted",
                        [&] { return zone_store_.delete_zone(request.zone_id()); });
}

// ---- fleet missions ----

void FleetManager::dispatch_plans(
    const std::string& fleet_mission_id, const std::string& mission_name,
    std::uint32_t repeat_count,
    const google::protobuf::RepeatedPtrField<v1::WardMissionPlan>& plans, WardDispatcher& wards) {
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
    if (!mission_store_.claim_for_upload(fleet_mission_id, plan.ward_id(), mission.mission_id())) {
      continue;
    }
    v1::WardMissionState state;
    state.set_ward_id(plan.ward_id());
    state.set_mission_id(mission.mission_id());

    if (auto refusal = wards.dispatch_mission_upload_and_start(mission)) {
      state.set_status(v1::WARD_MISSION_STATUS_REJECTED);
      state.set_message(*refusal);
      mission_store_.transition_ward_state(fleet_mission_id, state,
                                           v1::WARD_MISSION_STATUS_UPLOADING);
    }
  }
}

v1::FleetMissionAck FleetManager::handle_create_fleet_mission(const v1::CreateFleetMission& request,
                                                              WardDispatcher& wards) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  try {
    if (!request.fleet_id().empty() && !find_fleet(request.fleet_id())) {
      spdlog::warn("create_fleet_mission request '{}' rejected: unknown fleet_id '{}'",
                   log_text(request.request_id()), log_text(request.fleet_id()));
      return reject(ack, "unknown fleet_id: " + request.fleet_id());
    }
    if (request.ward_plans().empty()) {
      spdlog::warn("create_fleet_mission request '{}' rejected: no ward plans",
                   log_text(request.request_id()));
      return reject(ack, "no ward plans in request");
    }
    const std::vector<v1::WardMissionPlan> plans(request.ward_plans().begin(),
                                                 request.ward_plans().end());
    const std::string id = mission_store_.create_fleet_mission(
        request.fleet_id(), request.mission_name(), request.repeat_count(), plans);
    // From here on the fleet mission exists: the request is accepted whatever follows, so the
    // client does not create it a second time. Later failures are logged below.
    ack.set_fleet_mission_id(id);
    accept(ack, "fleet mission created");
    dispatch_plans(id, request.mission_name(), request.repeat_count(), request.ward_plans(), wards);
    broadcast_fleet_mission_by_id(id);
  } catch (const std::exception& error) {
    spdlog::error("create_fleet_mission request '{}' failed: {}", log_text(request.request_id()),
                  log_text(error.what()));
    if (ack.fleet_mission_id().empty()) {
      reject(ack, internal_error(error));
    }
  }
  return ack;
}

v1::FleetMissionAck FleetManager::handle_update_fleet_mission_routes(
    const v1::UpdateFleetMissionRoutes& request, WardDispatcher& wards) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  ack.set_fleet_mission_id(request.fleet_mission_id());
  try {
    // Only the ward states are read, so routes can still replace a plan that no longer parses.
    if (auto refusal = unsettled_refusal(mission_store_.get_ward_states(request.fleet_mission_id()),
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
    if (auto refusal = mission_store_.update_ward_plans(
            request.fleet_mission_id(), request.mission_name(), request.repeat_count(), plans)) {
      spdlog::warn("update_fleet_mission_routes request '{}' rejected: {}",
                   log_text(request.request_id()), log_text(*refusal));
      return reject(ack, *refusal);
    }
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

v1::FleetMissionAck FleetManager::handle_remove_fleet_mission(
    const v1::RemoveFleetMission& request) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  ack.set_fleet_mission_id(request.fleet_mission_id());
  try {
    // Only the ward states are read, so a fleet mission whose plan no longer parses can go.
    if (auto refusal = unsettled_refusal(mission_store_.get_ward_states(request.fleet_mission_id()),
                                         "remove_fleet_mission", request.request_id(),
                                         request.fleet_mission_id(), "remove")) {
      return reject(ack, *refusal);
    }
    if (auto refusal = mission_store_.delete_fleet_mission(request.fleet_mission_id())) {
      return reject(ack, *refusal);
    }
    accept(ack, "fleet mission removed");
  } catch (const std::exception& error) {
    spdlog::error("remove_fleet_mission request '{}' failed: {}", log_text(request.request_id()),
                  log_text(error.what()));
    return reject(ack, internal_error(error));
  }
  return ack;
}

bool FleetManager::reserve_stop(const std::string& command_id, const std::string& fleet_mission_id,
                                const std::string& ward_id) {
  const std::lock_guard lock(stop_mutex_);
  for (auto it = pending_stops_.begin(); it != pending_stops_.end();) {
    if (it->second.fleet_mission_id == fleet_mission_id && it->second.ward_id == ward_id) {
      if (!it->second.finished) return false;
      it = pending_stops_.erase(it);
    } else {
      ++it;
    }
  }
  // Reserved on the thread that dispatches the command.
  pending_stops_[command_id] = PendingStop{fleet_mission_id, ward_id, false, std::this_thread::get_id()};
  return true;
}

void FleetManager::release_stop(const std::string& command_id) {
  const std::lock_guard lock(stop_mutex_);
  pending_stops_.erase(command_id);
}

void FleetManager::dispatched(const std::string& command_id) {
  const std::lock_guard lock(stop_mutex_);
  if (const auto it = pending_stops_.find(command_id); it != pending_stops_.end()) {
    it->second.dispatching_on.reset();
  }
}

v1::FleetMissionAck FleetManager::handle_stop_fleet_mission(const v1::StopFleetMission& request,
                                                            WardDispatcher& wards) {
  v1::FleetMissionAck ack;
  ack.set_request_id(request.request_id());
  ack.set_fleet_mission_id(request.fleet_mission_id());
  const std::string& id = request.fleet_mission_id();
  std::vector<v1::Command> commands;
  std::size_t settled = 0;
  try {
    // Everything the stop needs is read and checked, and the new states stored, before the first
    // command goes out: a mission that cannot be read is refused with nothing sent.
    const auto mission = mission_store_.get_fleet_mission(id);
    if (!mission) {
      spdlog::warn("stop_fleet_mission request '{}' rejected: unknown fleet_mission_id '{}'",
                   log_text(request.request_id()), log_text(id));
      return reject(ack, "unknown fleet_mission_id: " + id);
    }
    std::vector<v1::WardMissionState> to_command;
    std::vector<std::string> never_uploaded;
    std::map<std::string, v1::Command> reserved;  // by ward id
    try {
      for (const auto& state : mission->ward_states()) {
        if (!stoppable(state.status())) continue;
        if (state.status() == v1::WARD_MISSION_STATUS_UNSPECIFIED) {
          never_uploaded.push_back(state.ward_id());
          continue;
        }
        // A ward already STOPPING gets a new command only when none of its stop commands is
        // still in flight (after a restart, or when its outcome could not be stored).
        auto command = make_stop_command(clock_, id, state.ward_id(), request.action());
        if (!reserve_stop(command.command_id(), id, state.ward_id())) continue;
        reserved.emplace(state.ward_id(), std::move(command));
        to_command.push_back(state);
      }
      const auto started = mission_store_.begin_stop(id, to_command, never_uploaded);
      settled = started.settled;
      for (const auto& ward_id : started.stopping) {
        commands.push_back(std::move(reserved.at(ward_id)));
        reserved.erase(ward_id);
      }
    } catch (...) {
      for (const auto& [ward_id, command] : reserved) release_stop(command.command_id());
      throw;
    }
    // Wards whose state changed after it was read get no command.
    for (const auto& [ward_id, command] : reserved) release_stop(command.command_id());
  } catch (const std::exception& error) {
    spdlog::error("stop_fleet_mission request '{}' failed: {}", log_text(request.request_id()),
                  log_text(error.what()));
    return reject(ack, internal_error(error));
  }

  // No lock held: an immediate refusal comes back through handle_command_outcome.
  for (const auto& command : commands) {
    try {
      wards.dispatch_command(command);
      dispatched(command.command_id());
    } catch (const std::exception& error) {
      // The ward stays STOPPING without a command in flight: the next stop request sends one.
      spdlog::error("stop_fleet_mission request '{}': dispatching to ward '{}' failed: {}",
                    log_text(request.request_id()), log_text(command.ward_id()),
                    log_text(error.what()));
      release_stop(command.command_id());
    }
  }
  ack.set_status(v1::FLEET_MISSION_ACK_STATUS_ACCEPTED);
  if (commands.empty() && settled == 0) {
    ack.set_message("no active wards to stop");
  } else {
    ack.set_message("stop dispatched to " + std::to_string(commands.size()) + " ward(s)");
  }
  // The commands are out: what fails from here on is logged, and the answer stays what happened.
  try {
    maybe_finalize_stop(id);
    broadcast_fleet_mission_by_id(id);
  } catch (const std::exception& error) {
    spdlog::error("stop_fleet_mission request '{}' failed after dispatching: {}",
                  log_text(request.request_id()), log_text(error.what()));
  }
  return ack;
}

void FleetManager::maybe_finalize_stop(const std::string& fleet_mission_id) {
  mission_store_.finalize_stop(fleet_mission_id);
}

void FleetManager::queue_command_outcome(const v1::CommandAck& ack) {
  if (!final_status(ack.status())) {
    return;
  }
  bool refused_in_dispatch = false;
  {
    // Every other command's outcome is left at once, without a task.
    const std::lock_guard lock(stop_mutex_);
    const auto it = pending_stops_.find(ack.command_id());
    if (it == pending_stops_.end()) {
      return;
    }
    refused_in_dispatch = it->second.dispatching_on == std::this_thread::get_id();
  }
  if (refused_in_dispatch) {
    // On the stop request's own thread: stored before the request goes on, as it expects.
    handle_command_outcome(ack);
    return;
  }
  try {
    outcome_thread_.post([this, ack] { handle_command_outcome(ack); });
  } catch (const std::exception& error) {
    spdlog::error("handle_command_outcome could not queue stop '{}': {}", log_text(ack.command_id()),
                  log_text(error.what()));
  }
}

void FleetManager::handle_command_outcome(const v1::CommandAck& ack) {
  const auto status = ack.status();
  if (!final_status(status)) {
    return;
  }
  std::optional<PendingStop> pending;
  {
    const std::lock_guard lock(stop_mutex_);
    if (auto node = pending_stops_.extract(ack.command_id())) {
      pending = std::move(node.mapped());
    }
  }
  if (!pending) return;

  bool stored = false;
  try {
    auto state = mission_store_.get_ward_state(pending->fleet_mission_id, pending->ward_id);
    if (!state) return;
    if (status == v1::COMMAND_STATUS_SUCCESS) {
      state->set_status(v1::WARD_MISSION_STATUS_STOPPED);
      state->clear_message();
    } else if (status == v1::COMMAND_STATUS_REJECTED) {
      state->set_status(v1::WARD_MISSION_STATUS_ACTIVE);
      state->set_message(ack.message());
    } else {
      state->set_status(v1::WARD_MISSION_STATUS_ACTIVE);
      state->set_message("stop command timed out");
    }
    mission_store_.update_ward_state(pending->fleet_mission_id, *state);
    stored = true;
    maybe_finalize_stop(pending->fleet_mission_id);
    broadcast_fleet_mission_by_id(pending->fleet_mission_id);
  } catch (const std::exception& error) {
    spdlog::error("handle_command_outcome for fleet_mission '{}' ward '{}' failed: {}",
                  log_text(pending->fleet_mission_id), log_text(pending->ward_id),
                  log_text(error.what()));
  } catch (...) {
    spdlog::error("handle_command_outcome for fleet_mission '{}' ward '{}' failed: {}",
                  log_text(pending->fleet_mission_id), log_text(pending->ward_id),
                  "unknown exception");
  }
  if (!stored) {
    // The ward stays STOPPING; keep the record so the next stop request sends a new command.
    try {
      const std::lock_guard lock(stop_mutex_);
      pending->finished = true;
      pending_stops_.emplace(ack.command_id(), std::move(*pending));
    } catch (const std::exception& error) {
      spdlog::error("handle_command_outcome could not keep stop '{}': {}",
                    log_text(ack.command_id()), log_text(error.what()));
    }
  }
}

void FleetManager::handle_mission_upload_outcome(const std::string& ward_id,
                                                 const std::string& mission_id, bool ok,
                                                 const std::string& message) {
  try {
    const auto fleet_mission_id =
        mission_store_.apply_upload_outcome(ward_id, mission_id, ok, message);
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
