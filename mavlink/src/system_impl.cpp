/*
 * Keeps the state of one remote MAVLink system and routes its traffic. A received frame enters
 * handle(), which notes presence under mutex_ and then, outside that lock, updates the telemetry
 * cache, the command, parameter or mission service and the subscribers. Two event loop timers do
 * the rest: one notices missing heartbeats, the other sends due requests and is brought forward
 * through schedule() when a service sets a deadline. close() is final: frames and timer runs that
 * come later find closed_ set and return.
 */
#include "system_impl.h"

#include <cstring>

#include "heartbeat_role.h"
#include "veltraxon/mav/codec/messages.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint16_t kCmdRequestMessage = 512;
constexpr std::uint8_t kParamTypeReal32 = 9;

}  // namespace

std::shared_ptr<SystemImpl> SystemImpl::create(std::shared_ptr<CallbackExecutor> executor,
                                               std::shared_ptr<EventLoop> loop, std::shared_ptr<Link> link,
                                               std::uint8_t system_id, Identity own, std::function<void()> on_change)
{
    std::shared_ptr<SystemImpl> system(
        new SystemImpl(std::move(executor), std::move(loop), std::move(link), system_id, own, std::move(on_change)));
    // The loop holds the system while a handler runs, so `raw` stays valid in there.
    const std::weak_ptr<const void> owner = system;
    SystemImpl* raw = system.get();
    // The timers are added here and not in the constructor because their weak owner needs a
    // shared_ptr that already holds the system.
    system->connection_timer_ =
        system->loop_->add_timer(owner, [raw](Clock::time_point now) { return raw->check_connection(now); });
    system->work_timer_ = system->loop_->add_timer(owner, [raw](Clock::time_point now) { return raw->run_due_work(now); });
    return system;
}

SystemImpl::SystemImpl(std::shared_ptr<CallbackExecutor> executor, std::shared_ptr<EventLoop> loop,
                       std::shared_ptr<Link> link, std::uint8_t system_id, Identity own,
                       std::function<void()> on_change)
    : executor_(std::move(executor)), loop_(std::move(loop)), link_id_(link->id()), system_id_(system_id), own_(own),
      on_change_(std::move(on_change)), link_(std::move(link)),
      commands_([this](const CommandRequest& r, std::uint8_t confirmation) { transmit_command(r, confirmation); },
                [this](Clock::time_point deadline) { schedule(deadline); }),
      params_([this](const ParamClient::Request& r) { transmit_param(r); },
              [this](Clock::time_point deadline) { schedule(deadline); }),
      mission_(*this, executor_, own.system_id, own.component_id,
               [this](Clock::time_point deadline) { schedule(deadline); }),
      is_connected_subscriptions_(executor_), position_subscriptions_(executor_), flight_mode_subscriptions_(executor_),
      battery_subscriptions_(executor_)
{
}

SystemImpl::~SystemImpl()
{
    close();
}

void SystemImpl::schedule(Clock::time_point deadline)
{
    loop_->arm_before(work_timer_, deadline);
}

void SystemImpl::handle(const codec::FrameView& frame, const PeerAddress& peer, Clock::time_point now)
{
    Arrival arrival;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        arrival = note_arrival_locked(frame, peer, now);
    }
    // A heartbeat only moves last_heartbeat_: the loss timer, armed once per connection, looks at
    // it when it runs and waits on from there (check_connection).
    if (arrival.became_connected) {
        loop_->arm_at(connection_timer_, now + kConnectionTimeout);
    }
    // restart() made both requests due at `now`, so running the work timer at once sends them
    // without waiting for its next deadline.
    if (arrival.request_now) {
        schedule(now);
    }

    // The cache has to take the frame before routing and notifying: the command service is given
    // telemetry_.armed(), and subscribers get values read back from the cache.
    const auto changes = telemetry_.handle(frame);
    if (changes.version || changes.home) {
        std::lock_guard lock(mutex_);
        if (changes.version) {
            version_request_.answered();
        }
        if (changes.home) {
            home_request_.answered();
        }
    }
    route_to_services(frame, now);
    notify(changes, arrival);
}

SystemImpl::Arrival SystemImpl::note_arrival_locked(const codec::FrameView& frame, const PeerAddress& peer,
                                                    Clock::time_point now)
{
    Arrival arrival;
    peer_ = peer;
    if (frame.version == 2) {
        speaks_mavlink2_ = true;
    }
    components_.insert(frame.component_id);
    if (frame.message_id == msg::Heartbeat::kId) {
        last_heartbeat_ = now;
        const SystemRole role = heartbeat_role(frame.component_id, codec::decode<msg::Heartbeat>(frame));
        // Nothing in this file clears autopilot_heard_, so new_autopilot is reported once and a
        // lost connection does not change the role.
        if (role == SystemRole::Autopilot && !autopilot_heard_) {
            autopilot_heard_ = true;
            arrival.new_autopilot = true;
        }
        if (!autopilot_heard_) {
            last_role_ = role;
        }
        if (!connected_) {
            connected_ = true;
            arrival.became_connected = true;
            // Ask again after every reconnection: the vehicle may have rebooted with new firmware.
            version_request_.restart(now);
            home_request_.restart(now);
        }
    }
    // If a camera's heartbeat connects the system first, no request goes out, as no autopilot
    // could answer. The autopilot's first heartbeat later sets new_autopilot and triggers the
    // requests then.
    arrival.request_now = (arrival.became_connected || arrival.new_autopilot) && connected_ && autopilot_heard_;
    return arrival;
}

void SystemImpl::route_to_services(const codec::FrameView& frame, Clock::time_point now)
{
    switch (frame.message_id) {
    case msg::Heartbeat::kId:
        // Heartbeats of other components say nothing about arming, so they must not settle
        // commands that depend on it.
        if (frame.component_id == kAutopilotComponent) {
            commands_.on_armed_state(telemetry_.armed(), now);
        }
        break;
    case msg::CommandAck::kId: {
        const auto ack = codec::decode<msg::CommandAck>(frame);
        // A MAVLink 1 acknowledgement has no target, and some autopilots leave it empty: such an
        // ack may answer another ground station (CommandSender weighs it). A set target must be us.
        const bool addressed = ack.target_system != 0;
        // If our ids were 245/190, acks for 245/190 and 245/0 pass and one for 245/191 is dropped.
        // Target system 0 passes too, but with `addressed` false.
        if (!addressed || (ack.target_system == own_.system_id &&
                           (ack.target_component == 0 || ack.target_component == own_.component_id))) {
            commands_.on_ack(ack, addressed, telemetry_.armed(), now);
        }
        break;
    }
    case msg::ParamValue::kId:
        params_.on_param_value(codec::decode<msg::ParamValue>(frame));
        break;
    default:
        mission_.handle(frame, now);
        break;
    }
}

void SystemImpl::notify(const TelemetryCache::Changes& changes, const Arrival& arrival)
{
    // The values are read only for someone listening.
    if (changes.position && !position_subscriptions_.empty()) {
        position_subscriptions_.notify(telemetry_.position());
    }
    if (changes.flight_mode && !flight_mode_subscriptions_.empty()) {
        flight_mode_subscriptions_.notify(telemetry_.flight_mode());
    }
    if (changes.battery && !battery_subscriptions_.empty()) {
        battery_subscriptions_.notify(telemetry_.battery());
    }
    if (arrival.became_connected) {
        is_connected_subscriptions_.notify(true);
    }
    // An autopilot that turns up on a connected system counts as a change as well, since
    // has_autopilot() and role() now answer differently.
    if (arrival.became_connected || arrival.new_autopilot) {
        on_change_();
    }
}

std::optional<Clock::time_point> SystemImpl::check_connection(Clock::time_point now)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !connected_) {
            return std::nullopt;
        }
        // If the timeout were 3 s and the timer, armed at 0 s, ran at 3 s with the last heartbeat
        // at 2.5 s, it would return 5.5 s as its next run. Heartbeats therefore never need to
        // touch the timer.
        const auto deadline = last_heartbeat_ + kConnectionTimeout;
        if (now < deadline) {
            return deadline;
        }
        connected_ = false;
    }
    // After a gap the vehicle's progress is unknown until it reports again.
    mission_.on_link_lost();
    is_connected_subscriptions_.notify(false);
    // Runs directly on this thread with mutex_ released; under the lock, a callback asking for
    // role() or has_autopilot() would deadlock.
    on_change_();
    // The timer rests until the next heartbeat reconnects the system and handle() arms it again.
    return std::nullopt;
}

std::optional<Clock::time_point> SystemImpl::run_due_work(Clock::time_point now)
{
    bool want_version = false;
    bool want_home = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return std::nullopt;
        }
        if (connected_ && autopilot_heard_) {
            // take_due() also books the following attempt: unanswered, with the timer on time,
            // requests go out 0, 1, 3 and 7 s after the connection, and so on up to a minute
            // apart.
            want_version = version_request_.take_due(now);
            want_home = home_request_.take_due(now);
        }
    }
    // Autopilot version and home position are asked for until they arrive, ever less often.
    if (want_version) {
        request_message(msg::AutopilotVersion::kId);
    }
    if (want_home) {
        request_message(msg::HomePosition::kId);
    }
    commands_.tick(now);
    params_.tick(now);
    mission_.tick(now);
    // Computed after the ticks, because they resend, finish and start requests and so move the
    // deadlines.
    return next_work_deadline();
}

std::optional<Clock::time_point> SystemImpl::next_work_deadline() const
{
    std::optional<Clock::time_point> next;
    const auto consider = [&next](std::optional<Clock::time_point> deadline) {
        if (deadline && (!next || *deadline < *next)) {
            next = deadline;
        }
    };
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return std::nullopt;
        }
        // Must match the condition in run_due_work(). A request that cannot be taken there stays
        // due in the past, and counting it here would make the timer run again and again for
        // nothing.
        if (connected_ && autopilot_heard_) {
            consider(version_request_.next());
            consider(home_request_.next());
        }
    }
    consider(commands_.next_deadline());
    consider(params_.next_deadline());
    consider(mission_.next_deadline());
    return next;
}

void SystemImpl::close()
{
    bool was_connected = false;
    {
        std::lock_guard lock(mutex_);
        // The destructor calls close() too, so a second call has to end here without notifying
        // again.
        if (closed_) {
            return;
        }
        closed_ = true;
        was_connected = connected_;
        connected_ = false;
        link_.reset();
    }
    // From here on mutex_ is free, so timer handlers and completions that need it can still get
    // through while the services shut down.
    loop_->remove_timer(connection_timer_);
    loop_->remove_timer(work_timer_);
    commands_.close();
    params_.close();
    mission_.close();
    // A system already lost was reported by check_connection(), so subscribers do not hear of the
    // same disconnection twice.
    if (was_connected) {
        is_connected_subscriptions_.notify(false);
    }
}

bool SystemImpl::is_connected() const
{
    return connected_.load();
}

bool SystemImpl::has_autopilot() const
{
    std::lock_guard lock(mutex_);
    return autopilot_heard_;
}

SystemRole SystemImpl::role() const
{
    std::lock_guard lock(mutex_);
    // last_role_ is no longer updated once an autopilot was heard, so it counts only for systems
    // without one.
    return autopilot_heard_ ? SystemRole::Autopilot : last_role_;
}

std::vector<std::uint8_t> SystemImpl::component_ids() const
{
    std::lock_guard lock(mutex_);
    return {components_.begin(), components_.end()};
}

void SystemImpl::send_command(const CommandRequest& request, CommandSender::Completion completion)
{
    commands_.submit(request, std::move(completion));
}

void SystemImpl::transmit_command(const CommandRequest& request, std::uint8_t confirmation)
{
    // COMMAND_INT has no confirmation field, so its resends look like the first send. Its x and y
    // stay integers: near 473977418 a 32-bit float moves in steps of 32 and would round it to
    // 473977408.
    if (request.as_int) {
        msg::CommandInt m;
        m.target_system = system_id_;
        m.target_component = request.target_component;
        m.command = request.command;
        m.frame = request.frame;
        m.param1 = request.params[0];
        m.param2 = request.params[1];
        m.param3 = request.params[2];
        m.param4 = request.params[3];
        m.x = request.x;
        m.y = request.y;
        m.z = request.z;
        send(m);
        return;
    }
    msg::CommandLong m;
    m.target_system = system_id_;
    m.target_component = request.target_component;
    m.command = request.command;
    // Tells the vehicle a resend from a new command: 0 on the first transmission, then counted up.
    m.confirmation = confirmation;
    m.param1 = request.params[0];
    m.param2 = request.params[1];
    m.param3 = request.params[2];
    m.param4 = request.params[3];
    m.param5 = request.params[4];
    m.param6 = request.params[5];
    m.param7 = request.params[6];
    send(m);
}

void SystemImpl::transmit_param(const ParamClient::Request& request)
{
    std::array<char, 16> id{};
    // A shorter name is padded with the zeros already in `id`, one of exactly 16 characters goes
    // out without a terminator, and a longer one is cut to its first 16.
    std::memcpy(id.data(), request.name.data(), std::min(request.name.size(), id.size()));
    if (request.write) {
        msg::ParamSet m;
        m.target_system = system_id_;
        m.target_component = kAutopilotComponent;
        m.param_id = id;
        m.param_value = request.value;
        m.param_type = kParamTypeReal32;
        send(m);
    } else {
        msg::ParamRequestRead m;
        m.target_system = system_id_;
        m.target_component = kAutopilotComponent;
        m.param_id = id;
        // An index of -1 makes the vehicle look the parameter up by param_id.
        m.param_index = -1;
        send(m);
    }
}

// Goes straight to send() and not through commands_, so no completion waits for its
// acknowledgement. What ends the repetition is the arrival of the message itself, noted in
// handle().
void SystemImpl::request_message(std::uint16_t message_id)
{
    msg::CommandLong m;
    m.target_system = system_id_;
    m.target_component = kAutopilotComponent;
    m.command = kCmdRequestMessage;
    m.param1 = message_id;
    send(m);
}

}  // namespace veltraxon::mav::detail
