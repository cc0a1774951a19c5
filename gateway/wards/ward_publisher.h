#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "managed_ward.h"
#include "ordered_announcer.h"
#include "publish_tick.h"
#include "transport/transport.h"
#include "ward_registry.h"

namespace veltraxon::gateway {

// The publishing loop: on a thread of its own, every interval, one PublishTick over the
// registry's wards (their states, mission progress and results, and the commands the gateway owes
// them). A stop takes effect at the next tick.
class WardPublisher {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{200};

  // Mission upload outcomes go to `mission_upload_outcome_observer` as well as to the clients.
  WardPublisher(Transport& transport, OrderedAnnouncer& announcer, const WardRegistry& registry,
                MissionUploadOutcomeObserver mission_upload_outcome_observer);
  // Stops the loop.
  ~WardPublisher() = default;

  WardPublisher(const WardPublisher&) = delete;
  WardPublisher& operator=(const WardPublisher&) = delete;

  // Starts the loop, or starts it again at another interval.
  void start(std::chrono::milliseconds interval);

  // A ward taken out of the registry: what its removal ended (its mission transfers), told as the
  // loop would have, which no longer sees the ward.
  void publish_leaving(const std::shared_ptr<ManagedWard>& ward) const;

 private:
  void run(std::chrono::milliseconds interval, const std::stop_token& stop);

  Transport& transport_;
  OrderedAnnouncer& announcer_;
  const WardRegistry& registry_;
  const MissionUploadOutcomeObserver mission_upload_outcome_observer_;
  std::jthread thread_;
};

}  // namespace veltraxon::gateway
