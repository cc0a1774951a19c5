#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "callback_executor.h"
#include "command_sender.h"
#include "mission_progress_tracker.h"
#include "mission_transfer.h"
#include "subscription_list.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/mission.h"

namespace veltraxon::mav::detail {

class SystemImpl;

// Everything about the mission of one system: transfers, progress, start and pause. One per
// system, shared by every Mission object made on it. Completions run exactly once, without
// locks held, on a library thread or at once on the caller's thread; they never run user code
// themselves (the Mission plugin moves that to the callback thread).
class MissionClient {
public:
    // How long a vehicle without DO_SET_MISSION_CURRENT may take to confirm MISSION_SET_CURRENT.
    static constexpr auto kSetCurrentTimeout = std::chrono::milliseconds(500);
    static constexpr int kSetCurrentResends = 4;

    using Done = std::function<void(Mission::Result)>;
    using DownloadDone = std::function<void(Mission::Result, Mission::MissionPlan)>;

    // Told of deadlines set outside tick(), so that tick() is called by then. It may run under the
    // client's locks and must not call back.
    using Schedule = std::function<void(Clock::time_point)>;

    // own: our MAVLink identity, to recognise answers meant for us.
    MissionClient(SystemImpl& system, std::shared_ptr<CallbackExecutor> executor, std::uint8_t own_system_id,
                  std::uint8_t own_component_id, Schedule schedule = {});
    MissionClient(const MissionClient&) = delete;
    MissionClient& operator=(const MissionClient&) = delete;

    // Transfers return an id for cancel(); 0 when none was started.
    std::uint64_t upload(const Mission::MissionPlan& plan, Done done);
    std::uint64_t download(DownloadDone done);
    std::uint64_t clear(Done done);
    void cancel(std::uint64_t transfer_id);

    void start(Done done);
    void pause(Done done);
    void set_current(std::int32_t index, Done done);

    void set_return_to_launch_after_mission(bool enable) { return_to_launch_.store(enable); }
    [[nodiscard]] bool return_to_launch_after_mission() const { return return_to_launch_.load(); }
    [[nodiscard]] Mission::MissionProgress progress() const { return tracker_.progress(); }
    SubscriptionList<Mission::MissionProgress>& progress_subscriptions() { return progress_subscriptions_; }

    // Every frame of this system.
    void handle(const codec::FrameView& frame, Clock::time_point now);
    void tick(Clock::time_point now);
    // When tick() has work next.
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
    void on_link_lost();
    void close();

private:
    struct SetCurrentWait {
        std::uint16_t seq{0};
        int resends{0};
        Clock::time_point deadline;
        Done done;
    };

    void set_mode(bool mission, Done done);
    void set_current_seq(std::uint16_t seq, bool reset, Done done);
    void set_current_by_message(std::uint16_t seq, Done done);
    void send_set_current(std::uint16_t seq);
    void on_current(const msg::MissionCurrent& current);
    [[nodiscard]] bool for_us(std::uint8_t target_system, std::uint8_t target_component) const;

    SystemImpl& system_;
    const std::uint8_t own_system_id_;
    const std::uint8_t own_component_id_;
    const Schedule schedule_;
    MissionTransfer transfer_;
    MissionProgressTracker tracker_;
    SubscriptionList<Mission::MissionProgress> progress_subscriptions_;
    std::atomic<bool> return_to_launch_{false};

    mutable std::mutex mutex_;
    std::vector<SetCurrentWait> waits_;
    bool closed_{false};
};

}  // namespace veltraxon::mav::detail
