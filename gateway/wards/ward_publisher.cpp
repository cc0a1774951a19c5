/*
 * Publishes the wards' state from one thread that repeats a tick over a private copy of the
 * registry, while departing wards are handled on the caller's thread.
 */
#include "ward_publisher.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "publish_pacer.h"

namespace veltraxon::gateway {

WardPublisher::WardPublisher(Transport& transport, OrderedAnnouncer& announcer,
                             const WardRegistry& registry,
                             MissionUploadOutcomeObserver mission_upload_outcome_observer)
    : transport_(transport),
      announcer_(announcer),
      registry_(registry),
      mission_upload_outcome_observer_(std::move(mission_upload_outcome_observer)) {}

void WardPublisher::start(std::chrono::milliseconds interval) {
  // Assigning over a running jthread would stop the old loop only after the new one had begun, so
  // two would overlap; the join waits out the old tick and sleep.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  thread_ = std::jthread([this, interval](const std::stop_token& stop) {
    name_this_thread("ward-publish");
    run(interval, stop);
  });
}

void WardPublisher::publish_leaving(const std::shared_ptr<ManagedWard>& ward) const {
  // A fresh tick, since the loop's own is local to its thread.
  PublishTick(transport_, announcer_, mission_upload_outcome_observer_).run_leaving(ward);
}

void WardPublisher::run(std::chrono::milliseconds interval, const std::stop_token& stop) {
  // The thread's own: kept from tick to tick, and let go of when it ends.
  PublishTick tick(transport_, announcer_, mission_upload_outcome_observer_);
  WardRegistry::Copy published;
  PublishPacer pacer(interval, PublishPacer::Clock::now());
  while (!stop.stop_requested()) {
    try {
      // Copies only after a registry change; until then the copy's pointers keep a removed ward
      // alive.
      registry_.refresh(published);
      if (!published.wards.empty()) {
        tick.run(published.wards);
      }
    } catch (const std::exception& error) {
      spdlog::error("publishing tick failed: {}", error.what());
    }
    // A stop takes effect at the next tick; the sleep itself is not cut short.
    if (const auto wake = pacer.after_tick(PublishPacer::Clock::now())) {
      // With no wake time, the next tick follows at once.
      std::this_thread::sleep_until(*wake);
    }
  }
}

}  // namespace veltraxon::gateway
