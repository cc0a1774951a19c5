#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_ack.h"
#include "host_lookup_pool.h"
#include "managed_ward.h"
#include "open_files.h"
#include "ordered_announcer.h"
#include "silent_ward_log.h"
#include "teardown_thread.h"
#include "transport/transport.h"
#include "veltraxon/mav/ground_station.h"
#include "veltraxon/v1/envelope.pb.h"
#include "ward_config.h"
#include "link_keeper.h"
#include "ward_file_keeper.h"
#include "ward_pool.h"

namespace veltraxon::gateway {

// The gateway's registry of MAVLink wards: owns every ward's life cycle (added, started, stopped,
// removed with its vehicle disarmed) and keeps the ward file in step with it.
//
// Threads: the wards have none of their own. Their link keepers, command executors and mission
// workers run on the few threads of the ward pool, one strand per ward; the registry adds the
// teardown thread, on which every ward is torn down, and the few threads of the host look-up pool,
// started only when a ward's URL names a host.
//
// Locks: the registry's mutex guards the map; a ward's mutex guards that ward's executor, busy
// flag, pending fleet-mission id and owed commands. The two are never held together: an operation
// on one ward copies its shared reference under the registry's mutex, releases it, and only then
// takes the ward's mutex. A ward's mutex is held only to look at the ward's own state, whether its
// link is started, and what the library last heard of its vehicle (link up, in the air); never
// while the library is asked to act, a transfer runs, the transport sends or an observer is
// called. A change written to the ward file takes its turn there (WardFileKeeper) before the
// registry's mutex. A change of the registry takes its place in the announcer's line under the
// registry's mutex; a removal marks its ward leaving just before.
//
// The busy flag: whoever works on a ward outside its mutex (a transition, a request passing the
// ward gate) sets it under the mutex and clears it when done (BusyRelease); whoever finds it set
// refuses instead of waiting. While it is set, the ward is neither started, stopped nor removed.
class WardRegistry {
 public:
  // The highest MAVLink system id; anything above could never match a vehicle.
  static constexpr std::uint32_t kMaxSystemId = 255;

  // A ward registered, busy for the caller, with its place in the announcer's line; or why not.
  struct Registration {
    std::shared_ptr<ManagedWard> ward;
    OrderedAnnouncer::Place place;
    std::optional<std::string> error;
  };
  // A ward taken out of the registry, its work ended and its link stopped, with its place in
  // line; or why not.
  struct Removal {
    std::shared_ptr<ManagedWard> ward;
    OrderedAnnouncer::Place place;
    std::optional<std::string> error;
  };

  // Every ward's executor tells `command_outcome_observer` of its outcomes. The ward file is not
  // read yet.
  WardRegistry(std::shared_ptr<veltraxon::mav::GroundStation> core, Transport& transport,
               OrderedAnnouncer& announcer, std::filesystem::path ward_file_path,
               CommandOutcomeObserver command_outcome_observer);
  // Waits for every transition in progress, then stops every ward.
  ~WardRegistry();

  WardRegistry(const WardRegistry&) = delete;
  WardRegistry& operator=(const WardRegistry&) = delete;

  // Life cycle. Errors are texts. A change stands only once the ward file holds it: when the file
  // cannot be written the change is undone and the error says why.
  //
  // register_ward adds and saves a ward, neither started nor announced, and leaves it busy for
  // the caller until it lets go of the registration's ward (BusyRelease). remove_ward takes a
  // grounded ward out, disarmed, and saves that; its queued commands and mission transfers end
  // with "ward removed" (a transfer under way is cancelled on the link). A removal that fails
  // leaves them as they were.
  Registration register_ward(const WardConfig& config);
  Removal remove_ward(const std::string& ward_id);
  // register_ward, the ward free at once; false (logged) when refused.
  bool add_ward(const WardConfig& config);
  // stop() ends the ward's queued commands and mission transfers with "ward stopped".
  bool start(const std::string& ward_id);
  bool stop(const std::string& ward_id);
  // Reads the ward file and starts every ward it lists; the count read from the file. A file
  // from which anything was left out (not readable, a malformed entry, an entry the registry
  // refused) is kept aside and replaced by the registry. Additions and removals wait (a bounded
  // time) for the file to be read, so that no write drops the wards not restored yet.
  unsigned restore_and_start();
  // After restore_and_start: there was no ward file (or an empty one), so this is the gateway's
  // first start and the seed wards are due.
  bool first_start() const;

  // Queries.
  std::shared_ptr<ManagedWard> find(const std::string& ward_id) const;
  bool has_ward(const std::string& ward_id) const;
  bool is_started(const std::string& ward_id) const;
  bool is_connected(const std::string& ward_id) const;
  std::vector<std::string> list_ward_ids() const;

  // The WardInfo of every ward to one new client, each made as the client takes the one before
  // and sent in the announcer's line: after the ward's WARD_ADDED, and not once its removal has
  // taken its place. A ward added meanwhile is told to the client by its WARD_ADDED. Returns once
  // they have left; false when the client went meanwhile.
  bool send_ward_info(Transport::ClientId client) const;
  // The wards as a holder copied them last, and at which change of the registry.
  struct Copy {
    std::vector<std::shared_ptr<ManagedWard>> wards;
    std::uint64_t at_change = 0;
  };
  // Copies the wards again only when the registry has changed since the copy was made, so that
  // the publishing loop does not copy them at every tick.
  void refresh(Copy& copy) const;

 private:
  // The wards in id order.
  std::vector<std::shared_ptr<ManagedWard>> wards() const;
  // persist: a ward added now (saved first), not one restored from the file.
  Registration enroll(const WardConfig& config, bool persist);
  // A new ward, built without any lock, with its executor, busy for the caller.
  std::shared_ptr<ManagedWard> make_ward(const WardConfig& config);
  // Under mutex_: why the registry cannot hold the ward beside the others; nothing when it can.
  std::optional<std::string> clash_locked(const WardConfig& config) const;
  // Writes the file with a new ward in it, unless the ward could not open its link.
  std::optional<std::string> save_addition(const WardFileKeeper::Turn& turn,
                                           const std::vector<WardConfig>& saved);
  std::unique_ptr<CommandExecutor> make_executor(ManagedWard& ward) const;
  // Tells every client something of the ward in the announcer's line, unless it is leaving.
  void tell_to_all(const ManagedWard& ward, const veltraxon::v1::Envelope& envelope);
  // Takes the ward out of the ward file, then out of the map, with its place in line; or why not.
  std::optional<std::string> unregister(const std::string& ward_id, OrderedAnnouncer::Place& place);
  unsigned load_persisted();
  // Under mutex_: the registered wards' configurations, as the ward file lists them.
  std::vector<WardConfig> ward_configs_locked() const;

  // Members in this order; destruction runs backwards.
  // Runs the work of every ward, and outlives every ward: a ward's strand and timers are made on
  // it. Completions the core still holds when the wards go (an action never answered, a transfer
  // under way) hold a ward's lifeline, never its strand, and so may outlive the pool.
  WardPool pool_;
  const std::shared_ptr<veltraxon::mav::GroundStation> core_;
  // Looks up the host names of the wards' URLs; outlives every ward.
  HostLookupPool host_lookups_;
  Transport& transport_;
  OrderedAnnouncer& announcer_;
  const CommandOutcomeObserver command_outcome_observer_;
  WardFileKeeper file_;
  // Refusals for lack of descriptors, each logged at most once a minute: new wards, and the links
  // of wards held back.
  OutOfDescriptorsWarning ward_refusals_{"ward manager refused a ward"};
  OutOfDescriptorsWarning link_refusals_{"ward links not opened"};
  // The wards that find no vehicle, logged together when there are many.
  SilentWardLog silent_wards_{pool_.make_strand(), kWaitReportDelayS};
  // Every ward is torn down here, never on the thread that lets go of it last (the publishing
  // loop among them); it outlives the registry and every other holder of a ward.
  TeardownThread<ManagedWard> teardown_{"ward-teardown"};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ManagedWard>> registry_;
  // Under mutex_: counted up at every addition to and removal from registry_.
  std::uint64_t registry_changes_ = 1;
};

}  // namespace veltraxon::gateway
