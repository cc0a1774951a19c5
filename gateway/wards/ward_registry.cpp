#include "ward_registry.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "log_text.h"
#include "serialize_envelope.h"
#include "ward_events.h"
#include "ward_info.h"
#include "ward_transition.h"

namespace veltraxon::gateway {

namespace {

constexpr const char* kMidTransition = "ward is mid-transition";
// What ends a removed or stopped ward's commands and mission transfers.
constexpr const char* kWardRemoved = "ward removed";
constexpr const char* kWardStopped = "ward stopped";
constexpr std::chrono::milliseconds kBusyPollInterval{20};

// Why the configuration can never make a working ward; nothing when it may.
std::optional<std::string> config_problem(const WardConfig& config) {
  if (config.ward_id.empty()) {
    return "ward_id is empty";
  }
  try {
    WardConnection::validate_connection_url(config.connection_url);
  } catch (const std::invalid_argument& invalid) {
    return invalid.what();  // "connection URL cannot be empty"
  }
  // A URL the library cannot parse would be retried for ever without a chance; only failures that
  // may pass (a port in use, a serial device not plugged in yet) are left to the link keeper.
  if (const auto form = veltraxon::mav::GroundStation::check_connection_url(config.connection_url);
      form != veltraxon::mav::ConnectionResult::Success) {
    std::ostringstream text;
    text << "invalid connection URL '" << config.connection_url << "': " << form;
    return text.str();
  }
  if (config.mavlink_system_id > WardRegistry::kMaxSystemId) {
    return fmt::format("system_id {} is out of range (1 to {}, or 0 for any)",
                       config.mavlink_system_id, WardRegistry::kMaxSystemId);
  }
  return std::nullopt;
}

}  // namespace

// ---- Construction and teardown ------------------------------------------------------------------

WardRegistry::WardRegistry(std::shared_ptr<veltraxon::mav::GroundStation> core,
                           Transport& transport, OrderedAnnouncer& announcer,
                           std::filesystem::path ward_file_path,
                           CommandOutcomeObserver command_outcome_observer)
    : core_(std::move(core)),
      transport_(transport),
      announcer_(announcer),
      command_outcome_observer_(std::move(command_outcome_observer)),
      file_(std::move(ward_file_path)) {}

WardRegistry::~WardRegistry() {
  const auto held = wards();
  // Every transition and hand-over in progress ends before the wards go.
  for (const auto& ward : held) {
    std::unique_lock lock(ward->mutex);
    while (ward->busy) {
      lock.unlock();
      std::this_thread::sleep_for(kBusyPollInterval);
      lock.lock();
    }
  }
  // Nothing is announced for a ward from here on.
  for (const auto& ward : held) {
    ward->link.stop();
  }
  // The members go next: the registry (the wards go on the teardown thread), the teardown thread,
  // the core, and last the pool that ran the wards' work.
}

// ---- Life cycle ---------------------------------------------------------------------------------

WardRegistry::Registration WardRegistry::enroll(const WardConfig& config, bool persist) {
  Registration registration;
  const auto refuse = [&registration](std::string error) {
    registration.error = std::move(error);
    return std::move(registration);
  };
  if (auto problem = config_problem(config)) {
    return refuse(std::move(*problem));
  }
  spdlog::debug("add_ward: building object graph for '{}' (system_id={}, url={})",
                log_text(config.ward_id), config.mavlink_system_id,
                log_text(config.connection_url));
  const auto ward = make_ward(config);

  // A saved addition is registered only once the file holds it, so nobody is shown a ward that
  // is then taken back.
  std::optional<WardFileKeeper::Turn> turn;
  if (persist) {
    turn = file_.take_turn();
    if (!turn) {
      return refuse(WardFileKeeper::kNotReadYet);
    }
  }
  std::vector<WardConfig> saved;
  {
    const std::lock_guard lock(mutex_);
    if (auto clash = clash_locked(config)) {
      return refuse(std::move(*clash));
    }
    if (persist) {
      saved = ward_configs_locked();
      const auto at = std::find_if(saved.begin(), saved.end(), [&](const WardConfig& other) {
        return other.ward_id > config.ward_id;
      });
      saved.insert(at, config);
    }
  }
  if (persist) {
    if (auto error = save_addition(*turn, saved)) {
      return refuse(std::move(*error));
    }
  }
  const std::lock_guard lock(mutex_);
  registry_.emplace(config.ward_id, ward);
  ++registry_changes_;
  registration.place = announcer_.take_place();
  spdlog::info("ward '{}' registered (system_id={}, total={})", log_text(config.ward_id),
               config.mavlink_system_id, registry_.size());
  registration.ward = ward;
  return registration;
}

std::shared_ptr<ManagedWard> WardRegistry::make_ward(const WardConfig& config) {
  // Built without any lock; discarded (on the teardown thread) when the registry refuses it.
  const auto ward = teardown_.adopt(std::make_unique<ManagedWard>(
      config, core_, host_lookups_, pool_.make_strand(), [this](const ManagedWard& record) {
        // Run on the ward's strand while its link keeper exists, which the record outlives.
        return LinkKeeper::Announcer{
            [this, &record](bool connected) {
              tell_to_all(record, link_event_envelope(record.config.ward_id, connected));
            },
            [this, &record] {
              tell_to_all(record, ward_info_envelope(record.config.ward_id,
                                                     record.connection.get_system(),
                                                     record.config.ward_class));
            }};
      },
      &link_refusals_, &silent_wards_));
  ward->executor = make_executor(*ward);
  // Held for the caller until it lets go: a request that meets the new ward meanwhile is refused
  // as it would be during any other transition.
  ward->busy = true;
  return ward;
}

void WardRegistry::tell_to_all(const ManagedWard& ward, const veltraxon::v1::Envelope& envelope) {
  std::vector<OrderedAnnouncer::Message> messages;
  messages.push_back({std::nullopt, serialize_envelope(envelope)});
  announcer_.tell(place_for_ward(announcer_, ward), std::move(messages));
}

std::optional<std::string> WardRegistry::clash_locked(const WardConfig& config) const {
  if (registry_.contains(config.ward_id)) {
    return "ward_id '" + config.ward_id + "' already registered";
  }
  if (config.mavlink_system_id != 0) {
    for (const auto& [other_id, other] : registry_) {
      if (other->config.mavlink_system_id == config.mavlink_system_id) {
        return "system_id " + std::to_string(config.mavlink_system_id) +
               " already bound to ward_id '" + other_id + "'";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> WardRegistry::save_addition(const WardFileKeeper::Turn& turn,
                                                       const std::vector<WardConfig>& saved) {
  // A new ward's link opens when it starts: refused now when only the descriptors kept for
  // clients, trackers and the gateway's files are left, counted exactly: clients and wards that
  // went leave gaps below the highest descriptor. A ward restored from the file is never refused;
  // its link waits for descriptors instead (its link keeper).
  if (auto exhausted = descriptors_exhausted_for_a_ward(DescriptorCount::kEveryOpen)) {
    ward_refusals_.refused();
    return exhausted;
  }
  return file_.write(turn, saved);
}

WardRegistry::Registration WardRegistry::register_ward(const WardConfig& config) {
  return enroll(config, true);
}

bool WardRegistry::add_ward(const WardConfig& config) {
  const Registration registration = enroll(config, true);
  if (registration.error) {
    spdlog::warn("add_ward rejected: {}", log_text(*registration.error));
    return false;
  }
  // Neither started nor announced here: the ward is free at once.
  const BusyRelease release(*registration.ward);
  return true;
}

bool WardRegistry::start(const std::string& ward_id) {
  const auto ward = find(ward_id);
  if (!ward) {
    spdlog::warn("start rejected: unknown ward_id '{}'", log_text(ward_id));
    return false;
  }
  {
    const std::lock_guard lock(ward->mutex);
    if (ward->busy) {
      spdlog::warn("start rejected: ward_id '{}' is mid-transition", log_text(ward_id));
      return false;
    }
    if (ward->link.started()) {
      spdlog::warn("start rejected: ward_id '{}' already running", log_text(ward_id));
      return false;
    }
    if (!ward->executor) {
      ward->executor = make_executor(*ward);
    }
    ward->busy = true;
  }
  // Outside the ward mutex: the link opens here, in the library.
  const BusyRelease release(*ward);
  ward->link.start();
  return true;
}

bool WardRegistry::stop(const std::string& ward_id) {
  const auto ward = find(ward_id);
  if (!ward) {
    spdlog::warn("stop rejected: unknown ward_id '{}'", log_text(ward_id));
    return false;
  }
  std::unique_ptr<CommandExecutor> executor;
  {
    const std::lock_guard lock(ward->mutex);
    if (ward->busy) {
      spdlog::warn("stop rejected: ward_id '{}' is mid-transition", log_text(ward_id));
      return false;
    }
    if (!ward->link.started()) {
      spdlog::warn("stop rejected: ward_id '{}' not running", log_text(ward_id));
      return false;
    }
    if (ward->connection.link_state() == WardConnection::LinkState::kDown) {
      spdlog::warn("stop rejected: ward_id '{}' link is down, state unknown", log_text(ward_id));
      return false;
    }
    if (ward->telemetry.is_in_air()) {
      spdlog::warn("stop rejected: ward_id '{}' is in the air", log_text(ward_id));
      return false;
    }
    ward->busy = true;
    executor = std::move(ward->executor);
  }
  const BusyRelease release(*ward);
  // Outside the ward mutex: an action under way may take a moment to be answered.
  if (executor) {
    executor->suspend(kWardStopped);
  }
  if (const auto error = verify_grounded_and_disarm(ward_id, *ward)) {
    give_back(*ward, std::move(executor));
    spdlog::warn("stop rejected: ward_id '{}' {}", log_text(ward_id), *error);
    return false;
  }
  end_ward_work(*ward, std::move(executor), kWardStopped);
  // The link ends at once, whatever it is doing; the ward is busy until then, so nothing starts
  // it again in between.
  ward->link.stop();
  spdlog::info("ward_id '{}' stopped", log_text(ward_id));
  return true;
}

WardRegistry::Removal WardRegistry::remove_ward(const std::string& ward_id) {
  Removal removal;
  const auto ward = find(ward_id);
  if (!ward) {
    removal.error = "unknown ward_id: " + ward_id;
    return removal;
  }
  std::unique_ptr<CommandExecutor> executor;
  {
    const std::lock_guard lock(ward->mutex);
    if (ward->busy) {
      removal.error = kMidTransition;
    } else if (ward->connection.link_state() == WardConnection::LinkState::kDown) {
      removal.error = "link is down, ward state unknown";
    } else if (ward->telemetry.is_in_air()) {
      removal.error = "ward is in the air";
    } else {
      ward->busy = true;
      executor = std::move(ward->executor);
    }
  }
  if (removal.error) {
    return removal;
  }
  const BusyRelease release(*ward);
  // Looked up before another request removed it, this ward may be gone by now, its id free or
  // another ward's: only a request holding the ward busy takes it out, so once busy it stays.
  {
    const std::lock_guard lock(mutex_);
    const auto it = registry_.find(ward_id);
    if (it == registry_.end() || it->second != ward) {
      removal.error = "unknown ward_id: " + ward_id;
    }
  }
  if (removal.error) {
    give_back(*ward, std::move(executor));
    return removal;
  }
  // Outside the ward mutex: an action under way may take a moment to be answered. The commands
  // queued wait for the outcome: they end with the removal, or go on when the ward stays.
  if (executor) {
    executor->suspend(kWardRemoved);
  }
  removal.error = verify_grounded_and_disarm(ward_id, *ward);
  // The ward file first: a removal that cannot be saved leaves the ward in service.
  if (!removal.error) {
    removal.error = unregister(ward_id, removal.place);
  }
  if (removal.error) {
    give_back(*ward, std::move(executor));
    return removal;
  }
  end_ward_work(*ward, std::move(executor), kWardRemoved);
  ward->link.stop();
  removal.ward = ward;
  return removal;
}

std::optional<std::string> WardRegistry::unregister(const std::string& ward_id,
                                                    OrderedAnnouncer::Place& place) {
  const auto turn = file_.take_turn();
  if (!turn) {
    return WardFileKeeper::kNotReadYet;
  }
  std::vector<WardConfig> saved;
  {
    const std::lock_guard lock(mutex_);
    saved = ward_configs_locked();
    std::erase_if(saved, [&](const WardConfig& other) { return other.ward_id == ward_id; });
  }
  if (auto error = file_.write(*turn, saved)) {
    return error;
  }
  const std::lock_guard lock(mutex_);
  // The ward is the caller's (busy): the id still names it.
  const auto removed = registry_.find(ward_id);
  removed->second->leaving.store(true);
  registry_.erase(removed);
  ++registry_changes_;
  place = announcer_.take_place();
  spdlog::info("ward_id '{}' removed (total={})", log_text(ward_id), registry_.size());
  return std::nullopt;
}

unsigned WardRegistry::load_persisted() {
  const auto contents = file_.read();
  bool left_out = contents.state == WardFile::Contents::State::Unreadable ||
                  contents.entries_skipped;
  unsigned count = 0;
  for (const WardConfig& config : contents.wards) {
    const Registration registration = enroll(config, false);
    if (registration.error) {
      spdlog::warn("skipping persisted ward '{}': {}", log_text(config.ward_id),
                   log_text(*registration.error));
      left_out = true;
      continue;
    }
    // Neither started nor announced here: the ward is free at once.
    const BusyRelease release(*registration.ward);
    ++count;
  }
  if (contents.state == WardFile::Contents::State::Read) {
    spdlog::info("loaded {} ward(s) from '{}'", count, log_text(file_.path().string()));
  }
  file_.restored(contents, left_out, [this] {
    const std::lock_guard lock(mutex_);
    return ward_configs_locked();
  });
  return count;
}

unsigned WardRegistry::restore_and_start() {
  const unsigned count = load_persisted();
  for (const auto& ward_id : list_ward_ids()) {
    start(ward_id);
  }
  return count;
}

bool WardRegistry::first_start() const { return file_.first_start(); }

std::unique_ptr<CommandExecutor> WardRegistry::make_executor(ManagedWard& ward) const {
  return std::make_unique<CommandExecutor>(ward.connection, ward.actions, ward.telemetry,
                                           ward.mission, ward.strand,
                                           make_ack_callback(transport_, command_outcome_observer_));
}

std::vector<WardConfig> WardRegistry::ward_configs_locked() const {
  std::vector<WardConfig> wards;
  wards.reserve(registry_.size());
  for (const auto& [ward_id, ward] : registry_) {
    wards.push_back(ward->config);
  }
  return wards;
}

// ---- Queries ------------------------------------------------------------------------------------

std::shared_ptr<ManagedWard> WardRegistry::find(const std::string& ward_id) const {
  const std::lock_guard lock(mutex_);
  const auto it = registry_.find(ward_id);
  return it == registry_.end() ? nullptr : it->second;
}

bool WardRegistry::has_ward(const std::string& ward_id) const { return find(ward_id) != nullptr; }

bool WardRegistry::is_started(const std::string& ward_id) const {
  const auto ward = find(ward_id);
  return ward && ward->link.started();
}

bool WardRegistry::is_connected(const std::string& ward_id) const {
  const auto ward = find(ward_id);
  return ward && ward->connection.is_connected();
}

std::vector<std::string> WardRegistry::list_ward_ids() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(registry_.size());
  for (const auto& [ward_id, ward] : registry_) {
    ids.push_back(ward_id);
  }
  return ids;
}

std::vector<std::shared_ptr<ManagedWard>> WardRegistry::wards() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ManagedWard>> held;
  held.reserve(registry_.size());
  for (const auto& [ward_id, ward] : registry_) {
    held.push_back(ward);
  }
  return held;
}

void WardRegistry::refresh(Copy& copy) const {
  const std::lock_guard lock(mutex_);
  if (copy.at_change == registry_changes_) {
    return;
  }
  copy.wards.clear();
  copy.wards.reserve(registry_.size());
  for (const auto& [ward_id, ward] : registry_) {
    copy.wards.push_back(ward);
  }
  copy.at_change = registry_changes_;
}

bool WardRegistry::send_ward_info(Transport::ClientId client) const {
  // What the WardInfo needs, copied under the lock; the wards themselves are not held while a
  // slow client takes its time (a ward removed meanwhile lets go of its port at once).
  struct Snapshot {
    std::weak_ptr<ManagedWard> ward;
    std::string ward_id;
    std::shared_ptr<veltraxon::mav::System> system;
    veltraxon::v1::WardClass ward_class;
  };
  std::vector<Snapshot> snapshots;
  {
    const std::lock_guard lock(mutex_);
    snapshots.reserve(registry_.size());
    for (const auto& [ward_id, ward] : registry_) {
      snapshots.push_back({ward, ward_id, ward->connection.get_system(), ward->config.ward_class});
    }
  }
  // Each in the announcer's line: after the ward's WARD_ADDED, whose place was taken before the
  // copy, and never after its WARD_REMOVED. A ward added after the copy is told to this client by
  // its WARD_ADDED. A send that fails is the snapshot's failure, thrown once its turn is over.
  const auto failure = std::make_shared<std::exception_ptr>();
  for (const Snapshot& snapshot : snapshots) {
    if (!transport_.wait_for_room(client)) {
      return false;
    }
    const auto ward = snapshot.ward.lock();
    if (!ward) {
      continue;
    }
    auto frame = serialize_envelope(
        ward_info_envelope(snapshot.ward_id, snapshot.system, snapshot.ward_class));
    announcer_.run_in_turn(place_for_ward(announcer_, *ward),
                           [&transport = transport_, client, failure, frame = std::move(frame)] {
                             try {
                               transport.send(client, frame);
                             } catch (...) {
                               if (!*failure) {
                                 *failure = std::current_exception();
                               }
                             }
                           });
  }
  // What the snapshot sends next (fleets, zones) comes after the wards.
  announcer_.wait_for_turn(announcer_.take_place());
  if (*failure) {
    std::rethrow_exception(*failure);
  }
  return true;
}

}  // namespace veltraxon::gateway
