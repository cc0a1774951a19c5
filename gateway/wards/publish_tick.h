#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managed_ward.h"
#include "ordered_announcer.h"
#include "transport/transport.h"
#include "veltraxon/v1/command.pb.h"
#include "veltraxon/v1/envelope.pb.h"
#include "ward_state_encoder.h"

namespace veltraxon::gateway {

// Told, on the publishing thread, of every finished mission upload: ward id, mission id, whether
// it succeeded, and the result's name when it did not.
using MissionUploadOutcomeObserver =
    std::function<void(const std::string& ward_id, const std::string& mission_id, bool ok,
                       const std::string& message)>;

// A mission read back from a vehicle, as an Envelope mission_download.
veltraxon::v1::Envelope mission_download_envelope(const veltraxon::v1::Mission& mission);

// The ticks of the publishing loop, each over a snapshot of the wards, in the snapshot's order:
// read every ward (its WardState, its MissionProgress, the results its mission worker holds), then
// tell the states, then the mission results and the refused repeats of missions (COMMAND_REJECTED
// events), in one place of the announcer's line: after the WARD_ADDED of every ward in the
// snapshot, and without the states of a ward whose removal took its place before the tick's; then
// queue the commands the gateway owes the wards (the return-to-launch after a finished mission,
// the start of an uploaded fleet-mission assignment). No gateway lock is held while broadcasting,
// observing or queuing.
//
// A tick costs what there is to do: states and progress are read and made only while a client is
// connected, each frame once for every client; a ward's mission results are looked at only when
// its worker has some, and its owed commands only when it is owed one. The buffers are kept from
// one tick to the next.
//
// An owed command whose ward is busy is kept in the ward and tried again at the next tick; one
// whose ward is stopped is dropped (a stopped ward is on the ground, disarmed, without a command
// thread).
class PublishTick {
 public:
  struct GatewayCommand {
    std::shared_ptr<ManagedWard> ward;
    CommandExecutor* executor = nullptr;
  };
  // Commands whose wards' busy flags this tick holds.
  struct ClaimedCommands {
    std::vector<GatewayCommand> returns_to_launch;
    std::vector<GatewayCommand> fleet_mission_starts;
  };

  PublishTick(Transport& transport, OrderedAnnouncer& announcer,
              const MissionUploadOutcomeObserver& observer);

  void run(const std::vector<std::shared_ptr<ManagedWard>>& wards);
  // A ward that has left the registry: the results its mission worker still holds (the
  // transfers its removal ended), broadcast and reported as a tick would; no state, no progress,
  // no owed command.
  void run_leaving(const std::shared_ptr<ManagedWard>& ward);

  // Under the ward's mutex: claims each command the ward is owed (taking its busy flag) unless
  // the ward is busy or stopped. The return-to-launch goes first; a fleet-mission start owed at the
  // same time waits for the next tick.
  static void claim_owed_commands_locked(const std::shared_ptr<ManagedWard>& ward,
                                         ClaimedCommands& claimed);

 private:
  struct DeferredMissionBroadcast {
    std::string ward_id;
    std::optional<veltraxon::v1::Mission> mission;  // a download; otherwise an event
    std::string code;
    std::string message;
  };

  void read_ward(const std::shared_ptr<ManagedWard>& ward);
  // The states read and the results deferred, in the tick's place in line.
  void tell_in_line();
  // The ward's finished transfers and refused repeats into deferred_, each upload reported; a
  // fleet mission's upload that succeeded is owed its start unless the ward is leaving.
  void read_mission_results(const std::shared_ptr<ManagedWard>& ward, bool leaving);
  // The deferred results as frames, appended to `frames`.
  void take_deferred(std::vector<Transport::SharedFrame>& frames);
  void report_upload(const std::string& ward_id, const std::string& mission_id, bool ok,
                     const std::string& message) const;
  void send_gateway_command(const GatewayCommand& command, const char* id_prefix,
                            bool return_to_launch) const;

  Transport& transport_;
  OrderedAnnouncer& announcer_;
  const MissionUploadOutcomeObserver& observer_;
  WardStateEncoder states_;
  veltraxon::v1::Envelope progress_;
  std::vector<Transport::SharedFrame> frames_;
  // The ward of each frame in frames_.
  std::vector<const ManagedWard*> framed_wards_;
  ClaimedCommands claimed_;
  std::vector<DeferredMissionBroadcast> deferred_;
};

}  // namespace veltraxon::gateway
