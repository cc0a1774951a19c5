#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <utility>

#include "veltraxon/mav/system.h"

namespace veltraxon::mav {

namespace detail {
class ActionImpl;
}

// Basic flight actions on one system's autopilot (component 1). Each blocking call returns once
// the vehicle has answered or the command has timed out (0.5 s per attempt, 3 resends, so about
// 2 s; an IN_PROGRESS answer extends the wait). Each *_async call returns at once and calls back
// exactly once, on the core's callback thread (see GroundStation), with what the blocking call
// would have returned.
// Flight modes are PX4's, set through DO_SET_MODE.
class Action {
public:
    enum class Result {
        Unknown = 0,
        Success = 1,
        NoSystem = 2,
        ConnectionError = 3,
        Busy = 4,
        CommandDenied = 5,
        CommandDeniedLandedStateUnknown = 6,
        CommandDeniedNotLanded = 7,
        Timeout = 8,
        VtolTransitionSupportUnknown = 9,
        NoVtolTransitionSupport = 10,
        ParameterError = 11,
        Unsupported = 12,
        Failed = 13,
        InvalidArgument = 14,
    };

    using ResultCallback = std::function<void(Result)>;
    using GetTakeoffAltitudeCallback = std::function<void(Result, float)>;

    explicit Action(std::shared_ptr<System> system);
    explicit Action(System& system);
    ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    Result arm() const;
    Result disarm() const;
    // Disarms at once, also in the air.
    Result kill() const;
    // Climbs to the takeoff altitude (the MIS_TAKEOFF_ALT parameter).
    Result takeoff() const;
    Result land() const;
    Result return_to_launch() const;
    // Holds position (AUTO.LOITER).
    Result hold() const;
    // Flies to the position; altitude above mean sea level (NaN keeps the present one), yaw in
    // degrees (NaN keeps it). A latitude or longitude that is not finite or out of range gives
    // InvalidArgument without sending anything.
    Result goto_location(double latitude_deg, double longitude_deg, float absolute_altitude_m, float yaw_deg) const;
    Result set_current_speed(float speed_m_s) const;
    // Sets MIS_TAKEOFF_ALT; Success once the vehicle echoes the value.
    Result set_takeoff_altitude(float relative_altitude_m) const;
    [[nodiscard]] std::pair<Result, float> get_takeoff_altitude() const;

    void arm_async(const ResultCallback& callback) const;
    void disarm_async(const ResultCallback& callback) const;
    void kill_async(const ResultCallback& callback) const;
    void takeoff_async(const ResultCallback& callback) const;
    void land_async(const ResultCallback& callback) const;
    void return_to_launch_async(const ResultCallback& callback) const;
    void hold_async(const ResultCallback& callback) const;
    void goto_location_async(double latitude_deg, double longitude_deg, float absolute_altitude_m, float yaw_deg,
                             const ResultCallback& callback) const;
    void set_current_speed_async(float speed_m_s, const ResultCallback& callback) const;
    void set_takeoff_altitude_async(float relative_altitude_m, const ResultCallback& callback) const;
    void get_takeoff_altitude_async(const GetTakeoffAltitudeCallback& callback) const;

private:
    std::unique_ptr<detail::ActionImpl> impl_;
};

std::ostream& operator<<(std::ostream& str, Action::Result result);

}  // namespace veltraxon::mav
