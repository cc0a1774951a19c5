#include "ward_manager.h"

#include <algorithm>
#include <exception>
#include <future>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "library_result.h"
#include "log_text.h"
#include "publish_pacer.h"
#include "publish_tick.h"
#include "serialize_envelope.h"
#include "veltraxon/mav/info.h"
#include "ward_events.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

namespace {

constexpr const char* kMidTransition = "ward is mid-transition";
// What ends a removed or stopped ward's commands and mission transfers.
constexpr const char* kWardRemoved = "ward removed";
constexpr const char* kWardStopped = "ward stopped";
constexpr std::chrono::milliseconds kBusyPollInterval{20};
// How long a change made while the ward file is being read waits for the read to end.
constexpr std::chrono::seconds kFileReadWait{10};
constexpr const char* kFileNotReadYet = "the ward file is still being read; retry shortly";
constexpr const char* kNotSaved = "failed to save the ward file: ";

std::string firmware_version(const veltraxon::mav::Info::Version& version) {
  std::string text = fmt::format("{}.{}.{}", version.flight_sw_major, version.flight_sw_minor,
                                 version.flight_sw_patch);
  if (!version.flight_sw_git_hash.empty()) {
    text += " (" + version.flight_sw_git_hash + ")";
  }
  return text;
}

v1::Envelope ward_info_envelope(const std::string& ward_id,
                                const std::shared_ptr<veltraxon::mav::System>& system,
                                v1::WardClass ward_class) {
  v1::Envelope envelope;
  auto& info = *envelope.mutable_ward_info();
  info.set_ward_id(ward_id);
  info.set_ward_class(ward_class);
  if (system) {
    info.set_autopilot("PX4");
    info.set_mavlink_system_id(system->get_system_id());
    const veltraxon::mav::Info vehicle_info(system);
    const auto [result, version] = vehicle_info.get_version();
    if (result == veltraxon::mav::Info::Result::Success) {
      info.set_firmware_version(firmware_version(version));
    } else {
      spdlog::warn("could not query firmware version: result={}", static_cast<int>(result));
    }
  }
  return envelope;
}

}  // namespace

// ---- Construction and teardown ------------------------------------------------------------------

std::unique_ptr<WardManager> WardManager::create(Transport& transport,
                                                 std::filesystem::path ward_file_path) {
  return std::make_unique<WardManager>(WardConnection::create_shared_core(), transport,
                                       std::move(ward_file_path));
}

WardManager::WardManager(std::shared_ptr<veltraxon::mav::GroundStation> core, Transport& transport,
                         std::filesystem::path ward_file_path)
    : core_(std::move(core)), transport_(transport), ward_file_(std::move(ward_file_path)) {}

WardManager::~WardManager() {
  std::vector<std::shared_ptr<ManagedWard>> wards;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [ward_id, ward] : registry_) {
      wards.push_back(ward);
    }
  }
  // Every transition and hand-over in progress ends before the wards go.
  for (const auto& ward : wards) {
    std::unique_lock lock(ward->mutex);
    while (ward->busy) {
      lock.unlock();
      std::this_thread::sleep_for(kBusyPollInterval);
      lock.lock();
    }
  }
  // Nothing is announced for a ward from here on.
  for (const auto& ward : wards) {
    ward->link.stop();
  }
  // The members go next: the publisher, then the registry (the wards go on the teardown thread),
  // the teardown thread, the core, and last the pool that ran the wards' work.
}

// ---- Registry and life cycle --------------------------------------------------------------------

std::shared_ptr<ManagedWard> WardManager::find_shared(const std::string& ward_id) const {
  const std::lock_guard lock(mutex_);
  const auto it = registry_.find(ward_id);
  return it == registry_.end() ? nullptr : it->second;
}

WardManager::Registration WardManager::register_ward(const WardConfig& config, bool persist) {
  Registration registration;
  const auto refuse = [&registration](std::string error) {
    registration.error = std::move(error);
    return std::move(registration);
  };
  if (config.ward_id.empty()) {
    return refuse("ward_id is empty");
  }
  spdlog::debug("add_ward: building object graph for '{}' (system_id={}, url={})",
                log_text(config.ward_id), config.mavlink_system_id,
                log_text(config.connection_url));
  // Throws std::invalid_argument("connection URL cannot be empty") before anything is built.
  WardConnection::validate_connection_url(config.connection_url);
  // A URL the library cannot parse would be retried for ever without a chance; only failures that
  // may pass (a port in use, a serial device not plugged in yet) are left to the reconnect loop.
  if (const auto form = veltraxon::mav::GroundStation::check_connection_url(config.connection_url);
      form != veltraxon::mav::ConnectionResult::Success) {
    std::ostringstream text;
    text << "invalid connection URL '" << config.connection_url << "': " << form;
    return refuse(text.str());
  }
  if (config.mavlink_system_id > kMaxSystemId) {
    return refuse(fmt::format("system_id {} is out of range (1 to {}, or 0 for any)",
                              config.mavlink_system_id, kMaxSystemId));
  }

  // Built without any lock; discarded (on the teardown thread) when the registry refuses it.
  const auto ward = teardown_.adopt(std::make_unique<ManagedWard>(
      config, core_, pool_.make_strand(), [this](const ManagedWard& record) {
        // Run on the ward's strand while its reconnect loop exists, which the record outlives.
        return ReconnectLoop::Announcer{
            [this, &record](bool connected) { broadcast_link_event(record.config.ward_id, connected); },
            [this, &record] { broadcast_ward_info(record); }};
      },
      &link_refusals_, &silent_wards_));
  ward->executor = make_executor(*ward);
  // Held for the adder until it has started the ward: a request that meets the new ward meanwhile
  // is refused as it would be during any other transition, and nothing but its adder starts it.
  ward->busy = true;

  if (persist && !wait_for_file_read()) {
    return refuse(kFileNotReadYet);
  }
  // A saved addition is registered only once the file holds it, so nobody is shown a ward that
  // is then taken back.
  std::unique_lock<std::mutex> changing;
  if (persist) {
    changing = std::unique_lock(file_mutex_);
  }
  std::vector<WardConfig> saved;
  {
    const std::lock_guard lock(mutex_);
    if (registry_.contains(config.ward_id)) {
      return refuse("ward_id '" + config.ward_id + "' already registered");
    }
    if (config.mavlink_system_id != 0) {
      for (const auto& [other_id, other] : registry_) {
        if (other->config.mavlink_system_id == config.mavlink_system_id) {
          return refuse("system_id " + std::to_string(config.mavlink_system_id) +
                        " already bound to ward_id '" + other_id + "'");
        }
      }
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
    // A new ward's link opens when it starts: refused now when only the descriptors kept for
    // clients, trackers and the gateway's files are left, counted exactly: clients and wards that
    // went leave gaps below the highest descriptor. A ward restored from the file is never
    // refused; its link waits for descriptors instead (ReconnectLoop).
    if (auto exhausted = descriptors_exhausted_for_a_ward(DescriptorCount::kEveryOpen)) {
      ward_refusals_.refused();
      return refuse(*exhausted);
    }
    if (auto error = ward_file_.write(saved)) {
      return refuse(kNotSaved + *error);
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

std::optional<std::string> WardManager::add_ward_impl(const WardConfig& config, bool persist) {
  const Registration registration = register_ward(config, persist);
  if (registration.ward) {
    // Neither started nor announced here: the ward is free at once.
    const BusyRelease release(*registration.ward);
  }
  return registration.error;
}

bool WardManager::add_ward(const WardConfig& config) {
  const auto error = add_ward_impl(config, true);
  if (error) {
    spdlog::warn("add_ward rejected: {}", log_text(*error));
    return false;
  }
  return true;
}

bool WardManager::start(const std::string& ward_id) {
  const auto ward = find_shared(ward_id);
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

bool WardManager::stop(const std::string& ward_id) {
  const auto ward = find_shared(ward_id);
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
  if (const auto error = verify_grounded_and_disarm(ward_id, ward)) {
    give_back(*ward, std::move(executor));
    spdlog::warn("stop rejected: ward_id '{}' {}", log_text(ward_id), *error);
    return false;
  }
  end_ward_work(*ward, std::move(executor), kWardStopped);
  stop_worker(*ward);
  spdlog::info("ward_id '{}' stopped", log_text(ward_id));
  return true;
}

void WardManager::stop_worker(ManagedWard& ward) {
  // Ends at once whatever the link is doing; the caller holds the ward busy meanwhile, so nothing
  // starts it again in between.
  ward.link.stop();
}

WardManager::Removal WardManager::remove_ward_impl(const std::string& ward_id) {
  Removal removal;
  const auto ward = find_shared(ward_id);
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
  removal.error = verify_grounded_and_disarm(ward_id, ward);
  // The ward file first: a removal that cannot be saved leaves the ward in service.
  if (!removal.error && !wait_for_file_read()) {
    removal.error = kFileNotReadYet;
  } else if (!removal.error) {
    const std::lock_guard changing(file_mutex_);
    std::vector<WardConfig> saved;
    {
      const std::lock_guard lock(mutex_);
      saved = ward_configs_locked();
      std::erase_if(saved, [&](const WardConfig& other) { return other.ward_id == ward_id; });
    }
    if (auto error = ward_file_.write(saved)) {
      removal.error = kNotSaved + *error;
    } else {
      const std::lock_guard lock(mutex_);
      // The ward is this request's (busy): the id still names it.
      registry_.erase(ward_id);
      ++registry_changes_;
      removal.place = announcer_.take_place();
      spdlog::info("ward_id '{}' removed (total={})", log_text(ward_id), registry_.size());
    }
  }
  if (removal.error) {
    give_back(*ward, std::move(executor));
    return removal;
  }
  end_ward_work(*ward, std::move(executor), kWardRemoved);
  stop_worker(*ward);
  removal.ward = ward;
  return removal;
}

void WardManager::give_back(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor) {
  if (!executor) {
    return;  // a stopped ward stays without commands
  }
  CommandExecutor& resumed = *executor;
  {
    const std::lock_guard lock(ward.mutex);
    ward.executor = std::move(executor);
  }
  // The caller still holds the busy flag: nothing takes the executor away meanwhile.
  resumed.resume();
}

void WardManager::end_ward_work(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor,
                                const std::string& reason) {
  if (executor) {
    executor->end(reason);
  }
  ward.mission.end_transfers(reason);
}

std::optional<std::string> WardManager::verify_grounded_and_disarm(
    const std::string& ward_id, const std::shared_ptr<ManagedWard>& ward) {
  const auto link_state = ward->connection.link_state();
  bool disarm_failed = false;
  if (link_state != WardConnection::LinkState::kDown && !ward->telemetry.is_in_air()) {
    if (disarm_if_armed(ward_id, ward)) {
      return std::nullopt;
    }
    disarm_failed = true;
  }
  if (link_state == WardConnection::LinkState::kDown) {
    return "link dropped during transition";
  }
  if (disarm_failed) {
    return "failed to disarm";
  }
  return "ward took off during transition";
}

bool WardManager::disarm_if_armed(const std::string& ward_id,
                                  const std::shared_ptr<ManagedWard>& ward) {
  if (!ward->telemetry.is_armed()) {
    return true;
  }
  // The answer may come after this call has given up on it; then it goes nowhere.
  auto slot = std::make_shared<std::promise<WardActions::Result>>();
  auto result = slot->get_future();
  ward->actions.disarm([slot](WardActions::Result answer) { slot->set_value(answer); });
  if (result.wait_for(kDisarmTimeout) != std::future_status::ready) {
    spdlog::warn("disarm timed out after {}s for ward_id '{}'", kDisarmTimeout.count(),
                 log_text(ward_id));
    return false;
  }
  const WardActions::Result outcome = result.get();
  if (outcome == WardActions::Result::Success) {
    spdlog::info("ward_id '{}' disarmed", log_text(ward_id));
    return true;
  }
  spdlog::warn("disarm failed for ward_id '{}': {}", log_text(ward_id),
               result_name(outcome));
  return false;
}

// ---- Client requests and announcements ----------------------------------------------------------

v1::WardConfigAck WardManager::handle_add_ward(const v1::AddWard& request,
                                               std::optional<Transport::ClientId> requester) {
  v1::WardConfigAck ack;
  ack.set_request_id(request.request_id());
  ack.set_ward_id(request.ward_id());
  const WardConfig config{request.ward_id(), request.connection_url(), request.mavlink_system_id(),
                          request.ward_class(), request.name()};
  Registration registration;
  try {
    registration = register_ward(config, true);
  } catch (const std::invalid_argument& invalid) {
    registration.error = invalid.what();
  }
  if (registration.error) {
    spdlog::warn("add_ward request '{}' rejected: {}", log_text(request.request_id()),
                 log_text(*registration.error));
    ack.set_status(v1::WARD_CONFIG_STATUS_REJECTED);
    ack.set_message(*registration.error);
    tell(announcer_.take_place(), std::nullopt, ack, requester);
    return ack;
  }
  {
    // The new ward is this request's until its link has started: nobody else starts, stops or
    // removes it in between, so what the request is answered stands.
    const BusyRelease release(*registration.ward);
    registration.ward->link.start();
  }
  ack.set_status(v1::WARD_CONFIG_STATUS_ACCEPTED);
  ack.set_message("connection attempt underway");
  tell(std::move(registration.place), fleet_event(config.ward_id, true), ack, requester);
  return ack;
}

v1::WardConfigAck WardManager::handle_remove_ward(const v1::RemoveWard& request,
                                                  std::optional<Transport::ClientId> requester) {
  v1::WardConfigAck ack;
  ack.set_request_id(request.request_id());
  ack.set_ward_id(request.ward_id());
  Removal removal = remove_ward_impl(request.ward_id());
  if (removal.error) {
    spdlog::warn("remove_ward request '{}' rejected: {}", log_text(request.request_id()),
                 log_text(*removal.error));
    ack.set_status(v1::WARD_CONFIG_STATUS_REJECTED);
    ack.set_message(*removal.error);
    tell(announcer_.take_place(), std::nullopt, ack, requester);
    return ack;
  }
  // The transfers the removal ended, told as the publishing loop would, which no longer sees the
  // ward.
  PublishTick(transport_, mission_upload_outcome_observer_).run_leaving(removal.ward);
  ack.set_status(v1::WARD_CONFIG_STATUS_ACCEPTED);
  ack.set_message("ward removed");
  tell(std::move(removal.place), fleet_event(request.ward_id(), false), ack, requester);
  return ack;
}

void WardManager::tell(OrderedAnnouncer::Place place, std::optional<v1::Envelope> event,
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
  announcer_.tell(std::move(place), std::move(messages));
}

bool WardManager::send_ward_info(Transport::ClientId client) const {
  struct Snapshot {
    std::string ward_id;
    std::shared_ptr<veltraxon::mav::System> system;
    v1::WardClass ward_class;
  };
  std::vector<Snapshot> snapshots;
  {
    const std::lock_guard lock(mutex_);
    snapshots.reserve(registry_.size());
    for (const auto& [ward_id, ward] : registry_) {
      snapshots.push_back({ward_id, ward->connection.get_system(), ward->config.ward_class});
    }
  }
  for (const Snapshot& snapshot : snapshots) {
    if (!transport_.wait_for_room(client)) {
      return false;
    }
    transport_.send(client, serialize_envelope(ward_info_envelope(snapshot.ward_id, snapshot.system,
                                                                  snapshot.ward_class)));
  }
  return true;
}

void WardManager::broadcast_ward_info(const ManagedWard& ward) const {
  transport_.broadcast(serialize_envelope(ward_info_envelope(
      ward.config.ward_id, ward.connection.get_system(), ward.config.ward_class)));
}

v1::Envelope WardManager::fleet_event(const std::string& ward_id, bool added) {
  return event_envelope(ward_id, v1::SEVERITY_INFO, added ? "WARD_ADDED" : "WARD_REMOVED",
                        added ? "ward added to fleet" : "ward removed from fleet");
}

void WardManager::broadcast_link_event(const std::string& ward_id, bool connected) const {
  emit_link_event(transport_, ward_id, connected);
}

// ---- Queries ------------------------------------------------------------------------------------

bool WardManager::has_ward(const std::string& ward_id) const {
  return find_shared(ward_id) != nullptr;
}

bool WardManager::is_started(const std::string& ward_id) const {
  const auto ward = find_shared(ward_id);
  if (!ward) {
    return false;
  }
  return ward->link.started();
}

bool WardManager::is_connected(const std::string& ward_id) const {
  const auto ward = find_shared(ward_id);
  return ward && ward->connection.is_connected();
}

std::vector<std::string> WardManager::list_ward_ids() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(registry_.size());
  for (const auto& [ward_id, ward] : registry_) {
    ids.push_back(ward_id);
  }
  return ids;
}

// ---- Commands -----------------------------------------------------------------------------------

void WardManager::set_command_outcome_observer(CommandOutcomeObserver observer) {
  command_outcome_observer_ = std::move(observer);
}

std::unique_ptr<CommandExecutor> WardManager::make_executor(ManagedWard& ward) const {
  return std::make_unique<CommandExecutor>(ward.connection, ward.actions, ward.telemetry,
                                           ward.mission, ward.strand,
                                           make_ack_callback(transport_, command_outcome_observer_));
}

void WardManager::dispatch_command(const v1::Command& command) { dispatch(command, std::nullopt); }

void WardManager::dispatch(const v1::Command& command,
                           std::optional<Transport::ClientId> requester) {
  const auto ward = find_shared(command.ward_id());
  if (!ward) {
    spdlog::warn("dispatch_command rejected: unknown ward_id '{}'", log_text(command.ward_id()));
    refuse_command(command, "unknown ward_id: " + command.ward_id(), requester);
    return;
  }
  CommandExecutor* executor = nullptr;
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
      executor = ward->executor.get();
    }
  }
  if (executor == nullptr) {
    refuse_command(command, refusal, requester);
    return;
  }
  const BusyRelease release(*ward);
  executor->enqueue(command);
}

void WardManager::handle_client_command(Transport::ClientId client, const v1::Command& command) {
  std::optional<std::string> malformed;
  for (const char* prefix : kReservedCommandPrefixes) {
    if (command.command_id().starts_with(prefix)) {
      spdlog::warn("command '{}' on ward_id '{}' rejected: command ids beginning with '{}' are the "
                   "gateway's own",
                   log_text(command.command_id()), log_text(command.ward_id()), prefix);
      malformed = fmt::format("command_id prefix '{}' is reserved for the gateway", prefix);
      break;
    }
  }
  if (!malformed) {
    malformed = command.action_case() == v1::Command::ACTION_NOT_SET
                    ? std::optional<std::string>(CommandExecutor::kNoAction)
                    : CommandExecutor::value_problem(command);
    if (malformed) {
      spdlog::warn("command '{}' on ward_id '{}' rejected: {}", log_text(command.command_id()),
                   log_text(command.ward_id()), *malformed);
    }
  }
  if (malformed) {
    const auto ack = make_rejected_ack(command, *malformed);
    reply(client, command_ack_envelope(ack));
    reply(client, rejection_event_envelope(ack));
    return;
  }
  dispatch(command, client);
}

void WardManager::refuse_command(const v1::Command& command, const std::string& refusal,
                                 std::optional<Transport::ClientId> requester) const {
  const auto ack = make_rejected_ack(command, refusal);
  if (!requester) {
    broadcast_command_ack(ack);
    return;
  }
  reply(*requester, command_ack_envelope(ack));
  if (command_outcome_observer_) {
    try {
      command_outcome_observer_(ack);
    } catch (const std::exception& error) {
      spdlog::error("command-outcome observer failed for command_id '{}': {}",
                    log_text(ack.command_id()), error.what());
    }
  }
}

void WardManager::reply(Transport::ClientId client, const v1::Envelope& answer) const {
  transport_.send(client, serialize_envelope(answer));
}

void WardManager::reply_mission_event(Transport::ClientId client, const std::string& ward_id,
                                      const std::string& code, const std::string& message) const {
  reply(client, event_envelope(ward_id, v1::SEVERITY_WARNING, code, message));
}

void WardManager::broadcast_command_ack(const v1::CommandAck& ack) const {
  emit_command_ack(transport_, ack);
  if (!command_outcome_observer_) {
    return;
  }
  try {
    command_outcome_observer_(ack);
  } catch (const std::exception& error) {
    spdlog::error("command-outcome observer failed for command_id '{}': {}",
                  log_text(ack.command_id()), error.what());
  }
}

// ---- Missions -----------------------------------------------------------------------------------

WardManager::Gate WardManager::pass_gate(const std::string& ward_id,
                                         const std::optional<std::string>& fleet_mission_id) {
  Gate gate;
  auto ward = find_shared(ward_id);
  if (!ward) {
    gate.refusal = "unknown ward_id: " + ward_id;
    return gate;
  }
  const std::lock_guard lock(ward->mutex);
  if (!ward->executor) {
    gate.refusal = "ward is stopped";
  } else if (ward->busy) {
    gate.refusal = "ward is busy, retry shortly";
  } else {
    ward->busy = true;
    if (fleet_mission_id) {
      ward->pending_fleet_mission_id = *fleet_mission_id;
      // A start owed for an earlier assignment would start the wrong mission.
      ward->owed_fleet_mission_start = {};
    }
    gate.executor = ward->executor.get();
    gate.ward = std::move(ward);
  }
  return gate;
}

void WardManager::handle_mission_upload(Transport::ClientId client, const v1::Mission& mission) {
  const Gate gate = pass_gate(mission.ward_id());
  if (!gate.ward) {
    spdlog::warn("mission upload rejected: {}", log_text(gate.refusal));
    reply_mission_event(client, mission.ward_id(), "MISSION_UPLOAD_REJECTED", gate.refusal);
    return;
  }
  const BusyRelease release(*gate.ward);
  // Refused here as the mission worker would refuse it, but to the requester alone.
  if (const auto problem = WardMission::check(mission)) {
    spdlog::warn("mission upload rejected for {}: {}", log_text(mission.ward_id()), *problem);
    reply_mission_event(client, mission.ward_id(), "MISSION_UPLOAD_REJECTED",
                        result_name(WardMission::Result::InvalidArgument));
    return;
  }
  if (!gate.ward->mission.enqueue_upload(mission)) {
    spdlog::warn("mission upload rejected: {}", WardMission::kQueueFull);
    broadcast_mission_event(mission.ward_id(), "MISSION_UPLOAD_REJECTED", WardMission::kQueueFull);
  }
}

std::optional<std::string> WardManager::dispatch_mission_upload_and_start(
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

void WardManager::handle_mission_download_request(Transport::ClientId client,
                                                   const v1::MissionDownloadRequest& request) {
  const Gate gate = pass_gate(request.ward_id());
  if (!gate.ward) {
    spdlog::warn("mission download rejected: {}", log_text(gate.refusal));
    reply_mission_event(client, request.ward_id(), "MISSION_DOWNLOAD_REJECTED", gate.refusal);
    return;
  }
  const BusyRelease release(*gate.ward);
  if (!gate.ward->mission.enqueue_download()) {
    spdlog::warn("mission download rejected: {}", WardMission::kQueueFull);
    broadcast_mission_event(request.ward_id(), "MISSION_DOWNLOAD_REJECTED",
                            WardMission::kQueueFull);
  }
}

void WardManager::handle_mission_file_upload(Transport::ClientId client,
                                             const v1::MissionFileUpload& upload) {
  const Gate gate = pass_gate(upload.ward_id());
  if (!gate.ward) {
    spdlog::warn("mission file upload rejected: {}", log_text(gate.refusal));
    reply_mission_event(client, upload.ward_id(), "MISSION_UPLOAD_REJECTED", gate.refusal);
    return;
  }
  // The busy flag stays taken through the import: one file at a time per ward.
  const BusyRelease release(*gate.ward);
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
  reply_mission_event(client, upload.ward_id(), "MISSION_IMPORT_REJECTED", imported.error);
}

void WardManager::broadcast_mission_event(const std::string& ward_id, const std::string& code,
                                          const std::string& message) const {
  emit_event(transport_, ward_id, v1::SEVERITY_WARNING, code, message);
}

// ---- Ward file ----------------------------------------------------------------------------------

std::vector<WardConfig> WardManager::ward_configs_locked() const {
  std::vector<WardConfig> wards;
  wards.reserve(registry_.size());
  for (const auto& [ward_id, ward] : registry_) {
    wards.push_back(ward->config);
  }
  return wards;
}

bool WardManager::wait_for_file_read() {
  std::unique_lock lock(mutex_);
  return file_read_changed_.wait_for(lock, kFileReadWait, [this] { return file_read_; });
}

unsigned WardManager::load_persisted() {
  const auto contents = ward_file_.read();
  bool left_out = contents.state == WardFile::Contents::State::Unreadable ||
                  contents.entries_skipped;
  unsigned count = 0;
  for (const WardConfig& config : contents.wards) {
    std::optional<std::string> error;
    try {
      error = add_ward_impl(config, false);
    } catch (const std::invalid_argument& invalid) {
      error = invalid.what();
    }
    if (error) {
      spdlog::warn("skipping persisted ward '{}': {}", log_text(config.ward_id), log_text(*error));
      left_out = true;
      continue;
    }
    ++count;
  }
  if (contents.state == WardFile::Contents::State::Read) {
    spdlog::info("loaded {} ward(s) from '{}'", count, log_text(ward_file_.path().string()));
  }
  {
    // Changes waiting for the read are written after this, in the file as it is rewritten here.
    const std::lock_guard changing(file_mutex_);
    std::vector<WardConfig> restored;
    {
      const std::lock_guard lock(mutex_);
      file_read_ = true;
      file_found_ = contents.state != WardFile::Contents::State::Absent;
      restored = ward_configs_locked();
    }
    if (left_out) {
      // What was left out stays in the kept copy; the file itself then holds what the gateway
      // serves, so the next start reads it whole and a first start is not mistaken.
      ward_file_.keep_aside();
      ward_file_.write(restored);
    }
  }
  file_read_changed_.notify_all();
  return count;
}

unsigned WardManager::restore_and_start() {
  const unsigned count = load_persisted();
  for (const auto& ward_id : list_ward_ids()) {
    start(ward_id);
  }
  return count;
}

bool WardManager::first_start() const {
  const std::lock_guard lock(mutex_);
  return file_read_ && !file_found_;
}

// ---- Publishing ---------------------------------------------------------------------------------

void WardManager::set_mission_upload_outcome_observer(MissionUploadOutcomeObserver observer) {
  mission_upload_outcome_observer_ = std::move(observer);
}

void WardManager::start_publishing(std::chrono::milliseconds interval) {
  if (publisher_.joinable()) {
    publisher_.request_stop();
    publisher_.join();
  }
  publisher_ = std::jthread([this, interval](std::stop_token stop) {
    name_this_thread("ward-publish");
    run_publish_loop(interval, std::move(stop));
  });
}

void WardManager::run_publish_loop(std::chrono::milliseconds interval, std::stop_token stop) {
  // The thread's own: kept from tick to tick, and let go of when it ends.
  PublishTick tick(transport_, mission_upload_outcome_observer_);
  PublishedWards published;
  PublishPacer pacer(interval, PublishPacer::Clock::now());
  while (!stop.stop_requested()) {
    try {
      publish_tick(tick, published);
    } catch (const std::exception& error) {
      spdlog::error("publishing tick failed: {}", error.what());
    }
    // A stop takes effect at the next tick; the sleep itself is not cut short.
    if (const auto wake = pacer.after_tick(PublishPacer::Clock::now())) {
      std::this_thread::sleep_until(*wake);
    }
  }
}

void WardManager::publish_tick(PublishTick& tick, PublishedWards& published) {
  {
    const std::lock_guard lock(mutex_);
    if (published.at_change != registry_changes_) {
      published.wards.clear();
      published.wards.reserve(registry_.size());
      for (const auto& [ward_id, ward] : registry_) {
        published.wards.push_back(ward);
      }
      published.at_change = registry_changes_;
    }
  }
  if (!published.wards.empty()) {
    tick.run(published.wards);
  }
}

}  // namespace veltraxon::gateway
