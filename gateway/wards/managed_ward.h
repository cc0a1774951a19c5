#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "command_executor.h"
#include "mission_importer.h"
#include "link_keeper.h"
#include "telemetry.h"
#include "veltraxon/mav/ground_station.h"
#include "ward_actions.h"
#include "ward_config.h"
#include "ward_connection.h"
#include "ward_mission.h"
#include "ward_pool.h"

namespace veltraxon::gateway {

// One registered MAVLink ward and everything that works on it. Shared between the registry and
// every request or snapshot that uses it, so a ward taken out of the registry stays valid until the
// last of them lets go. Its link keeper, command executor and mission worker run on the ward's
// strand of the ward pool; the ward has no thread of its own.
//
// The members between `mutex` and `link` are guarded by it. Declaration order is teardown order
// reversed: the link keeper ends first, then the executor (rejecting what is still queued), the
// importer, the mission worker, the actions, the telemetry and last the connection, which releases
// the ward's port or device.
struct ManagedWard {
  using MakeAnnouncer = std::function<LinkKeeper::Announcer(const ManagedWard&)>;

  // Builds the link objects. Throws std::invalid_argument("connection URL cannot be empty") before
  // anything is built.
  ManagedWard(WardConfig ward_config, std::shared_ptr<veltraxon::mav::GroundStation> core,
              HostLookupPool& host_lookups, WardPool::Strand ward_strand, const MakeAnnouncer& make_announcer,
              OutOfDescriptorsWarning* descriptor_warning = nullptr,
              SilentWardLog* silent_wards = nullptr);

  ManagedWard(const ManagedWard&) = delete;
  ManagedWard& operator=(const ManagedWard&) = delete;

  const WardConfig config;
  const WardPool::Strand strand;
  WardConnection connection;
  TelemetryInfo telemetry;
  WardActions actions;
  WardMission mission;
  MissionImporter importer;

  mutable std::mutex mutex;
  // Absent while the ward is stopped: commands and missions are then refused.
  std::unique_ptr<CommandExecutor> executor;
  // Set while a transition or a hand-over works on the ward outside the mutex; whoever finds it
  // set refuses instead of waiting.
  bool busy = false;
  // The mission id of a fleet-mission upload whose result the publishing loop waits for.
  std::optional<std::string> pending_fleet_mission_id;
  // A command the gateway owes the ward and has not queued yet because the ward was busy.
  struct OwedCommand {
    bool owed = false;
    bool deferral_logged = false;
  };
  OwedCommand owed_return_to_launch;
  OwedCommand owed_fleet_mission_start;
  // Read without the mutex by the publishing loop, which only takes the mutex when something is
  // owed.
  std::atomic<bool> has_owed_commands{false};
  // Set, under the registry's mutex, before the ward's removal takes its place in the announcer's
  // line: whatever takes a place after that finds it set and says nothing more of the ward, so
  // nothing of it reaches a client after its WARD_REMOVED.
  std::atomic<bool> leaving{false};

  // Keeps the link while the ward is started (start, stop and started() are its own, safe from
  // any thread but the strand).
  LinkKeeper link;
};

// Clears a ward's busy flag when its holder is done, also when the work in between throws: a flag
// left set would refuse every later request for the ward.
class BusyRelease {
 public:
  explicit BusyRelease(ManagedWard& ward) : ward_(ward) {}
  ~BusyRelease() {
    const std::lock_guard lock(ward_.mutex);
    ward_.busy = false;
  }
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;

 private:
  ManagedWard& ward_;
};

}  // namespace veltraxon::gateway
