/*
 * Turns mission requests for one vehicle into MAVLink traffic, and the answers back into
 * completions and progress reports. Uploads, downloads and clears go through transfer_; start,
 * pause and jumps go out as commands, and a jump falls back to a plain message when its command is
 * unsupported. handle() feeds incoming frames to transfer_ and tracker_, tick() drives resends and
 * timeouts, and next_deadline() tells when tick() is next needed. waits_ and closed_ are shared
 * under mutex_, which is released before a completion runs.
 */
#include "mission_client.h"

#include <variant>

#include "mission_translation.h"
#include "px4_mode.h"
#include "system_impl.h"

namespace veltraxon::mav::detail {
namespace {

// Transfers and MISSION_SET_CURRENT are addressed to this component, and handle() drops frames
// from other ones.
constexpr std::uint8_t kAutopilotComponent = 1;
constexpr std::uint8_t kMissionTypeMission = 0;
constexpr std::uint16_t kCmdDoSetMissionCurrent = 224;
// set_current_seq() tests for this before command_result() is asked, so there it starts the
// message fallback instead of ending as Unsupported.
constexpr std::uint8_t kMavResultUnsupported = 3;

// The kind is settled first because the result code is read for an Ack alone. An Ack with code 4
// or above ends as Error.
Mission::Result command_result(const CommandOutcome& outcome)
{
    switch (outcome.kind) {
    case CommandOutcome::Kind::Timeout: return Mission::Result::Timeout;
    case CommandOutcome::Kind::Closed: return Mission::Result::NoSystem;
    case CommandOutcome::Kind::Ack: break;
    }
    switch (outcome.result) {
    case 0: return Mission::Result::Success;      // ACCEPTED
    case 1: return Mission::Result::Busy;         // TEMPORARILY_REJECTED
    case 2: return Mission::Result::Denied;       // DENIED
    case 3: return Mission::Result::Unsupported;  // UNSUPPORTED
    default: return Mission::Result::Error;       // FAILED, CANCELLED, ...
    }
}

}  // namespace

// Members are initialised in the order the header declares them, so system_ and schedule_ are
// ready when transfer_ is built. transfer_ is given the member schedule_ because the parameter has
// been moved from by then.
MissionClient::MissionClient(SystemImpl& system, std::shared_ptr<CallbackExecutor> executor,
                             std::uint8_t own_system_id, std::uint8_t own_component_id, Schedule schedule)
    : system_(system), own_system_id_(own_system_id), own_component_id_(own_component_id),
      schedule_(std::move(schedule)),
      transfer_([this](const MissionTransfer::Outgoing& message) {
                    // Outgoing is a variant; the generic lambda picks the send() overload or
                    // instance for the message type it holds.
                    std::visit([this](const auto& m) { system_.send(m); }, message);
                },
                system.system_id(), kAutopilotComponent, schedule_),
      progress_subscriptions_(std::move(executor))
{
}

// The plan is checked and translated before the connection is looked at, so a bad plan gets its
// own error even while offline. On these early exits done has already run when 0 is returned.
std::uint64_t MissionClient::upload(const Mission::MissionPlan& plan, Done done)
{
    if (plan.mission_items.empty()) {
        done(Mission::Result::NoMissionAvailable);
        return 0;
    }
    // The return-to-launch setting is read once here; changing it later does not affect this
    // upload.
    auto [result, mission] = to_mavlink(plan, return_to_launch_.load());
    if (result != Mission::Result::Success) {
        done(result);
        return 0;
    }
    if (!system_.is_connected()) {
        done(Mission::Result::NoSystem);
        return 0;
    }
    return transfer_.upload(std::move(mission.items), kMissionTypeMission,
                            [this, index = std::move(mission.item_index), done = std::move(done)](
                                Mission::Result r, const std::vector<msg::MissionItemInt>&) mutable {
                                // The new map is installed only on success, since a failed upload
                                // must not replace the map in use. It happens before done, so
                                // progress read from done already belongs to the new mission.
                                if (r == Mission::Result::Success) {
                                    // The vehicle starts the new mission from scratch.
                                    tracker_.reset(std::move(index));
                                }
                                done(r);
                            });
}

std::uint64_t MissionClient::download(DownloadDone done)
{
    if (!system_.is_connected()) {
        done(Mission::Result::NoSystem, {});
        return 0;
    }
    return transfer_.download(kMissionTypeMission, [this, done = std::move(done)](
                                                       Mission::Result r, std::vector<msg::MissionItemInt> items) {
        if (r != Mission::Result::Success) {
            done(r, {});
            return;
        }
        // The transfer can succeed and the translation still fail. Nothing is stored then: the old
        // map and return-to-launch setting stay.
        auto [result, translated] = from_mavlink(items);
        if (result != Mission::Result::Success) {
            done(result, {});
            return;
        }
        tracker_.set_item_index(std::move(translated.item_index));
        // The setting found in the downloaded mission replaces the local one, so uploading that
        // plan again keeps the behaviour.
        return_to_launch_.store(translated.return_to_launch);
        done(Mission::Result::Success, std::move(translated.plan));
    });
}

std::uint64_t MissionClient::clear(Done done)
{
    if (!system_.is_connected()) {
        done(Mission::Result::NoSystem);
        return 0;
    }
    return transfer_.clear(kMissionTypeMission,
                           [this, done = std::move(done)](Mission::Result r, const std::vector<msg::MissionItemInt>&) {
                               if (r == Mission::Result::Success) {
                                   // An empty map makes the tracker count MAVLink items, giving 0
                                   // of 0 until the vehicle reports a total.
                                   tracker_.reset({});
                               }
                               done(r);
                           });
}

void MissionClient::cancel(std::uint64_t transfer_id)
{
    // Id 0 is what upload, download and clear return when they end early, so callers may pass it
    // on unchecked.
    if (transfer_id != 0) {
        transfer_.cancel(transfer_id);
    }
}

void MissionClient::start(Done done)
{
    if (!system_.is_connected()) {
        done(Mission::Result::NoSystem);
        return;
    }
    if (!tracker_.finished()) {
        set_mode(true, std::move(done));
        return;
    }
    // A finished mission is not flown again by mission mode alone: set it back to its first item.
    set_current_seq(0, true, [this, done = std::move(done)](Mission::Result r) mutable {
        // The mode change is chained to the completion: if the mission could not be set back, the
        // vehicle's mode is left alone.
        if (r != Mission::Result::Success) {
            done(r);
            return;
        }
        set_mode(true, std::move(done));
    });
}

void MissionClient::pause(Done done)
{
    if (!system_.is_connected()) {
        done(Mission::Result::NoSystem);
        return;
    }
    set_mode(false, std::move(done));
}

void MissionClient::set_current(std::int32_t index, Done done)
{
    if (!system_.is_connected()) {
        done(Mission::Result::NoSystem);
        return;
    }
    // The caller counts mission items, the vehicle counts MAVLink items. With the map {0, 0, 1, 1,
    // 2}, index 1 becomes sequence 2.
    const auto seq = tracker_.first_seq_of(index);
    if (!seq) {
        done(Mission::Result::InvalidArgument);
        return;
    }
    set_current_seq(*seq, false, std::move(done));
}

void MissionClient::set_mode(bool mission, Done done)
{
    // The armed state is read when the command is built and passed along with the mode.
    system_.send_command(set_mode_command(mission ? kPx4Mission : kPx4Hold, system_.telemetry().armed()),
                         [done = std::move(done)](CommandOutcome outcome) { done(command_result(outcome)); });
}

void MissionClient::set_current_seq(std::uint16_t seq, bool reset, Done done)
{
    CommandRequest request;
    request.command = kCmdDoSetMissionCurrent;
    request.params[0] = seq;
    request.params[1] = reset ? 1.0F : 0.0F;  // also resets a finished mission on autopilots that know it
    system_.send_command(request, [this, seq, done = std::move(done)](CommandOutcome outcome) mutable {
        // The kind is tested as well, so a timeout or a closed link does not start the fallback.
        if (outcome.kind == CommandOutcome::Kind::Ack && outcome.result == kMavResultUnsupported) {
            // Older autopilots only know the message, which MISSION_CURRENT confirms.
            set_current_by_message(seq, std::move(done));
            return;
        }
        const auto result = command_result(outcome);
        if (result == Mission::Result::Success) {
            // Clears the finished flag before done runs; otherwise a start() made from done could
            // set the mission back to item 0 again.
            tracker_.restarted();
        }
        done(result);
    });
}

void MissionClient::set_current_by_message(std::uint16_t seq, Done done)
{
    {
        // closed_ is tested and the wait queued under one lock. A wait is thus either seen by
        // close(), which ends it, or refused here; done is moved only in the first case and is
        // still valid for the call below.
        std::lock_guard lock(mutex_);
        if (!closed_) {
            const auto deadline = Clock::now() + kSetCurrentTimeout;
            // Queued before the message goes out, so the confirming MISSION_CURRENT finds the
            // wait.
            waits_.push_back({seq, 0, deadline, std::move(done)});
            send_set_current(seq);
            if (schedule_) {
                schedule_(deadline);
            }
            return;
        }
    }
    done(Mission::Result::NoSystem);
}

void MissionClient::send_set_current(std::uint16_t seq)
{
    msg::MissionSetCurrent m;
    m.seq = seq;
    m.target_system = system_.system_id();
    m.target_component = kAutopilotComponent;
    system_.send(m);
}

bool MissionClient::for_us(std::uint8_t target_system, std::uint8_t target_component) const
{
    // Target 0 is the MAVLink broadcast address, so it matches as well as our own id.
    return (target_system == 0 || target_system == own_system_id_) &&
           (target_component == 0 || target_component == own_component_id_);
}

void MissionClient::handle(const codec::FrameView& frame, Clock::time_point now)
{
    if (frame.component_id != kAutopilotComponent) {
        return;
    }
    switch (frame.message_id) {
    // MISSION_CURRENT and MISSION_ITEM_REACHED carry no target and skip for_us(); the transfer
    // messages below are checked, as another ground station may be running its own transfer.
    case msg::MissionCurrent::kId: on_current(codec::decode<msg::MissionCurrent>(frame)); break;
    case msg::MissionItemReached::kId:
        if (const auto report = tracker_.on_reached(codec::decode<msg::MissionItemReached>(frame))) {
            progress_subscriptions_.notify(*report);
        }
        break;
    case msg::MissionRequestInt::kId: {
        const auto m = codec::decode<msg::MissionRequestInt>(frame);
        if (for_us(m.target_system, m.target_component)) {
            transfer_.on_request_int(m, now);
        }
        break;
    }
    case msg::MissionRequest::kId: {
        const auto m = codec::decode<msg::MissionRequest>(frame);
        if (for_us(m.target_system, m.target_component)) {
            transfer_.on_request_plain(m);
        }
        break;
    }
    case msg::MissionCount::kId: {
        const auto m = codec::decode<msg::MissionCount>(frame);
        if (for_us(m.target_system, m.target_component)) {
            transfer_.on_count(m, now);
        }
        break;
    }
    case msg::MissionItemInt::kId: {
        const auto m = codec::decode<msg::MissionItemInt>(frame);
        if (for_us(m.target_system, m.target_component)) {
            transfer_.on_item(m, now);
        }
        break;
    }
    case msg::MissionAck::kId: {
        const auto m = codec::decode<msg::MissionAck>(frame);
        if (for_us(m.target_system, m.target_component)) {
            transfer_.on_ack(m);
        }
        break;
    }
    default: break;
    }
}

// Serves both as progress news and as the answer to set_current_by_message(). One message
// completes several waits if they asked for the same sequence.
void MissionClient::on_current(const msg::MissionCurrent& current)
{
    std::vector<Done> confirmed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (it->seq == current.seq) {
                confirmed.push_back(std::move(it->done));
                it = waits_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!confirmed.empty()) {
        // Must come before tracker_.on_current(). Without state reports, a jump to the last item
        // just reached has an equal sequence there, which would leave the mission finished.
        tracker_.restarted();
    }
    if (const auto report = tracker_.on_current(current)) {
        progress_subscriptions_.notify(*report);
    }
    for (auto& done : confirmed) {
        done(Mission::Result::Success);
    }
}

// Resends and expired completions are collected under the lock and handled after it. A completion
// that reached set_current_by_message() would otherwise lock mutex_ a second time and hang.
void MissionClient::tick(Clock::time_point now)
{
    transfer_.tick(now);
    std::vector<Done> timed_out;
    std::vector<std::uint16_t> resend;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (now < it->deadline) {
                ++it;
            } else if (it->resends < kSetCurrentResends) {
                ++it->resends;
                it->deadline = now + kSetCurrentTimeout;
                resend.push_back(it->seq);
                ++it;
            } else {
                timed_out.push_back(std::move(it->done));
                it = waits_.erase(it);
            }
        }
    }
    for (const auto seq : resend) {
        send_set_current(seq);
    }
    for (auto& done : timed_out) {
        done(Mission::Result::Timeout);
    }
}

std::optional<Clock::time_point> MissionClient::next_deadline() const
{
    // Starts from the transfer's deadline and takes the earliest of it and the waits; empty when
    // neither has work.
    std::optional<Clock::time_point> next = transfer_.next_deadline();
    std::lock_guard lock(mutex_);
    for (const auto& wait : waits_) {
        if (!next || wait.deadline < *next) {
            next = wait.deadline;
        }
    }
    return next;
}

// Pending waits are left alone and still end through tick() or close().
void MissionClient::on_link_lost()
{
    tracker_.forget();
}

void MissionClient::close()
{
    // The waits are swapped out so their completions can run unlocked. A second close() finds none
    // left and completes nothing twice.
    std::vector<SetCurrentWait> waits;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waits.swap(waits_);
    }
    transfer_.close();
    for (auto& w : waits) {
        w.done(Mission::Result::NoSystem);
    }
}

}  // namespace veltraxon::mav::detail
