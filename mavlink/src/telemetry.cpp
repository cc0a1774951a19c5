/*
 * Gives library users their telemetry: getters copy the latest values out of the system's
 * TelemetryCache, subscriptions register callbacks with the system's lists, and the position rate
 * is set by a command to the autopilot. Each Telemetry object owns one TelemetryImpl, which shares
 * ownership of the SystemImpl and records the ids of the subscriptions made through it. Destroying
 * the object therefore ends its own subscriptions and leaves those of other Telemetry objects on
 * the same system alone.
 */
#include "veltraxon/mav/telemetry.h"

#include <vector>

#include "sync_call.h"
#include "system_impl.h"

namespace veltraxon::mav {
namespace detail {

namespace {

constexpr std::uint16_t kCmdSetMessageInterval = 511;
constexpr std::uint32_t kGlobalPositionInt = 33;

// The ack code in outcome.result is read only for Kind::Ack, which leaves the first switch by
// break; the other two kinds return before it. Both refusals, temporary (1) and permanent (2),
// become CommandDenied, while a failed command (4) ends up as Unknown.
Telemetry::Result telemetry_result(const CommandOutcome& outcome)
{
    switch (outcome.kind) {
    case CommandOutcome::Kind::Timeout: return Telemetry::Result::Timeout;
    case CommandOutcome::Kind::Closed: return Telemetry::Result::ConnectionError;
    case CommandOutcome::Kind::Ack: break;
    }
    switch (outcome.result) {
    case 0: return Telemetry::Result::Success;
    case 1:
    case 2: return Telemetry::Result::CommandDenied;
    case 3: return Telemetry::Result::Unsupported;
    default: return Telemetry::Result::Unknown;
    }
}

CommandRequest position_rate_request(double rate_hz)
{
    CommandRequest request;
    request.command = kCmdSetMessageInterval;
    request.params[0] = static_cast<float>(kGlobalPositionInt);
    // A rate of zero or less stops the stream.
    request.params[1] = rate_hz > 0.0 ? static_cast<float>(1e6 / rate_hz) : -1.0F;
    return request;
}

}  // namespace

// The plugin's view of the system; remembers its subscriptions so they end with it.
class TelemetryImpl {
public:
    explicit TelemetryImpl(std::shared_ptr<SystemImpl> owner) : system(std::move(owner)) {}

    // Takes no lock, so no other call on the object may still be running. Each id goes back to the
    // list that issued it, which is why the three kinds are kept apart.
    ~TelemetryImpl()
    {
        for (auto id : position_handles) {
            system->position_subscriptions().unsubscribe(id);
        }
        for (auto id : flight_mode_handles) {
            system->flight_mode_subscriptions().unsubscribe(id);
        }
        for (auto id : battery_handles) {
            system->battery_subscriptions().unsubscribe(id);
        }
    }

    TelemetryImpl(const TelemetryImpl&) = delete;
    TelemetryImpl& operator=(const TelemetryImpl&) = delete;

    // An id that is not in the vector is ignored, so forgetting the same handle twice does no
    // harm. The lock is released on return, before the caller goes on to the subscription list.
    static void forget(std::mutex& mutex, std::vector<std::uint64_t>& handles, std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        std::erase(handles, id);
    }

    const std::shared_ptr<SystemImpl> system;
    // Guards the three vectors below, not the subscription lists of the system.
    std::mutex mutex;
    std::vector<std::uint64_t> position_handles;
    std::vector<std::uint64_t> flight_mode_handles;
    std::vector<std::uint64_t> battery_handles;
};

}  // namespace detail

// Dereferences the pointer at once, so it must not be null. What is kept is the System's impl_,
// not the System object itself.
Telemetry::Telemetry(std::shared_ptr<System> system) : Telemetry(*system) {}

Telemetry::Telemetry(System& system) : impl_(std::make_unique<detail::TelemetryImpl>(system.impl_)) {}

// Defaulted here, where TelemetryImpl is a complete type and can be deleted.
Telemetry::~Telemetry() = default;

Telemetry::Position Telemetry::position() const
{
    return impl_->system->telemetry().position();
}

Telemetry::Heading Telemetry::heading() const
{
    return impl_->system->telemetry().heading();
}

Telemetry::VelocityNed Telemetry::velocity_ned() const
{
    return impl_->system->telemetry().velocity_ned();
}

Telemetry::GpsInfo Telemetry::gps_info() const
{
    return impl_->system->telemetry().gps_info();
}

Telemetry::RawGps Telemetry::raw_gps() const
{
    return impl_->system->telemetry().raw_gps();
}

Telemetry::Battery Telemetry::battery() const
{
    return impl_->system->telemetry().battery();
}

Telemetry::FlightMode Telemetry::flight_mode() const
{
    return impl_->system->telemetry().flight_mode();
}

bool Telemetry::armed() const
{
    return impl_->system->telemetry().armed();
}

bool Telemetry::in_air() const
{
    return impl_->system->telemetry().in_air();
}

Telemetry::Health Telemetry::health() const
{
    return impl_->system->telemetry().health();
}

bool Telemetry::health_all_ok() const
{
    return health_all_ok(health());
}

// is_armable takes no part, so the result can be true for a vehicle that reports it cannot be
// armed.
bool Telemetry::health_all_ok(const Health& h)
{
    return h.is_gyrometer_calibration_ok && h.is_accelerometer_calibration_ok && h.is_magnetometer_calibration_ok &&
           h.is_local_position_ok && h.is_global_position_ok && h.is_home_position_ok;
}

Telemetry::Snapshot Telemetry::snapshot() const
{
    return impl_->system->telemetry().snapshot();
}

Telemetry::Position Telemetry::home() const
{
    return impl_->system->telemetry().home();
}

// Blocks until the command completes. Timeouts and a closed link also arrive through the
// completion, so they end the wait with a result of their own.
Telemetry::Result Telemetry::set_rate_position(double rate_hz) const
{
    return detail::call_sync<Result>([&](auto done) {
        impl_->system->send_command(detail::position_rate_request(rate_hz),
                                    [done](detail::CommandOutcome outcome) { done(detail::telemetry_result(outcome)); });
    });
}

void Telemetry::set_rate_position_async(double rate_hz, const ResultCallback& callback) const
{
    // The completion captures the executor and the callback by value and nothing of this object,
    // so the Telemetry may be destroyed before the answer comes.
    auto executor = impl_->system->executor();
    impl_->system->send_command(detail::position_rate_request(rate_hz), [executor, callback](detail::CommandOutcome outcome) {
        const Result result = detail::telemetry_result(outcome);
        // The user's callback runs from the executor, not inside the completion, so slow user code
        // does not hold up whoever completes the command. An empty callback is skipped there.
        executor->post([callback, result] {
            if (callback) {
                callback(result);
            }
        });
    });
}

Telemetry::PositionHandle Telemetry::subscribe_position(const PositionCallback& callback)
{
    const auto id = impl_->system->position_subscriptions().subscribe(callback);
    // Taken only after subscribe() has returned, so the two locks are not nested. The id must be
    // recorded, or the subscription would outlive this object.
    std::lock_guard lock(impl_->mutex);
    impl_->position_handles.push_back(id);
    return PositionHandle{id};
}

void Telemetry::unsubscribe_position(PositionHandle handle)
{
    detail::TelemetryImpl::forget(impl_->mutex, impl_->position_handles, handle.id());
    impl_->system->position_subscriptions().unsubscribe(handle.id());
}

Telemetry::FlightModeHandle Telemetry::subscribe_flight_mode(const FlightModeCallback& callback)
{
    const auto id = impl_->system->flight_mode_subscriptions().subscribe(callback);
    std::lock_guard lock(impl_->mutex);
    impl_->flight_mode_handles.push_back(id);
    return FlightModeHandle{id};
}

void Telemetry::unsubscribe_flight_mode(FlightModeHandle handle)
{
    detail::TelemetryImpl::forget(impl_->mutex, impl_->flight_mode_handles, handle.id());
    impl_->system->flight_mode_subscriptions().unsubscribe(handle.id());
}

Telemetry::BatteryHandle Telemetry::subscribe_battery(const BatteryCallback& callback)
{
    const auto id = impl_->system->battery_subscriptions().subscribe(callback);
    std::lock_guard lock(impl_->mutex);
    impl_->battery_handles.push_back(id);
    return BatteryHandle{id};
}

void Telemetry::unsubscribe_battery(BatteryHandle handle)
{
    detail::TelemetryImpl::forget(impl_->mutex, impl_->battery_handles, handle.id());
    impl_->system->battery_subscriptions().unsubscribe(handle.id());
}

}  // namespace veltraxon::mav
