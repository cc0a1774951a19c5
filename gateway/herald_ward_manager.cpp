/*
 * Registers the entities that Herald reports speak of as wards and publishes their state to
 * clients. ingest checks the id, then decides under mutex_ whether the ward is new, and broadcasts
 * after releasing the lock: a WardInfo for a new ward, then a WardState built from the report.
 * send_known_wards replays the stored WardInfos to one client, so that it learns of wards
 * announced earlier. The WardInfo is fixed by the report that introduced the ward; later ones
 * change only the published state.
 */
#include "herald_ward_manager.h"

#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "log_text.h"
#include "serialize_envelope.h"

namespace veltraxon::gateway {
namespace {

veltraxon::v1::WardInfo make_ward_info(const herald::v0::Herald& report) {
  veltraxon::v1::WardInfo info;
  info.set_ward_id(report.entity_id());
  info.set_ward_class(HeraldWardManager::ward_class_of(report.entity_class()));
  info.set_autopilot("");
  info.set_firmware_version("");
  // MAVLink gives no vehicle the system id 0, so this cannot be mistaken for one.
  info.set_mavlink_system_id(0);
  info.set_origin(veltraxon::v1::WARD_ORIGIN_HARDWARE);
  return info;
}

veltraxon::v1::Envelope make_ward_state(const herald::v0::Herald& report) {
  veltraxon::v1::Envelope envelope;
  auto& state = *envelope.mutable_ward_state();
  state.set_ward_id(report.entity_id());
  state.set_timestamp_ms(report.timestamp_ms());

  auto& position = *state.mutable_position();
  position.set_latitude_deg(report.position().latitude_deg());
  position.set_longitude_deg(report.position().longitude_deg());
  position.set_altitude_msl_m(report.position().altitude_msl_m());
  position.set_altitude_rel_m(report.position().altitude_rel_m());

  // The optional parts are copied only if the report has them: a ward without a battery reading
  // goes out with no battery at all instead of one at 0 percent.
  if (report.has_velocity()) {
    auto& velocity = *state.mutable_velocity();
    velocity.set_north_m_s(report.velocity().north_m_s());
    velocity.set_east_m_s(report.velocity().east_m_s());
    velocity.set_down_m_s(report.velocity().down_m_s());
  }
  if (report.has_battery()) {
    auto& battery = *state.mutable_battery();
    battery.set_voltage_v(report.battery().voltage_v());
    battery.set_remaining_pct(report.battery().remaining_pct());
  }
  if (report.has_gps()) {
    auto& gps = *state.mutable_gps();
    gps.set_fix_type(veltraxon::v1::GPS_FIX_TYPE_UNSPECIFIED);
    gps.set_num_satellites(report.gps().num_satellites());
    gps.set_hdop(report.gps().hdop());
  }
  state.set_health_ok(report.health_ok());
  state.set_connected(true);
  for (const auto& tag : report.tags()) {
    state.add_tags(tag);
  }
  return envelope;
}

std::vector<std::uint8_t> ward_info_frame(const veltraxon::v1::WardInfo& info) {
  veltraxon::v1::Envelope envelope;
  *envelope.mutable_ward_info() = info;
  return serialize_envelope(envelope);
}

}  // namespace

HeraldWardManager::HeraldWardManager(Transport& transport, const WardDispatcher& wards)
    : transport_(transport), wards_(wards) {}

// Takes an int because a protobuf enum field can carry a number this build has no name for; such a
// value ends as WARD_CLASS_UNSPECIFIED.
veltraxon::v1::WardClass HeraldWardManager::ward_class_of(int entity_class) {
  switch (entity_class) {
    case herald::v0::ENTITY_CLASS_MULTIROTOR: return veltraxon::v1::WARD_CLASS_MULTIROTOR;
    case herald::v0::ENTITY_CLASS_FIXED_WING: return veltraxon::v1::WARD_CLASS_FIXED_WING;
    case herald::v0::ENTITY_CLASS_VTOL: return veltraxon::v1::WARD_CLASS_VTOL;
    case herald::v0::ENTITY_CLASS_HELICOPTER: return veltraxon::v1::WARD_CLASS_HELICOPTER;
    case herald::v0::ENTITY_CLASS_GROUND_VEHICLE: return veltraxon::v1::WARD_CLASS_GROUND;
    case herald::v0::ENTITY_CLASS_LIVESTOCK_TAG: return veltraxon::v1::WARD_CLASS_LIVESTOCK_TAG;
    case herald::v0::ENTITY_CLASS_GENERIC_TRACKER: return veltraxon::v1::WARD_CLASS_GENERIC_TRACKER;
    default: return veltraxon::v1::WARD_CLASS_UNSPECIFIED;
  }
}

IngestResult HeraldWardManager::ingest(const herald::v0::Herald& report) {
  const std::string& entity_id = report.entity_id();
  if (entity_id.empty()) {
    spdlog::warn("rejected Herald message: empty entity_id");
    return IngestResult::RejectedInvalidEntityId;
  }
  if (entity_id.size() > kMaxEntityIdBytes) {
    spdlog::warn("rejected Herald message for entity_id '{}': longer than {} bytes",
                 log_text(entity_id, 64), kMaxEntityIdBytes);
    return IngestResult::RejectedInvalidEntityId;
  }
  // Asked before our own lock is taken: the ward registry has a lock of its own, and the two are
  // never held together.
  if (wards_.has_ward(entity_id)) {
    spdlog::error("rejected Herald message for entity_id '{}': already a MAVLink ward_id",
                  log_text(entity_id));
    return IngestResult::RejectedMavlinkCollision;
  }

  std::optional<veltraxon::v1::WardInfo> announce;
  bool table_full = false;
  {
    // Checking and inserting under one lock lets just one of two simultaneous first reports
    // announce the ward.
    const std::lock_guard lock(mutex_);
    if (!known_.contains(entity_id)) {
      // Tested only for an id not yet known, so a full table still takes reports of its wards:
      // with 10,000 known, the next new id is refused while the known ones go on.
      if (known_.size() >= kMaxHeraldWards) {
        table_full = true;
      } else {
        announce = make_ward_info(report);
        known_.emplace(entity_id, *announce);
      }
    }
  }
  // The outcome is carried out of the locked block so that logging and sending happen without
  // mutex_.
  if (table_full) {
    spdlog::warn("rejected Herald message for entity_id '{}': already {} Herald wards known",
                 log_text(entity_id), kMaxHeraldWards);
    return IngestResult::RejectedTableFull;
  }
  if (announce) {
    transport_.broadcast(ward_info_frame(*announce));
  }
  transport_.broadcast(serialize_envelope(make_ward_state(report)));
  return IngestResult::Accepted;
}

void HeraldWardManager::send_known_wards(Transport::ClientId client) const {
  // Copied under the lock and sent after it, so that a slow send does not hold up ingest. A ward
  // added meanwhile is not in this copy; ingest broadcasts it.
  std::vector<veltraxon::v1::WardInfo> infos;
  {
    const std::lock_guard lock(mutex_);
    infos.reserve(known_.size());
    for (const auto& [id, info] : known_) {
      infos.push_back(info);
    }
  }
  for (const auto& info : infos) {
    transport_.send(client, ward_info_frame(info));
  }
}

}  // namespace veltraxon::gateway
