#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "command_ack.h"
#include "managed_ward.h"
#include "open_files.h"
#include "ordered_announcer.h"
#include "publish_tick.h"
#include "silent_ward_log.h"
#include "teardown_thread.h"
#include "transport/transport.h"
#include "veltraxon/mav/ground_station.h"
#include "veltraxon/v1/command.pb.h"
#include "veltraxon/v1/envelope.pb.h"
#include "veltraxon/v1/fleet.pb.h"
#include "ward_config.h"
#include "ward_dispatcher.h"
#include "ward_file.h"
#include "ward_pool.h"

namespace veltraxon::gateway {

// The gateway's registry of MAVLink wards: adds, starts, stops and removes wards, keeps the
// registry in the ward file, answers the clients' ward, command and mission requests through the
// ward gate, sends each new client the WardInfo of every ward, and runs the publishing loop that
// broadcasts every ward's state.
//
// Threads: the wards have none of their own. Their reconnect loops, command executors and mission
// workers run on the few threads of the ward pool, one strand per ward; the manager adds the
// publishing thread and the teardown thread.
//
// Locks: the manager mutex guards the registry; the file mutex orders the changes written to the
// ward file (taken before the manager mutex, and the disk is written under it alone); a ward's
// mutex guards that ward's executor, busy flag, pending fleet-mission id and owed commands. The
// manager and ward mutexes are never held together: an operation on one ward copies its shared
// reference under the manager mutex, releases it, and only then takes the ward's mutex. Neither is
// held while the library, the transport or an observer is called. A change of the registry takes
// its place in the announcer's line under the manager mutex; the line's lock is never held while
// sending.
//
// The ward gate: every request that reaches a ward's executor or mission worker takes the ward's
// busy flag under its mutex (refusing "unknown ward_id: <id>", "ward is stopped" or "ward is busy,
// retry shortly") and releases it once the work is queued. While it is set, the ward is neither
// started, stopped nor removed.
class WardManager final : public WardDispatcher {
 public:
  using MissionUploadOutcomeObserver = veltraxon::gateway::MissionUploadOutcomeObserver;

  static constexpr std::chrono::milliseconds kDefaultPublishInterval{200};
  static constexpr std::chrono::seconds kDisarmTimeout{5};
  // The highest MAVLink system id; anything above could never match a vehicle.
  static constexpr std::uint32_t kMaxSystemId = 255;
  // Command ids of commands the gateway makes itself; clients may not use them.
  static constexpr const char* kReservedCommandPrefixes[] = {"gateway-", "fleet-mission-stop-"};

  // Makes the one shared library core. The ward file is not read yet.
  static std::unique_ptr<WardManager> create(Transport& transport,
                                             std::filesystem::path ward_file_path);

  WardManager(std::shared_ptr<veltraxon::mav::GroundStation> core, Transport& transport,
              std::filesystem::path ward_file_path);
  // Waits for every transition in progress, then stops the publisher and every ward.
  ~WardManager() override;

  WardManager(const WardManager&) = delete;
  WardManager& operator=(const WardManager&) = delete;

  // Registry and life cycle. Errors are texts; nothing here throws for a bad request except
  // add_ward_impl, which lets std::invalid_argument("connection URL cannot be empty") through.
  // A change made with persistence stands only once the ward file holds it: when the file cannot
  // be written the change is undone and the error says why. add_ward_impl registers without
  // starting or announcing. stop() ends the ward's queued commands and mission transfers with
  // "ward stopped".
  std::optional<std::string> add_ward_impl(const WardConfig& config, bool persist);
  bool add_ward(const WardConfig& config);
  bool start(const std::string& ward_id);
  bool stop(const std::string& ward_id);
  // Reads the ward file and starts every registered ward; the count read from the file. A file
  // from which anything was left out (not readable, a malformed entry, an entry the registry
  // refused) is kept aside and replaced by the registry. Additions and removals wait (a bounded
  // time) for the file to be read, so that no write drops the wards not restored yet.
  unsigned restore_and_start();
  // After restore_and_start: there was no ward file (or an empty one), so this is the gateway's
  // first start and the seed wards are due.
  bool first_start() const;

  // Client requests and the on-connect WardInfo (false when the client went meanwhile). Each
  // request is answered here, in line with every other addition and removal (OrderedAnnouncer):
  // the ward's event (WARD_ADDED, WARD_REMOVED) and the acceptance to every client, a refusal to
  // the requester alone. Without a requester (the seed wards) only the event is sent. The
  // acknowledgement is returned as well.
  //
  // A new ward is busy for its adder until its link has started, and a removal holds the ward
  // busy until it is done: a request that meets either is refused as during any transition
  // ("ward is mid-transition", "ward is busy, retry shortly"), and an accepted ward stays until
  // a removal is accepted. A removal ends the ward's queued commands and its mission transfers
  // with "ward removed" (a transfer under way is cancelled on the link); a removal that fails
  // leaves them as they were.
  veltraxon::v1::WardConfigAck handle_add_ward(
      const veltraxon::v1::AddWard& request,
      std::optional<Transport::ClientId> requester = std::nullopt);
  veltraxon::v1::WardConfigAck handle_remove_ward(
      const veltraxon::v1::RemoveWard& request,
      std::optional<Transport::ClientId> requester = std::nullopt);
  bool send_ward_info(Transport::ClientId client) const;

  // Queries.
  bool has_ward(const std::string& ward_id) const override;
  bool is_started(const std::string& ward_id) const;
  bool is_connected(const std::string& ward_id) const;
  std::vector<std::string> list_ward_ids() const;

  // Commands. Install the observer before any ward exists: each executor keeps the observer it
  // was made with.
  void set_command_outcome_observer(CommandOutcomeObserver observer);
  void dispatch_command(const veltraxon::v1::Command& command) override;
  // A command from `client`. A malformed one (an id the gateway reserves for its own commands, no
  // action) is acknowledged REJECTED with its event, never shown to the observer; one the ward
  // gate refuses is acknowledged REJECTED. Both go to that client alone: they concern nobody
  // else. Every other answer is broadcast, as for dispatch_command.
  void handle_client_command(Transport::ClientId client, const veltraxon::v1::Command& command);

  // Missions. Each answers at once; outcomes arrive through the publishing loop. The requests of
  // `client`: a refusal of the ward gate, a malformed mission and a mission file that cannot be
  // imported are answered to that client alone; a full queue and every outcome to every client.
  void handle_mission_upload(Transport::ClientId client, const veltraxon::v1::Mission& mission);
  std::optional<std::string> dispatch_mission_upload_and_start(
      const veltraxon::v1::Mission& mission) override;
  void handle_mission_download_request(Transport::ClientId client,
                                       const veltraxon::v1::MissionDownloadRequest& request);
  void handle_mission_file_upload(Transport::ClientId client,
                                  const veltraxon::v1::MissionFileUpload& upload);

  // Publishing. Install the observer before start_publishing.
  void set_mission_upload_outcome_observer(MissionUploadOutcomeObserver observer);
  void start_publishing(std::chrono::milliseconds interval);

 private:
  // A ward whose busy flag this caller now holds, or the gate's refusal text.
  struct Gate {
    std::shared_ptr<ManagedWard> ward;
    CommandExecutor* executor = nullptr;
    std::string refusal;
  };
  // A ward registered, busy for the caller, with its place in the announcer's line; or why not.
  struct Registration {
    std::shared_ptr<ManagedWard> ward;
    OrderedAnnouncer::Place place;
    std::optional<std::string> error;
  };
  // A ward taken out of the registry, its work ended, with its place in line; or why not.
  struct Removal {
    std::shared_ptr<ManagedWard> ward;
    OrderedAnnouncer::Place place;
    std::optional<std::string> error;
  };

  // Takes the manager mutex itself.
  std::shared_ptr<ManagedWard> find_shared(const std::string& ward_id) const;
  Registration register_ward(const WardConfig& config, bool persist);
  std::unique_ptr<CommandExecutor> make_executor(ManagedWard& ward) const;
  Gate pass_gate(const std::string& ward_id,
                 const std::optional<std::string>& fleet_mission_id = std::nullopt);
  std::optional<std::string> verify_grounded_and_disarm(const std::string& ward_id,
                                                        const std::shared_ptr<ManagedWard>& ward);
  bool disarm_if_armed(const std::string& ward_id, const std::shared_ptr<ManagedWard>& ward);
  static void stop_worker(ManagedWard& ward);
  Removal remove_ward_impl(const std::string& ward_id);
  // A transition that failed: the ward gets its suspended commands back (none when stopped).
  static void give_back(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor);
  // A transition that succeeded: the ward's commands and mission transfers end with `reason`.
  static void end_ward_work(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor,
                            const std::string& reason);
  // In the place's turn: the event (if any) to every client, then the acknowledgement to the
  // requester (if any): to every client when accepted, to the requester alone when refused.
  void tell(OrderedAnnouncer::Place place, std::optional<veltraxon::v1::Envelope> event,
            const veltraxon::v1::WardConfigAck& ack, std::optional<Transport::ClientId> requester);

  // Broadcasts. The ward's WardInfo goes out when the ward has bound a vehicle other than the one
  // bound before, so that clients know which vehicle it is now.
  void broadcast_ward_info(const ManagedWard& ward) const;
  static veltraxon::v1::Envelope fleet_event(const std::string& ward_id, bool added);
  void broadcast_link_event(const std::string& ward_id, bool connected) const;
  void broadcast_command_ack(const veltraxon::v1::CommandAck& ack) const;
  // The gate's refusal of a command: to the requester alone when there is one, then the observer.
  void refuse_command(const veltraxon::v1::Command& command, const std::string& refusal,
                      std::optional<Transport::ClientId> requester) const;
  void dispatch(const veltraxon::v1::Command& command, std::optional<Transport::ClientId> requester);
  // A refusal that concerns one client alone.
  void reply(Transport::ClientId client, const veltraxon::v1::Envelope& answer) const;
  void reply_mission_event(Transport::ClientId client, const std::string& ward_id,
                           const std::string& code, const std::string& message) const;
  void broadcast_mission_event(const std::string& ward_id, const std::string& code,
                               const std::string& message) const;

  // Under the manager mutex: the registered wards' configurations, as the ward file lists them.
  std::vector<WardConfig> ward_configs_locked() const;
  // Waits (bounded) until the ward file has been read; false on time-out.
  bool wait_for_file_read();
  unsigned load_persisted();

  // The registry's wards as the publishing thread copied them last, at which registry change:
  // copied again only once the registry has changed, not at every tick.
  struct PublishedWards {
    std::vector<std::shared_ptr<ManagedWard>> wards;
    std::uint64_t at_change = 0;
  };
  void run_publish_loop(std::chrono::milliseconds interval, std::stop_token stop);
  void publish_tick(PublishTick& tick, PublishedWards& published);

  // Members in this order; destruction runs backwards.
  // Runs the work of every ward, and outlives every ward: a ward's strand and timers are made on
  // it. Completions the core still holds when the wards go (an action never answered, a transfer
  // under way) hold a ward's lifeline, never its strand, and so may outlive the pool.
  WardPool pool_;
  const std::shared_ptr<veltraxon::mav::GroundStation> core_;
  Transport& transport_;
  OrderedAnnouncer announcer_{transport_};
  WardFile ward_file_;
  // Every ward is torn down here, never on the thread that lets go of it last (the publishing
  // loop among them); it outlives the registry and every other holder of a ward.
  // Refusals for lack of descriptors, each logged at most once a minute: new wards, and the links
  // of wards held back.
  OutOfDescriptorsWarning ward_refusals_{"ward manager refused a ward"};
  OutOfDescriptorsWarning link_refusals_{"ward links not opened"};
  // The wards that find no vehicle, logged together when there are many.
  SilentWardLog silent_wards_{pool_.make_strand(), WardConnection::kAutopilotDiscoveryTimeoutS};
  TeardownThread<ManagedWard> teardown_{"ward-teardown"};
  // Taken before mutex_ by every change that is written to the ward file, and held until the file
  // is written: the changes reach the file in the order they are made, and the disk is never
  // waited for under mutex_, which the publishing loop and new clients' snapshots take.
  std::mutex file_mutex_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ManagedWard>> registry_;
  // Under mutex_: counted up at every addition to and removal from registry_.
  std::uint64_t registry_changes_ = 1;
  // Under mutex_: the ward file has been read (restore_and_start); writes wait for that.
  bool file_read_ = false;
  bool file_found_ = false;
  std::condition_variable file_read_changed_;
  CommandOutcomeObserver command_outcome_observer_;
  MissionUploadOutcomeObserver mission_upload_outcome_observer_;
  std::jthread publisher_;
};

}  // namespace veltraxon::gateway
