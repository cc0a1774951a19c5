/*
 * Turns vehicle actions such as arming, takeoff or flying to a position into MAVLink commands,
 * mode changes or parameter accesses, and reports an Action::Result for them. Action holds an
 * ActionImpl, which builds the request and passes it to the shared SystemImpl with a completion;
 * that completion maps the CommandOutcome or ParamOutcome to a Result. The blocking methods give
 * ActionImpl a completion from call_sync and return what it receives, while the _async ones pass
 * completions that post the user callback to the CallbackExecutor.
 */
#include "veltraxon/mav/action.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "px4_mode.h"
#include "sync_call.h"
#include "system_impl.h"

namespace veltraxon::mav {
namespace detail {
namespace {

constexpr std::uint16_t kCmdNavLand = 21;
constexpr std::uint16_t kCmdNavTakeoff = 22;
constexpr std::uint16_t kCmdDoChangeSpeed = 178;
constexpr std::uint16_t kCmdDoReposition = 192;
constexpr std::uint16_t kCmdComponentArmDisarm = 400;
constexpr float kForceDisarmMagic = 21196.0F;
constexpr std::uint8_t kFrameGlobalInt = 5;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kTakeoffAltitudeParam = "MIS_TAKEOFF_ALT";

// outcome.result is read only for an Ack, since Timeout and Closed carry no answer from the
// vehicle. IN_PROGRESS (5) has no case because CommandSender goes on waiting after it instead of
// completing.
Action::Result action_result(const CommandOutcome& outcome)
{
    switch (outcome.kind) {
    case CommandOutcome::Kind::Timeout: return Action::Result::Timeout;
    case CommandOutcome::Kind::Closed: return Action::Result::ConnectionError;
    case CommandOutcome::Kind::Ack: break;
    }
    switch (outcome.result) {
    case 0: return Action::Result::Success;        // ACCEPTED
    case 1:                                        // TEMPORARILY_REJECTED
    case 2: return Action::Result::CommandDenied;  // DENIED
    case 3:                                        // UNSUPPORTED
    case 7:                                        // COMMAND_LONG_ONLY
    case 8: return Action::Result::Unsupported;    // COMMAND_INT_ONLY
    case 4:                                        // FAILED
    case 6: return Action::Result::Failed;         // CANCELLED
    default: return Action::Result::Unknown;
    }
}

// There is no default label, so the compiler can warn when a new Kind lacks a case; the return
// after the switch serves only values outside the enum.
Action::Result param_result(const ParamOutcome& outcome)
{
    switch (outcome.kind) {
    case ParamOutcome::Kind::Value: return Action::Result::Success;
    case ParamOutcome::Kind::WrongType: return Action::Result::ParameterError;
    case ParamOutcome::Kind::Timeout: return Action::Result::Timeout;
    case ParamOutcome::Kind::Closed: return Action::Result::ConnectionError;
    }
    return Action::Result::Unknown;
}

// Leaves as_int false, so the request goes out as COMMAND_LONG to the default target component 1.
CommandRequest command(std::uint16_t id, std::array<float, 7> params)
{
    CommandRequest request;
    request.command = id;
    request.params = params;
    return request;
}

}  // namespace

// Keeps nothing but the shared SystemImpl. Its completions capture what they need by value and not
// this, so they stay valid if the Action is destroyed before the vehicle answers.
class ActionImpl {
public:
    using Done = std::function<void(Action::Result)>;
    using DoneWithAltitude = std::function<void(std::pair<Action::Result, float>)>;

    explicit ActionImpl(std::shared_ptr<SystemImpl> system) : system_(std::move(system)) {}

    void run(const CommandRequest& request, Done done) const
    {
        system_->send_command(request, [done = std::move(done)](CommandOutcome outcome) { done(action_result(outcome)); });
    }

    // The armed flag is read once, at the call; a change while the command is being resent does
    // not alter the request.
    void set_mode(Px4Mode mode, Done done) const
    {
        run(set_mode_command(mode, system_->telemetry().armed()), std::move(done));
    }

    // The first parameter must be exactly 1 or 0: armed_after in command_sender.cpp compares it to
    // learn which armed flag to expect when an ACCEPTED answer names no target. arm, disarm and
    // kill share one command id, so CommandSender lets one wait while another is running.
    void arm(Done done) const { run(command(kCmdComponentArmDisarm, {1, 0, 0, 0, 0, 0, 0}), std::move(done)); }
    void disarm(Done done) const { run(command(kCmdComponentArmDisarm, {0, 0, 0, 0, 0, 0, 0}), std::move(done)); }
    // A disarm with the force value in the second parameter; plain disarm sends 0 there, which the
    // vehicle may refuse, for instance in flight.
    void kill(Done done) const
    {
        run(command(kCmdComponentArmDisarm, {0, kForceDisarmMagic, 0, 0, 0, 0, 0}), std::move(done));
    }
    // NaN everywhere: the autopilot climbs to its own takeoff altitude over its present position.
    void takeoff(Done done) const
    {
        run(command(kCmdNavTakeoff, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}), std::move(done));
    }
    // NaN in the last four parameters leaves yaw and position open, so the command names no
    // landing point.
    void land(Done done) const { run(command(kCmdNavLand, {0, 0, 0, kNaN, kNaN, kNaN, kNaN}), std::move(done)); }
    void return_to_launch(Done done) const { set_mode(kPx4ReturnToLaunch, std::move(done)); }
    void hold(Done done) const { set_mode(kPx4Hold, std::move(done)); }

    void goto_location(double latitude_deg, double longitude_deg, float altitude_m, float yaw_deg, Done done) const
    {
        // Must come before the scaling below: 180 degrees become 1800000000, which fits a signed
        // 32-bit integer (up to 2147483647), while NaN or a much larger value would not convert.
        if (!std::isfinite(latitude_deg) || !std::isfinite(longitude_deg) || std::abs(latitude_deg) > 90.0 ||
            std::abs(longitude_deg) > 180.0) {
            // Nothing is sent; done runs at once on the caller's thread.
            done(Action::Result::InvalidArgument);
            return;
        }
        CommandRequest request;
        // COMMAND_INT carries the position as integers of 1e-7 degrees, steps of about 1 cm. A
        // float near 47 degrees has steps of about 0.4 m.
        request.as_int = true;
        request.command = kCmdDoReposition;
        request.frame = kFrameGlobalInt;
        // Speed -1 asks for the vehicle's default, the 1 lets it change mode for the move, and yaw
        // goes out in radians: 90 degrees become about 1.571. A NaN yaw stays NaN and so names no
        // heading.
        request.params = {-1.0F, 1.0F, 0.0F,
                          std::isnan(yaw_deg) ? kNaN : static_cast<float>(yaw_deg * std::numbers::pi / 180.0), 0, 0, 0};
        // Rounds because the product may fall just below the whole number, where a plain cast
        // would lose one unit.
        request.x = static_cast<std::int32_t>(std::llround(latitude_deg * 1e7));
        request.y = static_cast<std::int32_t>(std::llround(longitude_deg * 1e7));
        request.z = altitude_m;
        run(request, std::move(done));
    }

    void set_current_speed(float speed_m_s, Done done) const
    {
        // The 1 selects ground speed and the -1 leaves the throttle unchanged.
        run(command(kCmdDoChangeSpeed, {1.0F, speed_m_s, -1.0F, 0, 0, 0, 0}), std::move(done));
    }

    // Success once the vehicle reports the value we wrote.
    void set_takeoff_altitude(float altitude_m, Done done) const
    {
        system_->params().set_float(kTakeoffAltitudeParam, altitude_m,
                                    [altitude_m, done = std::move(done)](ParamOutcome outcome) {
                                        Action::Result result = param_result(outcome);
                                        // The comparison is exact: if 2.5 was written and the
                                        // vehicle reports 5.0, the result is ParameterError. A NaN
                                        // altitude also ends there, as NaN never equals itself.
                                        if (result == Action::Result::Success && outcome.value != altitude_m) {
                                            result = Action::Result::ParameterError;
                                        }
                                        done(result);
                                    });
    }

    void get_takeoff_altitude(DoneWithAltitude done) const
    {
        system_->params().get_float(kTakeoffAltitudeParam, [done = std::move(done)](ParamOutcome outcome) {
            const Action::Result result = param_result(outcome);
            // The 0 after a failure only fills the pair, so callers must look at the result first.
            done({result, result == Action::Result::Success ? outcome.value : 0.0F});
        });
    }

    // Wraps a user callback so it runs on the callback thread.
    Done to_user(const Action::ResultCallback& callback) const
    {
        // Holds the executor itself, which keeps it alive until the answer arrives. An empty
        // callback is skipped, and once the executor has stopped, post runs the callback on the
        // completing thread.
        return [executor = system_->executor(), callback](Action::Result result) {
            executor->post([callback, result] {
                if (callback) {
                    callback(result);
                }
            });
        };
    }

    [[nodiscard]] std::shared_ptr<CallbackExecutor> executor() const { return system_->executor(); }

private:
    std::shared_ptr<SystemImpl> system_;
};

}  // namespace detail

using Done = detail::ActionImpl::Done;

// Dereferences the pointer, so system must not be null.
Action::Action(std::shared_ptr<System> system) : Action(*system) {}

// Only the implementation is kept; the System object is not referred to after construction.
Action::Action(System& system) : impl_(std::make_unique<detail::ActionImpl>(system.impl_)) {}

// Defaulted here because destroying impl_ needs the complete ActionImpl type.
Action::~Action() = default;

// done is not wrapped by to_user, as in the other blocking methods: the answer must not depend on
// the callback thread, which would be occupied if a user callback made this call.
Action::Result Action::arm() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->arm(std::move(done)); });
}

Action::Result Action::disarm() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->disarm(std::move(done)); });
}

Action::Result Action::kill() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->kill(std::move(done)); });
}

Action::Result Action::takeoff() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->takeoff(std::move(done)); });
}

Action::Result Action::land() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->land(std::move(done)); });
}

Action::Result Action::return_to_launch() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->return_to_launch(std::move(done)); });
}

Action::Result Action::hold() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->hold(std::move(done)); });
}

Action::Result Action::goto_location(double latitude_deg, double longitude_deg, float absolute_altitude_m,
                                     float yaw_deg) const
{
    return detail::call_sync<Result>([&](Done done) {
        impl_->goto_location(latitude_deg, longitude_deg, absolute_altitude_m, yaw_deg, std::move(done));
    });
}

Action::Result Action::set_current_speed(float speed_m_s) const
{
    return detail::call_sync<Result>([&](Done done) { impl_->set_current_speed(speed_m_s, std::move(done)); });
}

Action::Result Action::set_takeoff_altitude(float relative_altitude_m) const
{
    return detail::call_sync<Result>(
        [&](Done done) { impl_->set_takeoff_altitude(relative_altitude_m, std::move(done)); });
}

std::pair<Action::Result, float> Action::get_takeoff_altitude() const
{
    return detail::call_sync<std::pair<Result, float>>(
        [&](detail::ActionImpl::DoneWithAltitude done) { impl_->get_takeoff_altitude(std::move(done)); });
}

void Action::arm_async(const ResultCallback& callback) const
{
    impl_->arm(impl_->to_user(callback));
}

void Action::disarm_async(const ResultCallback& callback) const
{
    impl_->disarm(impl_->to_user(callback));
}

void Action::kill_async(const ResultCallback& callback) const
{
    impl_->kill(impl_->to_user(callback));
}

void Action::takeoff_async(const ResultCallback& callback) const
{
    impl_->takeoff(impl_->to_user(callback));
}

void Action::land_async(const ResultCallback& callback) const
{
    impl_->land(impl_->to_user(callback));
}

void Action::return_to_launch_async(const ResultCallback& callback) const
{
    impl_->return_to_launch(impl_->to_user(callback));
}

void Action::hold_async(const ResultCallback& callback) const
{
    impl_->hold(impl_->to_user(callback));
}

// A position out of range is reported through the callback as InvalidArgument, by the same route
// as the vehicle's answers.
void Action::goto_location_async(double latitude_deg, double longitude_deg, float absolute_altitude_m, float yaw_deg,
                                 const ResultCallback& callback) const
{
    impl_->goto_location(latitude_deg, longitude_deg, absolute_altitude_m, yaw_deg, impl_->to_user(callback));
}

void Action::set_current_speed_async(float speed_m_s, const ResultCallback& callback) const
{
    impl_->set_current_speed(speed_m_s, impl_->to_user(callback));
}

void Action::set_takeoff_altitude_async(float relative_altitude_m, const ResultCallback& callback) const
{
    impl_->set_takeoff_altitude(relative_altitude_m, impl_->to_user(callback));
}

void Action::get_takeoff_altitude_async(const GetTakeoffAltitudeCallback& callback) const
{
    // Repeats the pattern of to_user, which cannot be used here because its completion takes a
    // Result without the altitude.
    impl_->get_takeoff_altitude([executor = impl_->executor(), callback](std::pair<Result, float> r) {
        executor->post([callback, r] {
            if (callback) {
                callback(r.first, r.second);
            }
        });
    });
}

}  // namespace veltraxon::mav
