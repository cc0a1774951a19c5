/*
 * Turns client requests about fleets and zones into store calls, acknowledgements and broadcasts.
 * Each handler starts an acknowledgement from the request id, then hands it with the store call to
 * a helper from fleet_acks. For a creation or a change it also passes a follow-up that reads the
 * item back from the store and broadcasts it. Zone values are checked here before they reach the
 * store, while refusals such as an unknown id come from the store itself. A new client's snapshot
 * takes the same path from store to envelope, addressed to that client alone.
 */
#include "fleet_zones.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fleet_acks.h"
#include "log_text.h"
#include "number_checks.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;
using namespace fleet_acks;

namespace {

// A protobuf getter returns the default for an unset field, so the presence flag decides. Without
// it, a request with no altitude_min_m would set a limit of 0 instead of leaving that side open.
std::optional<float> optional_limit(bool present, float value) {
  if (!present) return std::nullopt;
  return value;
}

// The parts of a zone that both a creation and an update set.
std::optional<std::string> zone_problem(v1::ZoneType type, std::optional<float> altitude_min_m,
                                        std::optional<float> altitude_max_m) {
  // A protobuf enum field can hold a number that has no declared value. The text prints the number
  // because such a value has no name.
  if (!v1::ZoneType_IsValid(type)) {
    return fmt::format("zone type {} is not a known zone type", static_cast<int>(type));
  }
  // Finiteness is checked before the limits are compared: a comparison with NaN is false, so a NaN
  // limit would get past the test below.
  if (altitude_min_m) {
    if (auto problem = not_finite("altitude_min_m", *altitude_min_m)) return problem;
  }
  if (altitude_max_m) {
    if (auto problem = not_finite("altitude_max_m", *altitude_max_m)) return problem;
  }
  // Equal limits are accepted: 50 and 50 pass, 120 and 100 are refused. A zone with just one limit
  // has nothing to compare.
  if (altitude_min_m && altitude_max_m && *altitude_min_m > *altitude_max_m) {
    return fmt::format("altitude_min_m {} is above altitude_max_m {}", *altitude_min_m,
                       *altitude_max_m);
  }
  return std::nullopt;
}

// Reports the first bad vertex only, counted from 0: a latitude of 95 in the second vertex gives a
// text that starts with "vertex 1: ". An empty list has no problem here, so the caller checks the
// count.
std::optional<std::string> vertices_problem(
    const google::protobuf::RepeatedPtrField<v1::GeoPoint>& vertices) {
  for (int i = 0; i < vertices.size(); ++i) {
    // NaN cannot even be stored, and an infinite or out-of-range coordinate describes no place.
    auto problem = outside_range("latitude_deg", vertices[i].latitude_deg(), 90.0);
    // The longitude is looked at only when the latitude passed, so the first problem is not
    // overwritten.
    if (!problem) problem = outside_range("longitude_deg", vertices[i].longitude_deg(), 180.0);
    if (problem) return fmt::format("vertex {}: {}", i, *problem);
  }
  return std::nullopt;
}


}  // namespace

// The transport is held by reference and must outlive this object. The store is owned, and its
// file is opened here.
FleetZones::FleetZones(Transport& transport, const std::string& zones_db_path)
    : transport_(transport), store_(zones_db_path) {}

// Empty when the fleet is gone. The follow-ups below depend on that, since another request may
// delete the fleet between the change and this read.
std::optional<v1::Fleet> FleetZones::find_fleet(const std::string& fleet_id) const {
  return store_.fleet(fleet_id);
}

std::optional<v1::Zone> FleetZones::find_zone(const std::string& zone_id) const {
  return store_.zone(zone_id);
}

// The member pointer selects which field of the envelope is filled, and so what kind of message
// the clients receive.
void FleetZones::broadcast_fleet(const v1::Fleet& fleet) const {
  transport_.broadcast(enveloped(&v1::Envelope::mutable_fleet, fleet));
}

void FleetZones::broadcast_zone(const v1::Zone& zone) const {
  transport_.broadcast(enveloped(&v1::Envelope::mutable_zone, zone));
}

// The ids are listed first and each item is looked up when its turn comes, so one deleted
// meanwhile yields an empty lookup. The && keeps the zones from being started once the fleets have
// returned false.
bool FleetZones::send_snapshot(Transport::ClientId client) const {
  try {
    return send_each_paced(transport_, client, store_.fleet_ids(),
                           [this](const std::string& id) { return store_.fleet(id); },
                           &v1::Envelope::mutable_fleet) &&
           send_each_paced(transport_, client, store_.zone_ids(),
                           [this](const std::string& id) { return store_.zone(id); },
                           &v1::Envelope::mutable_zone);
  } catch (const std::exception& error) {
    spdlog::error("send_fleet_zone_snapshot to client {} failed: {}", client,
                  log_text(error.what()));
    // False is kept for a client that has gone, so a store failure is logged and answered with
    // true. Items sent before the failure are not taken back.
    return true;
  }
}

v1::FleetAck FleetZones::handle_create_fleet(const v1::CreateFleet& request) {
  return create_request(
      ack_for<v1::FleetAck>(request.request_id()), "create_fleet", "fleet created",
      [&](v1::FleetAck& ack) {
        // The store makes the id, so it enters the acknowledgement only here. The follow-up below
        // takes it from there to find the new fleet.
        ack.set_fleet_id(store_.create_fleet(request.name(), request.description()));
      },
      [&](const v1::FleetAck& ack) {
        // Reads the row back instead of copying the request, so clients get the fleet as stored.
        // If it has been deleted by now, nothing is broadcast.
        if (auto fleet = find_fleet(ack.fleet_id())) broadcast_fleet(*fleet);
      });
}

v1::FleetAck FleetZones::change_fleet(const std::string& request_id, const std::string& fleet_id,
                                        const char* operation, const char* done,
                                        const std::function<std::optional<std::string>()>& change) {
  auto ack = ack_for<v1::FleetAck>(request_id);
  // Set before the change is tried, so that a refusal names the fleet too.
  ack.set_fleet_id(fleet_id);
  return change_request(std::move(ack), operation, done, change, [&] {
    if (auto fleet = find_fleet(fleet_id)) broadcast_fleet(*fleet);
  });
}

v1::FleetAck FleetZones::handle_rename_fleet(const v1::RenameFleet& request) {
  return change_fleet(
      request.request_id(), request.fleet_id(), "rename_fleet", "fleet renamed", [&] {
        // Name and description are both passed on as they stand in the request. One left unset
        // arrives as an empty string, not as a wish to keep the stored value.
        return store_.rename_fleet(request.fleet_id(), request.name(), request.description());
      });
}

v1::FleetAck FleetZones::handle_delete_fleet(const v1::DeleteFleet& request) {
  auto ack = ack_for<v1::FleetAck>(request.request_id());
  ack.set_fleet_id(request.fleet_id());
  // No follow-up is passed, unlike in change_fleet: after the deletion there is no row to read
  // back.
  return delete_request(std::move(ack), "delete_fleet", "fleet deleted",
                        [&] { return store_.delete_fleet(request.fleet_id()); });
}

// The broadcast that follows carries the whole fleet as stored, not just the added ward.
v1::FleetAck FleetZones::handle_add_ward_to_fleet(const v1::AddWardToFleet& request) {
  return change_fleet(
      request.request_id(), request.fleet_id(), "add_ward_to_fleet", "ward added to fleet",
      [&] { return store_.add_ward_to_fleet(request.fleet_id(), request.ward_id()); });
}

v1::FleetAck FleetZones::handle_remove_ward_from_fleet(const v1::RemoveWardFromFleet& request) {
  return change_fleet(
      request.request_id(), request.fleet_id(), "remove_ward_from_fleet", "ward removed from fleet",
      [&] { return store_.remove_ward_from_fleet(request.fleet_id(), request.ward_id()); });
}

// ---- zones ----

v1::ZoneAck FleetZones::handle_create_zone(const v1::CreateZone& request) {
  auto ack = ack_for<v1::ZoneAck>(request.request_id());
  // Two vertices enclose no area, so three is the least accepted. This and the value checks below
  // run before create_request, so a rejected request never reaches the store.
  if (request.vertices_size() < 3) {
    spdlog::warn("create_zone request '{}' rejected: fewer than 3 vertices",
                 log_text(request.request_id()));
    return reject(ack, "a zone needs at least 3 vertices");
  }
  auto problem = vertices_problem(request.vertices());
  // The remaining values are checked only when the vertices passed; the client is told one problem
  // at a time.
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
        // The store takes a std::vector, so the repeated field is copied, in the order of the
        // request.
        const std::vector<v1::GeoPoint> vertices(request.vertices().begin(),
                                                 request.vertices().end());
        created.set_zone_id(store_.create_zone(
            request.name(), request.type(), vertices,
            optional_limit(request.has_altitude_min_m(), request.altitude_min_m()),
            optional_limit(request.has_altitude_max_m(), request.altitude_max_m())));
      },
      [&](const v1::ZoneAck& created) {
        if (auto zone = find_zone(created.zone_id())) broadcast_zone(*zone);
      });
}

// Changes name, type and altitude limits; the vertices are not part of the update. A limit missing
// from the request goes to the store as empty, not as its former value.
v1::ZoneAck FleetZones::handle_update_zone(const v1::UpdateZone& request) {
  auto ack = ack_for<v1::ZoneAck>(request.request_id());
  ack.set_zone_id(request.zone_id());
  return change_request(
      std::move(ack), "update_zone", "zone updated",
      [&]() -> std::optional<std::string> {
        // Checked inside the change so that a bad value is returned the same way as a refusal by
        // the store, and before the store is called.
        if (auto problem = zone_problem(
                request.type(), optional_limit(request.has_altitude_min_m(), request.altitude_min_m()),
                optional_limit(request.has_altitude_max_m(), request.altitude_max_m()))) {
          return problem;
        }
        return store_.update_zone(
            request.zone_id(), request.name(), request.type(),
            optional_limit(request.has_altitude_min_m(), request.altitude_min_m()),
            optional_limit(request.has_altitude_max_m(), request.altitude_max_m()));
      },
      [&] {
        if (auto zone = find_zone(request.zone_id())) broadcast_zone(*zone);
      });
}

v1::ZoneAck FleetZones::handle_delete_zone(const v1::DeleteZone& request) {
  auto ack = ack_for<v1::ZoneAck>(request.request_id());
  // As with fleets, the id is set first so that a refusal names the zone.
  ack.set_zone_id(request.zone_id());
  return delete_request(std::move(ack), "delete_zone", "zone deleted",
                        [&] { return store_.delete_zone(request.zone_id()); });
}

}  // namespace veltraxon::gateway
