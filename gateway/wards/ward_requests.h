#pragma once

#include <optional>
#include <string>

#include "command_ack.h"
#include "ordered_announcer.h"
#include "transport/transport.h"
#include "veltraxon/v1/command.pb.h"
#include "veltraxon/v1/envelope.pb.h"
#include "veltraxon/v1/fleet.pb.h"
#include "ward_dispatcher.h"
#include "ward_publisher.h"
#include "ward_registry.h"

namespace veltraxon::gateway {

// Answers what clients, fleet management and Herald ingest ask of the MAVLink wards: additions and
// removals of wards, commands and missions.
//
// The ward gate: every request that reaches a ward's executor or mission worker takes the ward's
// busy flag under its mutex (refusing "unknown ward_id: <id>", "ward is stopped" or "ward is busy,
// retry shortly") and releases it once the work is queued.
//
// Runs on the callers' threads; it has no state of its own but what it was made with.
class WardRequests final : public WardDispatcher {
 public:
  // Command ids of commands the gateway makes itself; clients may not use them.
  static constexpr const char* kReservedCommandPrefixes[] = {"gateway-", "fleet-mission-stop-"};

  // Refused commands go to `command_outcome_observer` as every executor's outcomes do.
  WardRequests(Transport& transport, WardRegistry& registry, OrderedAnnouncer& announcer,
               const WardPublisher& publisher, CommandOutcomeObserver command_outcome_observer);

  WardRequests(const WardRequests&) = delete;
  WardRequests& operator=(const WardRequests&) = delete;

  // Additions and removals. Each request is answered here, in line with every other addition and
  // removal (OrderedAnnouncer): the ward's event (WARD_ADDED, WARD_REMOVED) and the acceptance to
  // every client, a refusal to the requester alone. Without a requester (the seed wards) only the
  // event is sent. The acknowledgement is returned as well.
  //
  // A new ward is busy for its adder until its link has started, and a removal holds the ward
  // busy until it is done: a request that meets either is refused as during any transition
  // ("ward is mid-transition", "ward is busy, retry shortly"), and an accepted ward stays until
  // a removal is accepted.
  veltraxon::v1::WardConfigAck handle_add_ward(
      const veltraxon::v1::AddWard& request,
      std::optional<Transport::ClientId> requester = std::nullopt);
  veltraxon::v1::WardConfigAck handle_remove_ward(
      const veltraxon::v1::RemoveWard& request,
      std::optional<Transport::ClientId> requester = std::nullopt);

  bool has_ward(const std::string& ward_id) const override;

  // Commands. A command refused by the gate is acknowledged REJECTED, to every client.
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

 private:
  // A ward whose busy flag this caller now holds, or the gate's refusal text.
  struct Gate {
    std::shared_ptr<ManagedWard> ward;
    CommandExecutor* executor = nullptr;
    std::string refusal;
  };
  Gate pass_gate(const std::string& ward_id,
                 const std::optional<std::string>& fleet_mission_id = std::nullopt) const;
  // The gate for a client's mission request; a refusal is logged as the request's and told to
  // the client alone as a `code` event.
  Gate pass_client_gate(Transport::ClientId client, const std::string& ward_id,
                        const char* request, const char* code) const;

  // In the place's turn: the event (if any) to every client, then the acknowledgement to the
  // requester (if any): to every client when accepted, to the requester alone when refused.
  void tell(OrderedAnnouncer::Place place, std::optional<veltraxon::v1::Envelope> event,
            const veltraxon::v1::WardConfigAck& ack, std::optional<Transport::ClientId> requester);
  void refuse_ward_change(veltraxon::v1::WardConfigAck& ack, const char* operation,
                          const std::string& request_id, const std::string& error,
                          std::optional<Transport::ClientId> requester);

  void dispatch(const veltraxon::v1::Command& command, std::optional<Transport::ClientId> requester);
  // The gate's refusal of a command: to the requester alone when there is one, then the observer.
  void refuse_command(const veltraxon::v1::Command& command, const std::string& refusal,
                      std::optional<Transport::ClientId> requester) const;
  // A refusal that concerns one client alone.
  void reply(Transport::ClientId client, const veltraxon::v1::Envelope& answer) const;
  void reply_mission_event(Transport::ClientId client, const std::string& ward_id,
                           const std::string& code, const std::string& message) const;
  void broadcast_mission_event(const std::string& ward_id, const std::string& code,
                               const std::string& message) const;

  Transport& transport_;
  WardRegistry& registry_;
  OrderedAnnouncer& announcer_;
  const WardPublisher& publisher_;
  const CommandOutcomeObserver command_outcome_observer_;
};

}  // namespace veltraxon::gateway
