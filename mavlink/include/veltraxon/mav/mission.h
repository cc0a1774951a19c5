#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "veltraxon/mav/handle.h"
#include "veltraxon/mav/system.h"

namespace veltraxon::mav {

namespace detail {
class MissionImpl;
}

// The mission of one system's autopilot (mission type 0, MISSION_ITEM_INT). A mission item may
// become several MAVLink items (speed change, delay, land); progress counts mission items.
class Mission {
public:
    struct MissionItem {
        enum class CameraAction {
            None = 0,
            TakePhoto = 1,
            StartPhotoInterval = 2,
            StopPhotoInterval = 3,
            StartVideo = 4,
            StopVideo = 5,
            StartPhotoDistance = 6,
            StopPhotoDistance = 7,
        };

        enum class VehicleAction {
            None = 0,
            Takeoff = 1,
            Land = 2,
            TransitionToFw = 3,
            TransitionToMc = 4,
        };

        double latitude_deg{NAN};
        double longitude_deg{NAN};
        float relative_altitude_m{NAN};
        float speed_m_s{NAN};
        bool is_fly_through{false};
        float gimbal_pitch_deg{NAN};
        float gimbal_yaw_deg{NAN};
        CameraAction camera_action{CameraAction::None};
        float loiter_time_s{NAN};
        double camera_photo_interval_s{1.0};
        float acceptance_radius_m{NAN};
        float yaw_deg{NAN};
        float camera_photo_distance_m{NAN};
        VehicleAction vehicle_action{VehicleAction::None};
    };

    struct MissionPlan {
        std::vector<MissionItem> mission_items{};
    };

    struct MissionProgress {
        std::int32_t current{0};
        std::int32_t total{0};
    };

    enum class Result {
        Unknown = 0,
        Success = 1,
        Error = 2,
        TooManyMissionItems = 3,
        Busy = 4,
        Timeout = 5,
        InvalidArgument = 6,
        Unsupported = 7,
        NoMissionAvailable = 8,
        UnsupportedMissionCmd = 9,
        TransferCancelled = 10,
        NoSystem = 11,
        Next = 12,
        Denied = 13,
        ProtocolError = 14,
        IntMessagesNotSupported = 15,
    };

    // The callbacks of the *_async calls run once, on the core's callback thread (see
    // GroundStation).
    using ResultCallback = std::function<void(Result)>;

    explicit Mission(std::shared_ptr<System> system);
    explicit Mission(System& system);
    // Ends every subscription made through this object; a transfer in progress is cancelled and
    // its caller gets TransferCancelled.
    ~Mission();
    Mission(const Mission&) = delete;
    Mission& operator=(const Mission&) = delete;

    // Blocks until the transfer ends. These end without any traffic: an empty plan
    // (NoMissionAvailable), a plan past 65535 MAVLink items (TooManyMissionItems), an item with a
    // bad or half position, a takeoff or landing without a position, a speed of zero or less, a
    // negative loiter time or nothing to do (InvalidArgument), camera or gimbal settings
    // (Unsupported). A vehicle that asks for items with plain MISSION_REQUEST is
    // IntMessagesNotSupported.
    Result upload_mission(const MissionPlan& mission_plan) const;
    void upload_mission_async(const MissionPlan& mission_plan, const ResultCallback& callback) const;
    // Blocks until the transfer ends. An empty mission is an empty plan; a mission with commands
    // this plugin does not make is Unsupported.
    [[nodiscard]] std::pair<Result, MissionPlan> download_mission() const;
    using DownloadMissionCallback = std::function<void(Result, MissionPlan)>;
    void download_mission_async(const DownloadMissionCallback& callback) const;
    // Ends the upload or download this object started last, if it still runs: the vehicle is told
    // (MISSION_ACK, operation cancelled) and the transfer's callback gets TransferCancelled.
    void cancel_transfer() const;

    // Switches to AUTO.MISSION; a mission that has finished restarts from its first item.
    Result start_mission() const;
    void start_mission_async(const ResultCallback& callback) const;
    // Switches to AUTO.LOITER.
    Result pause_mission() const;
    void pause_mission_async(const ResultCallback& callback) const;

    Result clear_mission() const;
    // index counts mission items, as progress does.
    Result set_current_mission_item(std::int32_t index) const;

    // When set, the next upload appends a return to launch after the last item.
    Result set_return_to_launch_after_mission(bool enable) const;
    [[nodiscard]] std::pair<Result, bool> get_return_to_launch_after_mission() const;

    // Reported only when {current, total} changes; a finished mission reports current == total.
    using MissionProgressCallback = std::function<void(MissionProgress)>;
    using MissionProgressHandle = Handle<MissionProgress>;
    MissionProgressHandle subscribe_mission_progress(const MissionProgressCallback& callback);
    void unsubscribe_mission_progress(MissionProgressHandle handle);
    [[nodiscard]] MissionProgress mission_progress() const;

private:
    std::unique_ptr<detail::MissionImpl> impl_;
};

std::ostream& operator<<(std::ostream& str, Mission::Result result);

}  // namespace veltraxon::mav
