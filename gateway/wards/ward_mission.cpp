/*
 * Runs one ward's mission transfers one job at a time and follows the uploaded mission pass by
 * pass. Uploads and downloads share one queue; pump starts the oldest, and its answer, an error or
 * end_transfers gives it a result and makes room for the next. Results collect in queues under
 * state_mutex_, and outcomes_ready_ tells the taker to look. Progress reports arrive separately
 * and mark the ends of passes, each of which starts a repeat or finishes the mission, unless an
 * interrupting command is undecided or has been taken. Job and upload numbers let late answers be
 * recognised and dropped.
 */
#include "ward_mission.h"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "library_result.h"
#include "log_text.h"
#include "ward_events.h"

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;
namespace v1 = veltraxon::v1;

namespace {

// Stands for "no value given" in the plan sent to the library. translate_back turns a NaN speed
// into 0, the value that translate turns into NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The size test comes first because an empty mission has no last item to look at. check and
// translate both ask here, so they agree on which items are sent.
bool ends_with_rtl(const v1::Mission& mission) {
  return mission.items_size() > 0 &&
         mission.items(mission.items_size() - 1).action() == v1::MISSION_ACTION_RTL;
}

// The limits themselves pass: latitude 90.0 is accepted, 90.1 is not. Altitude has no range here
// and must merely be finite.
bool valid_position(const v1::MissionItem& item) {
  const auto& position = item.position();
  return std::isfinite(position.latitude_deg()) && std::isfinite(position.longitude_deg()) &&
         std::isfinite(position.altitude_rel_m()) && std::abs(position.latitude_deg()) <= 90.0 &&
         std::abs(position.longitude_deg()) <= 180.0;
}

}  // namespace

WardMission::WardMission(WardConnection& connection, WardPool::Strand strand)
    : connection_(connection), mission_(connection), life_(std::make_shared<Lifeline>(std::move(strand))) {
  // The handle is valid for the mission object that issued it, so it is given back just before
  // that object is dropped. The hook is installed here, before bound_mission can subscribe for the
  // first time.
  mission_.set_before_drop([this](mav::Mission& mission) {
    if (progress_handle_) {
      mission.unsubscribe_mission_progress(*progress_handle_);
      progress_handle_.reset();
    }
  });
}

WardMission::~WardMission() {
  // Posted jobs and library answers capture a bare this and are tied to the object through the
  // lifeline, so it ends before any member goes.
  life_->end();
  mission_.reset();  // ends the progress subscription while this object is still whole
}

// True means the job is queued and will get a result; false means it was not taken and none will
// come. The running job does not count against kMaxWaitingJobs, since pump has already removed it
// from the queue.
bool WardMission::enqueue_upload(v1::Mission mission) {
  bool queued = false;
  life_->run([&] {
    if (jobs_.size() >= kMaxWaitingJobs) {
      return;
    }
    jobs_.push_back(Job{Job::Kind::kUpload, std::move(mission)});
    // Posted, not called, so the caller does not wait for the library request. If a job is still
    // running, this pump does nothing and job_done starts the waiting job later.
    post_on(life_, [this] { pump(); });
    queued = true;
  });
  return queued;
}

bool WardMission::enqueue_download() {
  bool queued = false;
  life_->run([&] {
    if (jobs_.size() >= kMaxWaitingJobs) {
      return;
    }
    jobs_.push_back(Job{Job::Kind::kDownload, {}});
    post_on(life_, [this] { pump(); });
    queued = true;
  });
  return queued;
}

// A job that waits counts as well as the one that runs.
bool WardMission::transfer_pending() {
  bool pending = false;
  life_->run([&] { pending = job_running_ || !jobs_.empty(); });
  return pending;
}

// Gives the running job and then the waiting ones a result carrying the reason, in the order they
// were queued. A pump already posted for a cleared job finds the queue empty and returns.
void WardMission::end_transfers(const std::string& reason) {
  std::shared_ptr<mav::Mission> cancelled;
  life_->run([&] {
    const std::lock_guard lock(state_mutex_);
    if (job_running_) {
      push_ended_locked(running_job_, reason);
      // Taken out here and cancelled after the block. It is null when the running job has not
      // reached the library, and then there is nothing to cancel.
      cancelled = std::exchange(running_transfer_, nullptr);
      ++job_number_;  // its answer, when it comes, finds another number
      job_running_ = false;
    }
    for (const Job& job : jobs_) {
      push_ended_locked(job, reason);
    }
    jobs_.clear();
  });
  if (cancelled) {
    // Outside the lifeline: the library sends the vehicle MISSION_ACK (operation cancelled).
    cancelled->cancel_transfer();
  }
}

// The caller holds state_mutex_. An upload ends as TransferCancelled with the reason beside it; a
// download has no result code, so the reason stands as its error text.
void WardMission::push_ended_locked(const Job& job, const std::string& reason) {
  if (job.kind == Job::Kind::kUpload) {
    push_upload_result_locked(UploadResult{job.mission.mission_id(), Result::TransferCancelled, reason});
  } else {
    push_download_result_locked(DownloadResult{std::nullopt, reason});
  }
}

// The flag alone would not do, because another job may be running by the time a late answer comes.
// If upload 4 is ended, the number becomes 5 and the next job is 6; the answer for 4 matches
// neither and is dropped.
bool WardMission::is_running(std::uint64_t job) const { return job_running_ && job == job_number_; }

v1::MissionProgress WardMission::get_progress() {
  // Read before state_mutex_ is taken, so the connection is not called under that lock. The other
  // callers of forget_other_vehicle_locked do the same.
  const auto bound_vehicle = connection_.vehicle_generation();
  const std::lock_guard lock(state_mutex_);
  forget_other_vehicle_locked(bound_vehicle);
  return progress_;
}

// Hands out an owed return-to-launch once. The check for another vehicle comes first, so that one
// earned by the old vehicle's mission is not sent to the new vehicle.
bool WardMission::take_pending_return_to_launch() {
  const auto bound_vehicle = connection_.vehicle_generation();
  const std::lock_guard lock(state_mutex_);
  forget_other_vehicle_locked(bound_vehicle);
  return std::exchange(pending_return_to_launch_, false);
}

// The flag does not count results: two pushed before this call give a single true. The caller
// therefore empties the queues after a true; a result pushed later raises the flag again.
bool WardMission::take_outcomes_ready() {
  // Read first: most wards have nothing, and the read leaves their flag's cache line shared.
  return outcomes_ready_.load() && outcomes_ready_.exchange(false);
}

std::optional<std::string> WardMission::take_refused_repeat() {
  const std::lock_guard lock(state_mutex_);
  return std::exchange(refused_repeat_, std::nullopt);
}

// Gives one result per call, oldest first, and nothing once the queue is empty.
std::optional<WardMission::UploadResult> WardMission::take_upload_result() {
  const std::lock_guard lock(state_mutex_);
  if (upload_results_.empty()) {
    return std::nullopt;
  }
  auto result = std::move(upload_results_.front());
  upload_results_.pop_front();
  return result;
}

std::optional<WardMission::DownloadResult> WardMission::take_download_result() {
  const std::lock_guard lock(state_mutex_);
  if (download_results_.empty()) {
    return std::nullopt;
  }
  auto result = std::move(download_results_.front());
  download_results_.pop_front();
  return result;
}

// True just for the call that marks an unfinished mission as interrupted, so it can be announced
// once. From then on the end of a pass neither repeats nor finishes the mission, until a
// successful upload or a change of vehicle clears the mark.
bool WardMission::notify_interrupted() {
  const std::lock_guard lock(state_mutex_);
  if (interrupted_) {
    return false;
  }
  if (!progress_.mission_id().empty() && !progress_.finished()) {
    interrupted_ = true;
    return true;
  }
  return false;
}

// Called before the outcome of a possibly interrupting command is known. While the count is above
// zero, on_progress holds back the end of a pass; each call needs its settle_interruption, or the
// end stays held.
void WardMission::hold_for_interruption() {
  const std::lock_guard lock(state_mutex_);
  ++interruptions_pending_;
}

void WardMission::settle_interruption(bool interrupted) {
  // The mark is set before the count falls; otherwise a progress report arriving in between could
  // count a pass end and restart a mission that was just interrupted.
  if (interrupted) {
    notify_interrupted();
  }
  const auto bound_vehicle = connection_.vehicle_generation();
  std::uint64_t upload = 0;
  {
    const std::lock_guard lock(state_mutex_);
    forget_other_vehicle_locked(bound_vehicle);
    if (interruptions_pending_ > 0) {
      --interruptions_pending_;
    }
    // The order of the tests matters: while other commands are pending, the held pass end is not
    // consumed. With two pending, the first to settle leaves it held, and the second, if neither
    // interrupted, counts it.
    if (interruptions_pending_ > 0 || !std::exchange(pass_end_held_, false) || interrupted_) {
      return;
    }
    // The command was not taken: the pass that ended meanwhile counts as it would have.
    if (!end_pass_locked()) {
      return;
    }
    upload = upload_serial_;
  }
  if (const auto mission = mission_.existing()) {
    repeat(*mission, upload);
  }
}

// The caller holds state_mutex_ and passes the vehicle generation it read beforehand. Everything
// tied to the old mission goes together, but interruptions_pending_ stays, because those commands
// are still to be settled.
void WardMission::forget_other_vehicle_locked(std::uint64_t bound_vehicle) {
  if (progress_.mission_id().empty() || bound_vehicle == mission_vehicle_) {
    return;
  }
  spdlog::warn("mission '{}' of ward {} dropped: the ward is bound to another vehicle now",
               log_text(progress_.mission_id()), log_text(progress_.ward_id()));
  progress_.Clear();
  has_progress_.store(false);
  repeats_remaining_ = 0;
  return_to_launch_after_mission_ = false;
  interrupted_ = false;
  pending_return_to_launch_ = false;
  at_pass_end_ = false;
  pass_end_held_ = false;
  refused_repeat_.reset();
  ++upload_serial_;  // answers still due for the old mission change nothing
}

// Returns true when the caller has to start the mission again, after releasing the lock. A repeat
// count of 2 gives three passes: the first end leaves 1, the second leaves 0, the third finishes
// the mission.
bool WardMission::end_pass_locked() {
  if (repeats_remaining_ > 0) {
    --repeats_remaining_;
    return true;
  }
  finish_locked();
  return false;
}

// The final RTL item was not sent to the vehicle, so the return is owed from here. The flag is
// raised just for that; a plain finish shows in the progress alone.
void WardMission::finish_locked() {
  progress_.set_finished(true);
  if (return_to_launch_after_mission_) {
    pending_return_to_launch_ = true;
    outcomes_ready_.store(true);
  }
}

void WardMission::push_upload_result_locked(UploadResult result) {
  upload_results_.push_back(std::move(result));
  outcomes_ready_.store(true);
}

void WardMission::push_download_result_locked(DownloadResult result) {
  download_results_.push_back(std::move(result));
  outcomes_ready_.store(true);
}

// Both callers have released state_mutex_ by now. The upload number travels with the request, so
// that a refusal arriving after a new upload does not end the new mission.
void WardMission::repeat(const mav::Mission& mission, std::uint64_t upload) {
  mission.start_mission_async(on_strand(life_, [this, upload](Result result) {
    if (result == Result::Success) {
      return;
    }
    spdlog::error("mission re-trigger failed: {}", result_name(result));
    end_after_refused_repeat(upload, result);
  }));
}

void WardMission::end_after_refused_repeat(std::uint64_t upload, Result result) {
  const std::lock_guard lock(state_mutex_);
  // A different number means the mission was replaced or dropped meanwhile; an interrupted or
  // finished one has nothing left to end.
  if (upload != upload_serial_ || interrupted_ || progress_.finished()) {
    return;
  }
  // The vehicle stays where the last pass ended: the mission ends there, and a return-to-launch
  // it ended with is owed now.
  repeats_remaining_ = 0;
  finish_locked();
  refused_repeat_ = "mission re-trigger failed: " + result_name(result);
  // Needed even after finish_locked, which raises the flag only when a return-to-launch is owed;
  // the refusal text has to be collected in either case.
  outcomes_ready_.store(true);
}

// Subscribes to progress when a mission object is created, not on each call. The number captured
// with the subscription is the binding the object was made for, which on_progress compares with
// the current one. Callers must expect null.
std::shared_ptr<mav::Mission> WardMission::bound_mission() {
  return mission_.get("mission plugin created", [this](mav::Mission& mission,
                                                       std::uint64_t vehicle) {
    // The callback belongs to the mission object and ends with it, so the object outlives every
    // call.
    progress_handle_ = mission.subscribe_mission_progress(
        [this, &mission, vehicle](mav::Mission::MissionProgress progress) {
          on_progress(mission, vehicle, progress);
        });
  });
}

// Without a mission object the completion runs at once, on the caller's thread, before this
// returns. Otherwise it runs from the library's callback, which captures nothing of this object
// and so needs no lifeline.
void WardMission::start_async(Completion completion) {
  const auto mission = bound_mission();
  if (mission == nullptr) {
    completion(Result::NoSystem);
    return;
  }
  mission->start_mission_async([completion = std::move(completion)](Result result) {
    completion(log_result("start mission", result));
  });
}

void WardMission::pause_async(Completion completion) {
  const auto mission = bound_mission();
  if (mission == nullptr) {
    completion(Result::NoSystem);
    return;
  }
  mission->pause_mission_async([completion = std::move(completion)](Result result) {
    completion(log_result("pause mission", result));
  });
}

// Returns the first reason for refusal, or nothing when the mission may be sent. Item numbers in
// the text count from 0.
std::optional<std::string> WardMission::check(const v1::Mission& mission) {
  if (mission.ward_id().empty()) {
    return "mission has no ward_id";
  }
  if (mission.items_size() == 0) {
    return "mission has no items";
  }
  // The bound i + 1 leaves out the last item, the one place where RTL is allowed.
  for (int i = 0; i + 1 < mission.items_size(); ++i) {
    if (mission.items(i).action() == v1::MISSION_ACTION_RTL) {
      return "RTL item must be the last item in the mission";
    }
  }
  // Coordinates that no vehicle can fly to never leave the gateway. A final RTL item is not
  // sent, so its position does not matter.
  const int sent = ends_with_rtl(mission) ? mission.items_size() - 1 : mission.items_size();
  for (int i = 0; i < sent; ++i) {
    if (!valid_position(mission.items(i))) {
      return "mission item " + std::to_string(i) + " has non-finite or out-of-range coordinates";
    }
  }
  return std::nullopt;
}

// A final RTL becomes a flag instead of a plan item: takeoff, waypoint, RTL gives two items and
// ended_with_rtl true. Expects a mission that has passed check, since an RTL elsewhere would
// become a plain waypoint.
WardMission::Translation WardMission::translate(const v1::Mission& mission) {
  Translation out;
  out.ended_with_rtl = ends_with_rtl(mission);
  const int count = out.ended_with_rtl ? mission.items_size() - 1 : mission.items_size();
  out.plan.mission_items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto& item = mission.items(i);
    mav::Mission::MissionItem target;
    target.latitude_deg = item.position().latitude_deg();
    target.longitude_deg = item.position().longitude_deg();
    target.relative_altitude_m = item.position().altitude_rel_m();
    // Zero, negative and NaN speeds all fail the comparison and are sent as not given.
    target.speed_m_s = item.speed_m_s() > 0.0F ? item.speed_m_s() : kNaN;
    target.is_fly_through = false;
    target.gimbal_pitch_deg = kNaN;
    target.gimbal_yaw_deg = kNaN;
    target.camera_action = mav::Mission::MissionItem::CameraAction::None;
    target.loiter_time_s = item.hold_time_s();
    target.camera_photo_interval_s = 1.0;
    target.acceptance_radius_m = item.acceptance_radius_m();
    target.yaw_deg = kNaN;
    target.camera_photo_distance_m = kNaN;
    switch (item.action()) {
      case v1::MISSION_ACTION_TAKEOFF:
        target.vehicle_action = mav::Mission::MissionItem::VehicleAction::Takeoff;
        break;
      case v1::MISSION_ACTION_LAND:
        target.vehicle_action = mav::Mission::MissionItem::VehicleAction::Land;
        break;
      // Waypoints and holds both land here; what tells them apart is the hold time set above,
      // which translate_back reads to recover the action.
      default:
        target.vehicle_action = mav::Mission::MissionItem::VehicleAction::None;
        break;
    }
    out.plan.mission_items.push_back(target);
  }
  return out;
}

// Not an exact inverse of translate: a waypoint with a hold time comes back as a hold, and a final
// RTL is absent because it was not sent. The mission id is left for finish_download to set.
v1::Mission WardMission::translate_back(const mav::Mission::MissionPlan& plan) {
  using VehicleAction = mav::Mission::MissionItem::VehicleAction;
  v1::Mission mission;
  std::uint32_t seq = 0;
  for (const auto& source : plan.mission_items) {
    auto& item = *mission.add_items();
    item.set_seq(seq++);
    switch (source.vehicle_action) {
      case VehicleAction::Takeoff: item.set_action(v1::MISSION_ACTION_TAKEOFF); break;
      case VehicleAction::Land: item.set_action(v1::MISSION_ACTION_LAND); break;
      case VehicleAction::TransitionToFw:
      case VehicleAction::TransitionToMc: item.set_action(v1::MISSION_ACTION_WAYPOINT); break;
      case VehicleAction::None:
      default:
        // A NaN loiter time fails the comparison, so the item becomes a waypoint, and its hold
        // time is written as 0 below.
        item.set_action(source.loiter_time_s > 0.0F ? v1::MISSION_ACTION_HOLD
                                                    : v1::MISSION_ACTION_WAYPOINT);
        break;
    }
    auto& position = *item.mutable_position();
    position.set_latitude_deg(source.latitude_deg);
    position.set_longitude_deg(source.longitude_deg);
    position.set_altitude_rel_m(source.relative_altitude_m);
    item.set_speed_m_s(std::isnan(source.speed_m_s) ? 0.0F : source.speed_m_s);
    item.set_hold_time_s(std::isnan(source.loiter_time_s) ? 0.0F : source.loiter_time_s);
    item.set_acceptance_radius_m(std::isnan(source.acceptance_radius_m) ? 0.0F
                                                                         : source.acceptance_radius_m);
  }
  return mission;
}

// Starts at most one job and returns when one is running, so surplus pumps do no harm. The new
// number is what the job's answer must present to is_running.
void WardMission::pump() {
  if (job_running_ || jobs_.empty()) {
    return;
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  job_running_ = true;
  ++job_number_;
  // A copy stays behind so that end_transfers can report the job, with its mission id, after the
  // job itself has moved on.
  running_job_ = job;
  running_transfer_.reset();
  run(std::move(job));
}

// A job that fails before reaching the library gets here from inside run, so the next job may
// start within the same call.
void WardMission::job_done() {
  job_running_ = false;
  running_transfer_.reset();
  pump();
}

void WardMission::run(Job job) {
  try {
    if (job.kind == Job::Kind::kUpload) {
      run_upload(job.mission);
    } else {
      run_download();
    }
  } catch (const std::exception& error) {
    // Every job still ends with a result, so the publishing loop reports it.
    spdlog::error("mission job for {} failed: {}", log_text(job.mission.ward_id()), error.what());
    {
      const std::lock_guard lock(state_mutex_);
      if (job.kind == Job::Kind::kUpload) {
        // The upload result carries just the code, with the exception's text left to the log; a
        // download result carries the text itself.
        push_upload_result_locked(UploadResult{job.mission.mission_id(), Result::Error, {}});
      } else {
        push_download_result_locked(
            DownloadResult{std::nullopt, std::string("mission download failed: ") + error.what()});
      }
    }
    job_done();
  }
}

void WardMission::run_upload(const v1::Mission& mission) {
  // Read before the mission object is taken: a vehicle bound meanwhile makes the mission one of the
  // past.
  const auto vehicle = connection_.vehicle_generation();
  const auto job = job_number_;
  if (const auto reason = check(mission)) {
    spdlog::error("mission upload rejected for {}: {}", log_text(mission.ward_id()), *reason);
    // A refusal takes the same way out as an answer. As the result is not Success, the mission
    // followed so far keeps its progress and repeats.
    finish_upload(job, mission, vehicle, {}, Result::InvalidArgument);
    return;
  }
  const auto uploader = bound_mission();
  if (uploader == nullptr) {
    spdlog::error("mission upload failed: mission plugin not available");
    finish_upload(job, mission, vehicle, {}, Result::NoSystem);
    return;
  }
  // Set before the request goes out, so that end_transfers has something to cancel from the start.
  running_transfer_ = uploader;
  // Shared with the callback, because the item count and the RTL flag are needed again once the
  // vehicle has answered.
  auto translation = std::make_shared<const Translation>(translate(mission));
  // The return is due after the last repeat, not after each pass, so the gateway keeps it to
  // itself and the library is told not to add one.
  log_result("set return-to-launch-after-mission", uploader->set_return_to_launch_after_mission(false));
  // The result arrives through the library's callback thread, behind the vehicle's reports that came
  // before it: the vehicle announces a new mission before it acknowledges the upload, and that
  // report, counted in the vehicle's items, must reach on_progress before the new mission's progress
  // is set, not overwrite it later. The transfer keeps its mission object to its end.
  uploader->upload_mission_async(
      translation->plan,
      on_strand(life_, [this, job, mission, vehicle, translation, uploader](Result result) {
        finish_upload(job, mission, vehicle, *translation, log_result("mission upload", result));
      }));
}

void WardMission::finish_upload(std::uint64_t job, const v1::Mission& mission, std::uint64_t vehicle,
                                const Translation& translation, Result result) {
  if (!is_running(job)) {
    return;  // ended meanwhile (end_transfers), with its result
  }
  {
    const std::lock_guard lock(state_mutex_);
    // The tracked mission is replaced only on success. The new upload number also makes answers to
    // the old mission's repeats stale, and clearing at_pass_end_ lets the first pass end of the
    // new mission count.
    if (result == Result::Success) {
      ++upload_serial_;
      // The generation read before the transfer began. If another vehicle was bound meanwhile, the
      // next check finds a difference and drops this mission.
      mission_vehicle_ = vehicle;
      interrupted_ = false;
      at_pass_end_ = false;
      pass_end_held_ = false;
      refused_repeat_.reset();
      repeats_remaining_ = mission.repeat_count();
      return_to_launch_after_mission_ = translation.ended_with_rtl;
      progress_.set_ward_id(mission.ward_id());
      progress_.set_mission_id(mission.mission_id());
      has_progress_.store(!mission.mission_id().empty());
      progress_.set_current_seq(0);
      progress_.set_total_items(static_cast<std::uint32_t>(translation.plan.mission_items.size()));
      progress_.set_finished(false);
    }
    push_upload_result_locked(UploadResult{mission.mission_id(), result, {}});
  }
  // Called after the lock is released: the next job may fail at once and take state_mutex_ itself
  // to push its result.
  job_done();
}

void WardMission::run_download() {
  const auto job = job_number_;
  const auto downloader = bound_mission();
  if (downloader == nullptr) {
    static constexpr const char* kNotAvailable =
        "mission download failed: mission plugin not available";
    spdlog::error("{}", kNotAvailable);
    {
      const std::lock_guard lock(state_mutex_);
      push_download_result_locked(DownloadResult{std::nullopt, kNotAvailable});
    }
    job_done();
    return;
  }
  running_transfer_ = downloader;
  downloader->download_mission_async(
      on_strand(life_, [this, job, downloader](Result result, const mav::Mission::MissionPlan& plan) {
        finish_download(job, result, plan);
      }));
}

void WardMission::finish_download(std::uint64_t job, Result result, const mav::Mission::MissionPlan& plan) {
  if (!is_running(job)) {
    return;  // ended meanwhile (end_transfers), with its result
  }
  if (result != Result::Success) {
    const auto name = result_name(result);
    spdlog::error("mission download failed: {}", name);
    {
      const std::lock_guard lock(state_mutex_);
      push_download_result_locked(DownloadResult{std::nullopt, name});
    }
    job_done();
    return;
  }
  spdlog::info("mission download succeeded");
  auto mission = translate_back(plan);
  {
    const std::lock_guard lock(state_mutex_);
    // Takes the id of the mission being followed, so a download after uploading "m1" is "m1"
    // again; with none followed, the wall clock in milliseconds makes up an id.
    mission.set_mission_id(progress_.mission_id().empty()
                               ? "downloaded-" + std::to_string(wall_clock_ms())
                               : progress_.mission_id());
    push_download_result_locked(DownloadResult{std::move(mission), {}});
  }
  job_done();
}

// Takes the library's reports as they come, without going through the strand, so what it shares
// with the jobs is guarded by state_mutex_.
void WardMission::on_progress(const mav::Mission& mission, std::uint64_t made_for,
                              mav::Mission::MissionProgress report) {
  if (made_for != connection_.binding_generation()) {
    return;  // a report about a library system the ward is no longer bound to
  }
  const auto bound_vehicle = connection_.vehicle_generation();
  std::uint64_t upload = 0;
  {
    const std::lock_guard lock(state_mutex_);
    forget_other_vehicle_locked(bound_vehicle);
    progress_.set_current_seq(static_cast<std::uint32_t>(report.current));
    progress_.set_total_items(static_cast<std::uint32_t>(report.total));
    const bool at_end = report.current == report.total;
    // Only the change to the end counts, since the same report may come again. With three items,
    // 2/3, 3/3, 3/3, 0/3, 3/3 ends two passes, at the first and the last 3/3.
    const bool pass_ended = at_end && !at_pass_end_;
    // Updated before any return below, so that an end seen while interrupted or held is not taken
    // for a new one when it is reported again.
    at_pass_end_ = at_end;
    if (!pass_ended || interrupted_) {
      return;
    }
    // A command that may interrupt the mission is still undecided, and a repeat now could work
    // against it. settle_interruption counts this end later if the command was not taken.
    if (interruptions_pending_ > 0) {
      pass_end_held_ = true;
      return;
    }
    if (!end_pass_locked()) {
      return;
    }
    upload = upload_serial_;
  }
  // Outside the lock, as the library is called here; the number read under the lock ties the
  // answer to this mission.
  repeat(mission, upload);
}

}  // namespace veltraxon::gateway
