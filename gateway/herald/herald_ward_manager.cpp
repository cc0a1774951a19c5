/*
 * Turns accepted position reports into ward broadcasts and limits how often the state of one ward
 * goes out. A report passes the refusal checks, is converted to a state, and is then entered in
 * the table under mutex_, where it is decided whether the state goes out now or is held; sending
 * happens after the lock is released. A held state stays with its ward while an entry in due_ says
 * when the publisher thread may send it. known_ and by_recency_ name the same wards and must
 * change together.
 */
#include "herald_ward_manager.h"

#include <exception>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "log_text.h"
#include "number_checks.h"
#include "serialize_envelope.h"

namespace veltraxon::gateway {
namespace {

// Built from the first report of a ward and kept until that ward is forgotten, so a later report
// with another entity class does not change it.
veltraxon::v1::WardInfo make_ward_info(const herald::v0::Herald& report) {
  veltraxon::v1::WardInfo info;
  info.set_ward_id(report.entity_id());
  info.set_ward_class(HeraldWardManager::ward_class_of(report.entity_class()));
  info.set_autopilot("");
  info.set_firmware_version("");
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

  // The optional parts are copied only when present: calling mutable_velocity would itself create
  // the field, and clients would see a velocity of zero instead of none.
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

HeraldWardManager::HeraldWardManager(Transport& transport, const WardDispatcher& wards,
                                     HeraldWardLimits limits)
    : transport_(transport), wards_(wards), limits_(limits) {
  // With a zero interval record_locked never holds a state, so no thread is needed.
  if (limits_.min_state_interval.count() > 0) {
    publisher_ = std::jthread([this](const std::stop_token& stop) { publish_held_states(stop); });
  }
}

HeraldWardManager::~HeraldWardManager() {
  // Without a publisher thread there is nothing to join. The stop request also ends a wait in
  // progress, and states still held at that moment are dropped.
  if (publisher_.joinable()) {
    publisher_.request_stop();
    publisher_.join();
  }
}

veltraxon::v1::WardClass HeraldWardManager::ward_class_of(int entity_class) {
  switch (entity_class) {
    case herald::v0::ENTITY_CLASS_MULTIROTOR: return veltraxon::v1::WARD_CLASS_MULTIROTOR;
    case herald::v0::ENTITY_CLASS_FIXED_WING: return veltraxon::v1::WARD_CLASS_FIXED_WING;
    case herald::v0::ENTITY_CLASS_VTOL: return veltraxon::v1::WARD_CLASS_VTOL;
    case herald::v0::ENTITY_CLASS_HELICOPTER: return veltraxon::v1::WARD_CLASS_HELICOPTER;
    case herald::v0::ENTITY_CLASS_GROUND_VEHICLE: return veltraxon::v1::WARD_CLASS_GROUND;
    case herald::v0::ENTITY_CLASS_LIVESTOCK_TAG: return veltraxon::v1::WARD_CLASS_LIVESTOCK_TAG;
    case herald::v0::ENTITY_CLASS_GENERIC_TRACKER: return veltraxon::v1::WARD_CLASS_GENERIC_TRACKER;
    // A number outside the known classes still gives a usable ward, only without a class.
    default: return veltraxon::v1::WARD_CLASS_UNSPECIFIED;
  }
}

std::optional<std::string> HeraldWardManager::entity_id_problem(const herald::v0::Herald& report) {
  if (report.entity_id().empty()) {
    return "entity_id is empty";
  }
  // Bytes count, not characters: 43 characters of three bytes each make 129 and are refused.
  if (report.entity_id().size() > kMaxEntityIdBytes) {
    return fmt::format("entity_id is longer than {} bytes", kMaxEntityIdBytes);
  }
  return std::nullopt;
}

std::optional<std::string> HeraldWardManager::position_problem(const herald::v0::Herald& report) {
  return geo_point_problem(report.position());
}

bool HeraldWardManager::can_admit(const std::string& entity_id) const {
  const std::lock_guard lock(mutex_);
  if (known_.size() < limits_.max_wards || known_.contains(entity_id)) {
    return true;
  }
  // Looking at the front is enough, since every other ward was heard from at the same time or
  // later. With a limit of zero and an empty table the answer is no.
  const auto oldest = by_recency_.empty() ? known_.end() : known_.find(by_recency_.front());
  return oldest != known_.end() && Clock::now() - oldest->second.last_heard >= limits_.forget_after;
}

IngestResult HeraldWardManager::ingest(const herald::v0::Herald& report, Refusals refusals) {
  const bool logged = refusals == Refusals::Logged;
  if (const auto refused = refusal_of(report, logged)) {
    return *refused;
  }
  // Built before the lock: only the decision and a move happen under it.
  veltraxon::v1::Envelope state = make_ward_state(report);
  Recorded recorded;
  {
    const std::lock_guard lock(mutex_);
    recorded = record_locked(report, state);
  }
  if (recorded.table_full) {
    if (logged) {
      spdlog::warn("rejected Herald message for entity_id '{}': already {} Herald wards known",
                   log_text(report.entity_id()), limits_.max_wards);
    }
    return IngestResult::RejectedTableFull;
  }
  // Notifying after the unlock loses nothing, because the publisher checks due_ under mutex_
  // before it waits.
  if (recorded.new_due) {
    held_state_due_.notify_one();
  }
  // The announcement precedes the state, so a new ward is introduced before its first position.
  if (recorded.announce) {
    transport_.broadcast(ward_info_frame(*recorded.announce));
  }
  // When the state was held it has been moved from, and publish_now is then false, so the emptied
  // envelope is not sent.
  if (recorded.publish_now) {
    transport_.broadcast(serialize_envelope(state));
  }
  return IngestResult::Accepted;
}

std::optional<IngestResult> HeraldWardManager::refusal_of(const herald::v0::Herald& report, bool logged) const {
  const std::string& entity_id = report.entity_id();
  if (entity_id.empty()) {
    if (logged) {
      spdlog::warn("rejected Herald message: empty entity_id");
    }
    return IngestResult::RejectedInvalidEntityId;
  }
  if (entity_id.size() > kMaxEntityIdBytes) {
    if (logged) {
      spdlog::warn("rejected Herald message for entity_id '{}': longer than {} bytes",
                   log_text(entity_id, 64), kMaxEntityIdBytes);
    }
    return IngestResult::RejectedInvalidEntityId;
  }
  if (const auto problem = position_problem(report)) {
    if (logged) {
      spdlog::warn("rejected Herald message for entity_id '{}': {}", log_text(entity_id), *problem);
    }
    return IngestResult::RejectedInvalidPosition;
  }
  // Asked before our own lock is taken: the ward registry has a lock of its own, and the two are
  // never held together.
  if (wards_.has_ward(entity_id)) {
    if (logged) {
      spdlog::error("rejected Herald message for entity_id '{}': already a MAVLink ward_id",
                    log_text(entity_id));
    }
    return IngestResult::RejectedMavlinkCollision;
  }
  return std::nullopt;
}

HeraldWardManager::Recorded HeraldWardManager::record_locked(const herald::v0::Herald& report,
                                                             veltraxon::v1::Envelope& state) {
  Recorded recorded;
  const std::string& entity_id = report.entity_id();
  const auto now = Clock::now();
  auto known = known_.find(entity_id);
  if (known == known_.end()) {
    // Forgetting is tried only when the table is full, as it removes a ward. On refusal nothing
    // has been changed yet.
    if (known_.size() >= limits_.max_wards && !forget_one_silent_ward(now)) {
      recorded.table_full = true;
      return recorded;
    }
    recorded.announce = make_ward_info(report);
    // The id goes into the list first so that the new ward can store an iterator to it.
    by_recency_.push_back(entity_id);
    known_.emplace(entity_id, KnownWard{*recorded.announce, std::prev(by_recency_.end()), now, now, std::nullopt});
    recorded.publish_now = true;
    return recorded;
  }
  KnownWard& ward = known->second;
  ward.last_heard = now;
  // Splicing moves the node to the recent end without invalidating the stored iterator.
  by_recency_.splice(by_recency_.end(), by_recency_, ward.recency);
  // A state already held blocks direct publishing even when its time has passed; otherwise the
  // publisher could send that older state after this newer one.
  if (!ward.held && now - ward.last_published >= limits_.min_state_interval) {
    ward.last_published = now;
    recorded.publish_now = true;
    return recorded;
  }
  const bool first_held = !ward.held;
  // With a 100 ms interval and reports at 0, 30 and 60 ms, the first goes out at once, the second
  // is held until 100, and the third replaces it without a second entry in due_.
  ward.held = std::move(state);
  if (first_held) {
    const auto at = ward.last_published + limits_.min_state_interval;
    // The publisher is woken only when this is due before what it already waits for.
    recorded.new_due = at < publisher_wakes_at_;
    due_.push(Due{at, entity_id});
  }
  return recorded;
}

bool HeraldWardManager::forget_one_silent_ward(Clock::time_point now) {
  if (by_recency_.empty()) {
    return false;
  }
  const auto oldest = known_.find(by_recency_.front());
  if (oldest == known_.end() || now - oldest->second.last_heard < limits_.forget_after) {
    return false;
  }
  known_.erase(oldest);
  by_recency_.pop_front();
  return true;
}

void HeraldWardManager::publish_held_states(const std::stop_token& stop) {
  name_this_thread("herald-publish");
  std::vector<veltraxon::v1::Envelope> ready;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      publisher_wakes_at_ = Clock::time_point::max();
      // The wake time set above is the maximum, so the first entry queued counts as earlier and
      // triggers a notification.
      held_state_due_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto at = due_.top().at;
    const auto now = Clock::now();
    if (now < at) {
      publisher_wakes_at_ = at;
      // Only this thread removes entries, so top is valid here. An earlier one can arrive: a ward
      // last published at 20 is due at 120, then one last published at 0 is held and due at 100.
      held_state_due_.wait_until(lock, stop, at, [this, at] { return due_.top().at < at; });
      continue;
    }
    publisher_wakes_at_ = Clock::time_point::min();  // busy: it looks at the queue again anyway
    while (!due_.empty() && due_.top().at <= now) {
      const auto known = known_.find(due_.top().ward_id);
      due_.pop();
      // The entry may name a ward forgotten since it was queued.
      if (known != known_.end() && known->second.held) {
        known->second.last_published = now;
        ready.push_back(std::move(*known->second.held));
        // Moving out leaves the optional engaged. Without the reset, later reports would look like
        // replacements and never be queued again.
        known->second.held.reset();
      }
    }
    lock.unlock();
    // An exception leaving the thread function would end the process. The rest of the batch is
    // discarded, and later reports are published as usual.
    try {
      for (const auto& state : ready) {
        transport_.broadcast(serialize_envelope(state));
      }
    } catch (const std::exception& error) {
      spdlog::error("publishing held Herald ward states failed: {}", log_text(error.what()));
    }
    ready.clear();
    lock.lock();
  }
}

bool HeraldWardManager::send_known_wards(Transport::ClientId client) const {
  // Read a page at a time: the table may hold thousands, and a client that reads slowly must not
  // make it copied whole for it.
  constexpr std::size_t kPage = 64;
  std::optional<std::string> last;
  for (;;) {
    std::vector<veltraxon::v1::WardInfo> infos;
    {
      const std::lock_guard lock(mutex_);
      // Resuming after the last id rather than from an iterator stays valid when wards are erased
      // between pages. With 150 wards the pages hold 64, 64 and 22, and an empty fourth ends the
      // loop.
      for (auto it = last ? known_.upper_bound(*last) : known_.begin(); it != known_.end() && infos.size() < kPage;
           ++it) {
        infos.push_back(it->second.info);
        last = it->first;
      }
    }
    if (infos.empty()) {
      return true;
    }
    for (const auto& info : infos) {
      // Waiting happens without mutex_, so a slow client does not hold up ingest.
      if (!transport_.wait_for_room(client)) {
        return false;
      }
      transport_.send(client, ward_info_frame(info));
    }
  }
}

}  // namespace veltraxon::gateway
