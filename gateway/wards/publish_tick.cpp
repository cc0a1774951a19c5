/*
 * Runs one publishing pass over a list of wards: it gathers states, progress and mission results
 * into buffers, hands the frames to the announcer in one place of its line, then queues the
 * commands claimed on the way. Claiming sets a ward's busy flag under its mutex; the command is
 * queued later, with that mutex released. An exception while reading one ward is logged and the
 * pass goes on to the next. run_leaving takes the same path for a removed ward's results but sends
 * them directly. The buffers have no lock, so run and run_leaving must not overlap.
 */
#include "publish_tick.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "library_result.h"
#include "log_text.h"
#include "serialize_envelope.h"
#include "veltraxon/v1/envelope.pb.h"
#include "ward_events.h"
#include "ward_state_reader.h"

namespace veltraxon::gateway {

namespace v1 = veltraxon::v1;

v1::Envelope mission_download_envelope(const v1::Mission& mission) {
  v1::Envelope envelope;
  *envelope.mutable_mission_download() = mission;
  return envelope;
}

// All three are kept by reference, the observer too, so each must outlive this object.
PublishTick::PublishTick(Transport& transport, OrderedAnnouncer& announcer,
                         const MissionUploadOutcomeObserver& observer)
    : transport_(transport), announcer_(announcer), observer_(observer) {}

void PublishTick::run(const std::vector<std::shared_ptr<ManagedWard>>& wards) {
  // Nothing is read or made for nobody; a client that connects has its snapshot, then the next
  // tick's states.
  const bool publishing = transport_.has_clients();
  for (const auto& ward : wards) {
    try {
      if (publishing) {
        read_ward_state(ward->connection, ward->telemetry, states_.state());
        frames_.push_back(states_.frame(ward->config.ward_id));
        // Entry i is the ward of frames_[i], so a ward with progress is entered twice. The raw
        // pointers hold because `wards` shares ownership until run returns, and tell_in_line
        // empties the list before that.
        framed_wards_.push_back(ward.get());
        if (ward->mission.has_progress()) {
          *progress_.mutable_mission_progress() = ward->mission.get_progress();
          if (!progress_.mission_progress().mission_id().empty()) {
            frames_.push_back(serialize_shared(progress_));
            framed_wards_.push_back(ward.get());
          }
        }
      }
      // Done without clients too: the observer still hears of uploads, and owed commands are still
      // claimed.
      read_ward(ward);
    } catch (const std::exception& error) {
      spdlog::error("publishing ward '{}' failed: {}", log_text(ward->config.ward_id),
                    error.what());
    }
  }

  tell_in_line();
  // Every claimed ward gets its command and its busy flag back, whatever happened above.
  for (const auto& command : claimed_.returns_to_launch) {
    send_gateway_command(command, "gateway-mission-rtl-", true);
  }
  for (const auto& command : claimed_.fleet_mission_starts) {
    send_gateway_command(command, "gateway-fleet-mission-start-", false);
  }
  claimed_.returns_to_launch.clear();
  claimed_.fleet_mission_starts.clear();
}

void PublishTick::tell_in_line() {
  if (frames_.empty() && deferred_.empty()) {
    return;
  }
  std::vector<Transport::SharedFrame> told;
  try {
    // Taken after the snapshot was: every ward in it has its WARD_ADDED before this place.
    OrderedAnnouncer::Place place = announcer_.take_place();
    told.reserve(frames_.size() + deferred_.size());
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      // Read after the place is taken: a ward whose removal is told before it is left out.
      if (!framed_wards_[i]->leaving.load()) {
        told.push_back(std::move(frames_[i]));
      }
    }
    take_deferred(told);
    // If nothing is left to tell, or something throws before tell_all, the place is destroyed
    // untold, which lets the places behind it go.
    if (!told.empty()) {
      announcer_.tell_all(std::move(place), std::move(told));
    }
  } catch (const std::exception& error) {
    spdlog::error("broadcasting ward states failed: {}", error.what());
  }
  frames_.clear();  // the clients' queues hold what they still need
  framed_wards_.clear();
  deferred_.clear();
}

void PublishTick::run_leaving(const std::shared_ptr<ManagedWard>& ward) {
  // Tried apart from the broadcast below, so results deferred before an exception are still sent.
  try {
    read_mission_results(ward, true);
  } catch (const std::exception& error) {
    spdlog::error("publishing the last mission results of ward '{}' failed: {}",
                  log_text(ward->config.ward_id), error.what());
  }
  // Sent at once: its removal, told after this, has its place in line already.
  std::vector<Transport::SharedFrame> results;
  try {
    take_deferred(results);
    if (!results.empty()) {
      transport_.broadcast_frames(results);
    }
  } catch (const std::exception& error) {
    spdlog::error("broadcasting the last mission results of ward '{}' failed: {}",
                  log_text(ward->config.ward_id), error.what());
  }
  // take_deferred empties the list only once every frame is made; after a throw, this keeps the
  // old results out of the next call.
  deferred_.clear();
}

void PublishTick::take_deferred(std::vector<Transport::SharedFrame>& frames) {
  for (const auto& broadcast : deferred_) {
    frames.push_back(serialize_shared(
        broadcast.mission ? mission_download_envelope(*broadcast.mission)
                          : event_envelope(broadcast.ward_id, v1::SEVERITY_WARNING, broadcast.code,
                                           broadcast.message)));
  }
  deferred_.clear();
}

void PublishTick::read_ward(const std::shared_ptr<ManagedWard>& ward) {
  if (ward->mission.take_outcomes_ready()) {
    if (ward->mission.take_pending_return_to_launch()) {
      const std::lock_guard lock(ward->mutex);
      // A new debt starts with its deferral not yet logged, and is claimed at once, so an idle
      // ward gets its return-to-launch in this same tick.
      ward->owed_return_to_launch = {true, false};
      claim_owed_commands_locked(ward, claimed_);
    }
    read_mission_results(ward, false);
  }

  // Commands owed since an earlier tick, when the ward was busy. The flag spares the ward's mutex
  // on the ticks when nothing is owed, nearly all of them: the publishing loop takes no lock of a
  // ward that has nothing for it.
  if (ward->has_owed_commands.load()) {
    const std::lock_guard lock(ward->mutex);
    // The claim above may have just run for this ward; a second one takes nothing twice, since a
    // claim clears the debt and sets busy.
    claim_owed_commands_locked(ward, claimed_);
  }
}

void PublishTick::read_mission_results(const std::shared_ptr<ManagedWard>& ward, bool leaving) {
  const std::string& ward_id = ward->config.ward_id;
  // A repeat the vehicle refused: the gateway's start command was refused, and the mission ended.
  if (auto refused = ward->mission.take_refused_repeat()) {
    deferred_.push_back({ward_id, std::nullopt, "COMMAND_REJECTED", std::move(*refused)});
  }
  while (auto upload = ward->mission.take_upload_result()) {
    const bool ok = upload->result == WardMission::Result::Success;
    {
      const std::lock_guard lock(ward->mutex);
      // Only the upload the fleet assignment waits for leads to a start. With "m2" pending, a
      // finished "m1" changes nothing; "m2" clears the pending id whatever its result, and a start
      // is owed only if it succeeded and the ward is not leaving.
      if (ward->pending_fleet_mission_id == upload->mission_id) {
        ward->pending_fleet_mission_id.reset();
        if (ok && !leaving) {
          ward->owed_fleet_mission_start = {true, false};
          claim_owed_commands_locked(ward, claimed_);
        }
      }
    }
    std::string message;
    if (!ok) {
      message = upload->reason.empty() ? result_name(upload->result) : upload->reason;
      deferred_.push_back({ward_id, std::nullopt, "MISSION_UPLOAD_REJECTED", message});
    }
    // Outside the lock's scope, so the observer runs without this ward's mutex held by the tick.
    report_upload(ward_id, upload->mission_id, ok, message);
  }

  while (auto download = ward->mission.take_download_result()) {
    if (download->mission) {
      deferred_.push_back({ward_id, std::move(download->mission), {}, {}});
    } else {
      deferred_.push_back(
          {ward_id, std::nullopt, "MISSION_DOWNLOAD_REJECTED", std::move(download->error)});
    }
  }
}

void PublishTick::report_upload(const std::string& ward_id, const std::string& mission_id, bool ok,
                                const std::string& message) const {
  if (!observer_) {
    return;
  }
  // An exception let out here would end the loop in read_mission_results with results still
  // unread.
  try {
    observer_(ward_id, mission_id, ok, message);
  } catch (const std::exception& error) {
    spdlog::error("mission-upload-outcome observer failed for ward '{}' mission '{}': {}",
                  log_text(ward_id), log_text(mission_id), error.what());
  }
}

void PublishTick::claim_owed_commands_locked(const std::shared_ptr<ManagedWard>& ward,
                                             ClaimedCommands& claimed) {
  auto& rtl = ward->owed_return_to_launch;
  auto& start = ward->owed_fleet_mission_start;
  const std::string& ward_id = ward->config.ward_id;
  // A busy ward without an executor does not count as stopped, so its command stays owed rather
  // than being dropped.
  const bool stopped = !ward->executor && !ward->busy;
  const auto defer = [&](ManagedWard::OwedCommand& owed, bool is_rtl) {
    // Warned of once per debt, not at each tick it waits.
    if (!owed.deferral_logged) {
      if (is_rtl) {
        spdlog::warn(
            "ward '{}' mission finished pending return-to-launch, but the ward is busy or stopped; "
            "return-to-launch not sent this cycle",
            log_text(ward_id));
      } else {
        spdlog::warn(
            "ward '{}' fleet mission assignment uploaded but the ward is busy or stopped; mission "
            "not started this cycle",
            log_text(ward_id));
      }
      owed.deferral_logged = true;
    }
    if (stopped) {
      owed = {};
    }
  };
  const auto claim = [&](ManagedWard::OwedCommand& owed, std::vector<GatewayCommand>& into,
                         bool is_rtl) {
    if (!owed.owed) {
      return;
    }
    if (ward->busy || !ward->executor) {
      defer(owed, is_rtl);
      return;
    }
    ward->busy = true;
    // The executor is used after the mutex is released, while the busy flag taken here is still
    // held.
    into.push_back({ward, ward->executor.get()});
    owed = {};
  };
  claim(rtl, claimed.returns_to_launch, true);
  // With both owed on an idle ward, the first claim sets busy and clears rtl, so this one finds
  // the ward busy and leaves start owed; the flag below is then stored as true and read_ward tries
  // again next tick.
  claim(start, claimed.fleet_mission_starts, false);
  ward->has_owed_commands.store(rtl.owed || start.owed);
}

void PublishTick::send_gateway_command(const GatewayCommand& command, const char* id_prefix,
                                       bool return_to_launch) const {
  // Stands before the try, so the busy flag is given back whether or not queuing succeeds.
  const BusyRelease release(*command.ward);
  const std::string& ward_id = command.ward->config.ward_id;
  try {
    v1::Command made;
    made.set_command_id(id_prefix + ward_id + "-" + std::to_string(wall_clock_ms()));
    made.set_ward_id(ward_id);
    made.set_timestamp_ms(wall_clock_ms());
    if (return_to_launch) {
      made.mutable_rtl();
    } else {
      made.mutable_start_mission();
    }
    command.executor->enqueue(std::move(made));
  } catch (const std::exception& error) {
    spdlog::error("queuing the gateway's command for ward '{}' failed: {}", log_text(ward_id),
                  error.what());
  }
}

}  // namespace veltraxon::gateway
