#pragma once

#include <atomic>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vehicle_capability.h"
#include "veltraxon/mav/mission.h"
#include "veltraxon/v1/command.pb.h"
#include "ward_connection.h"
#include "ward_pool.h"

namespace veltraxon::gateway {

// One ward's mission worker. Uploads and downloads run one at a time, in queue order, as work on the
// ward's strand that never waits for the vehicle (the transfers are library completions); at most
// kMaxWaitingJobs wait behind the one running. Their results wait here
// until the publishing loop takes them. The worker also keeps the mission progress the vehicle
// reports, starts a finished mission again while it has repeats left, and owes the ward a
// return-to-launch when a mission whose last item was RTL has run its last pass (the RTL item
// itself is never sent to the vehicle). A repeat the vehicle refuses ends the mission as its last
// pass would, with the refusal kept for the publishing loop to tell the clients.
//
// A command that interrupts a running mission (land, RTL, goto, forced disarm) ends its repeats
// and its return-to-launch until the next upload, once the vehicle has taken it: while such a
// command is on its way (hold_for_interruption) the end of a pass is held back, and settled by
// settle_interruption with the command's outcome.
//
// The mission belongs to the vehicle it was uploaded to: when the ward binds another vehicle, the
// mission state is dropped (no progress, no repeat, no return-to-launch owed).
//
// Every operation is thread-safe. No callback of the library runs under one of this object's locks.
// Destroying the worker drops the jobs still waiting, without results; a transfer under way runs to
// its end in the library, and its result goes nowhere (end_transfers first, for a ward that goes).
class WardMission {
 public:
  using Result = veltraxon::mav::Mission::Result;
  using Completion = std::function<void(Result)>;

  static constexpr std::size_t kMaxWaitingJobs = 4;
  static constexpr const char* kQueueFull =
      "mission queue full (4 requests waiting); request not queued";

  struct Job {
    enum class Kind { kUpload, kDownload };
    Kind kind = Kind::kUpload;
    veltraxon::v1::Mission mission;  // empty for a download
  };

  struct UploadResult {
    std::string mission_id;
    Result result = Result::Unknown;
    // The text of a failure that is not the transfer's own (end_transfers); empty otherwise.
    std::string reason;
  };

  // A mission read back, or the reason there is none.
  struct DownloadResult {
    std::optional<veltraxon::v1::Mission> mission;
    std::string error;
  };

  struct Translation {
    veltraxon::mav::Mission::MissionPlan plan;
    bool ended_with_rtl = false;
  };

  WardMission(WardConnection& connection, WardPool::Strand strand);
  ~WardMission();

  WardMission(const WardMission&) = delete;
  WardMission& operator=(const WardMission&) = delete;

  // False, and nothing queued, when kMaxWaitingJobs jobs are waiting already.
  bool enqueue_upload(veltraxon::v1::Mission mission);
  bool enqueue_download();

  // An upload or download is queued or running.
  bool transfer_pending();
  // The ward is removed or stopped: the upload or download under way and every one queued end
  // now, each with a result whose text is `reason`, in queue order. The one under way is
  // cancelled on the link (the vehicle is told), and its own late answer changes nothing. Jobs
  // queued later run as usual.
  void end_transfers(const std::string& reason);

  // An empty mission_id means no mission was uploaded through this worker.
  veltraxon::v1::MissionProgress get_progress();
  // Without a lock: a mission has been uploaded through this worker (and not dropped since), so
  // get_progress has one to show.
  bool has_progress() const { return has_progress_.load(); }
  // Without a lock: whether anything has come for the takes below since the last call, which
  // clears it. The publishing loop looks at a ward's results only then: a result that comes while
  // it takes them is seen at the next call.
  bool take_outcomes_ready();
  bool take_pending_return_to_launch();
  // The text of a repeat the vehicle refused ("mission re-trigger failed: <result>"), once.
  std::optional<std::string> take_refused_repeat();
  // Results are kept in the order the jobs finished and handed out one per call, oldest first,
  // so two uploads that finish between two takes are both reported. Call until empty.
  std::optional<UploadResult> take_upload_result();
  std::optional<DownloadResult> take_download_result();

  // Marks a loaded, unfinished mission as interrupted; true when this call did it.
  bool notify_interrupted();
  // A command that would interrupt the mission is about to be sent: the end of a pass reported
  // meanwhile waits for settle_interruption, which marks the mission interrupted when the command
  // was taken, and otherwise settles the held pass end (repeat or finish) as it would have been.
  void hold_for_interruption();
  void settle_interruption(bool interrupted);

  // Start or pause the mission; the completion runs exactly once, at once on this thread with
  // NoSystem when the link has never been up, otherwise later on a library thread.
  void start_async(Completion completion);
  void pause_async(Completion completion);

  // Why the worker refuses the mission before any vehicle traffic; empty when it is acceptable.
  static std::optional<std::string> check(const veltraxon::v1::Mission& mission);
  static Translation translate(const veltraxon::v1::Mission& mission);
  static veltraxon::v1::Mission translate_back(const veltraxon::mav::Mission::MissionPlan& plan);

 private:
  std::shared_ptr<veltraxon::mav::Mission> bound_mission();
  // On the strand: starts the next job unless one runs.
  void pump();
  void run(Job job);
  void run_upload(const veltraxon::v1::Mission& mission);
  void finish_upload(std::uint64_t job, const veltraxon::v1::Mission& mission, std::uint64_t vehicle,
                     const Translation& translation, Result result);
  void run_download();
  void finish_download(std::uint64_t job, Result result, const veltraxon::mav::Mission::MissionPlan& plan);
  // Under the lifeline: the job with that number is the one running (not ended meanwhile).
  bool is_running(std::uint64_t job) const;
  // Under the state lock: the result of a job that ends with `reason` instead of running.
  void push_ended_locked(const Job& job, const std::string& reason);
  // Under the state lock: a result for the publishing loop (take_outcomes_ready).
  void push_upload_result_locked(UploadResult result);
  void push_download_result_locked(DownloadResult result);
  void job_done();
  void on_progress(const veltraxon::mav::Mission& mission, std::uint64_t made_for,
                   veltraxon::mav::Mission::MissionProgress progress);
  // Under the state lock: drops a mission loaded on a vehicle other than the one bound now.
  void forget_other_vehicle_locked(std::uint64_t bound_vehicle);
  // Under the state lock, at the end of a pass: true when the mission is to be started again,
  // otherwise it is finished.
  bool end_pass_locked();
  void finish_locked();
  // Starts the next pass of the upload with that serial number.
  void repeat(const veltraxon::mav::Mission& mission, std::uint64_t upload);
  void end_after_refused_repeat(std::uint64_t upload, Result result);

  WardConnection& connection_;
  // Its mutex also guards progress_handle_.
  VehicleCapability<veltraxon::mav::Mission> mission_;
  std::optional<veltraxon::mav::Mission::MissionProgressHandle> progress_handle_;
  // Holds the ward's strand, on which the jobs run.
  const std::shared_ptr<Lifeline> life_;

  mutable std::mutex state_mutex_;
  // Set under the state lock, read without it.
  std::atomic<bool> has_progress_{false};
  std::atomic<bool> outcomes_ready_{false};
  std::uint32_t repeats_remaining_ = 0;
  bool return_to_launch_after_mission_ = false;
  bool interrupted_ = false;
  bool pending_return_to_launch_ = false;
  // Counts the successful uploads, so that a late answer about an earlier one changes nothing.
  std::uint64_t upload_serial_ = 0;
  // The vehicle generation of the vehicle the mission was uploaded to.
  std::uint64_t mission_vehicle_ = 0;
  unsigned interruptions_pending_ = 0;
  bool pass_end_held_ = false;
  std::optional<std::string> refused_repeat_;
  // The last report was the end of a pass. A pass ends only on the change into current == total,
  // so a finished mission that the vehicle reports again (after a reconnect) does not end a
  // second pass.
  bool at_pass_end_ = false;
  veltraxon::v1::MissionProgress progress_;
  // Lists, not deques: an empty deque already holds a block, and most wards never queue anything.
  std::list<UploadResult> upload_results_;
  std::list<DownloadResult> download_results_;

  // Under the lifeline.
  std::list<Job> jobs_;
  bool job_running_ = false;
  // The job running: its number (counted up at every start), what it is, and the library object
  // its transfer runs on (none before the transfer starts, or when it failed at once).
  std::uint64_t job_number_ = 0;
  Job running_job_;
  std::shared_ptr<veltraxon::mav::Mission> running_transfer_;
};

}  // namespace veltraxon::gateway
