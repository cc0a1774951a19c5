/*
 * Runs one mission upload, download or clear at a time as a state machine held in active_ and
 * guarded by mutex_. A public call fills an Active and start() sends its opening message; the on_
 * handlers move it forward as the vehicle answers, and tick() repeats the current step or gives
 * up. Whatever ends a running transfer goes through finish_locked(), which empties active_ and
 * returns a Finished to be run after the lock is released. Methods ending in _locked expect mutex_
 * to be held. transmit_ and schedule_ are called with it held, so neither may call back into this
 * object.
 */
#include "mission_transfer.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kAccepted = 0;
constexpr std::uint8_t kUnsupported = 3;
constexpr std::uint8_t kInvalidSequence = 13;
constexpr std::uint8_t kCancelled = 15;

}  // namespace

// The vehicle's cancel code gives the same result as our own cancel(), so a completion cannot tell
// the two apart. A code outside 0 to 15 becomes Error and still ends the transfer.
Mission::Result mission_result_from_ack(std::uint8_t type)
{
    switch (type) {
    case 0: return Mission::Result::Success;
    case 1: return Mission::Result::Error;                  // ERROR
    case 2: return Mission::Result::Unsupported;            // UNSUPPORTED_FRAME
    case 3: return Mission::Result::UnsupportedMissionCmd;  // UNSUPPORTED
    case 4: return Mission::Result::TooManyMissionItems;    // NO_SPACE
    case 5:                                                 // INVALID
    case 6:                                                 // INVALID_PARAM1 ..
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12: return Mission::Result::InvalidArgument;  // .. INVALID_PARAM7
    case 13: return Mission::Result::ProtocolError;    // INVALID_SEQUENCE
    case 14: return Mission::Result::Denied;           // DENIED
    case 15: return Mission::Result::TransferCancelled;
    default: return Mission::Result::Error;
    }
}

// Must run without mutex_ held: the completion may start the next transfer at once, and start()
// locks the same non-recursive mutex. An empty completion is skipped.
void MissionTransfer::Finished::run()
{
    if (completion) {
        completion(result, std::move(items));
    }
}

MissionTransfer::MissionTransfer(Transmit transmit, std::uint8_t target_system, std::uint8_t target_component,
                                 Schedule schedule)
    : transmit_(std::move(transmit)), target_system_(target_system), target_component_(target_component),
      schedule_(std::move(schedule))
{
}

std::uint64_t MissionTransfer::upload(std::vector<msg::MissionItemInt> items, std::uint8_t mission_type,
                                      Completion completion)
{
    // Sequence numbers set by the caller are overwritten with the list position, because
    // on_request_int() uses the requested number directly as an index into the items.
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        item.seq = static_cast<std::uint16_t>(i);
        item.target_system = target_system_;
        item.target_component = target_component_;
        item.mission_type = mission_type;
    }
    Active active;
    active.kind = Kind::Upload;
    active.mission_type = mission_type;
    active.items = std::move(items);
    return start(std::move(active), std::move(completion));
}

std::uint64_t MissionTransfer::download(std::uint8_t mission_type, Completion completion)
{
    Active active;
    active.kind = Kind::Download;
    active.mission_type = mission_type;
    return start(std::move(active), std::move(completion));
}

std::uint64_t MissionTransfer::clear(std::uint8_t mission_type, Completion completion)
{
    Active active;
    active.kind = Kind::Clear;
    active.mission_type = mission_type;
    return start(std::move(active), std::move(completion));
}

std::uint64_t MissionTransfer::start(Active active, Completion completion)
{
    // Keeps the completion until the outcome is known: an accepted transfer takes it over, a
    // refused one has it called below, once the lock is gone.
    Finished refused{std::move(completion), Mission::Result::Unknown, {}};
    // Ids count up from 1, so 0 tells the caller that nothing was started and that the completion
    // has already run.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            refused.result = Mission::Result::NoSystem;
        } else if (active_) {
            refused.result = Mission::Result::Busy;
        } else {
            id = ++last_id_;
            active.id = id;
            active.completion = std::move(refused.completion);
            active.deadline = Clock::now() + kStepTimeout;
            // Has to be stored before send_step_locked(), which reads the step to send from
            // active_.
            active_ = std::move(active);
            send_step_locked();
            if (schedule_) {
                schedule_(active_->deadline);
            }
            return id;
        }
    }
    refused.run();
    return id;
}

void MissionTransfer::cancel(std::uint64_t id)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        // A late cancel for a transfer that is already over carries an old id, so it cannot hit
        // the one that followed.
        if (!active_ || active_->id != id) {
            return;
        }
        // A clear is a single request with no exchange of items to break off, so no cancelling
        // acknowledgement goes out for it.
        if (active_->kind != Kind::Clear) {
            send_ack_locked(kCancelled, active_->mission_type);
        }
        finished = finish_locked(Mission::Result::TransferCancelled);
    }
    finished.run();
}

// (Re)sends what the vehicle waits for at this step.
void MissionTransfer::send_step_locked()
{
    const Active& a = *active_;
    // The step is not stored but follows from the data: an upload without last_sent still
    // announces its count, a download without count still asks for the list. That is why a first
    // send and a repeat can share this method.
    switch (a.kind) {
    case Kind::Upload:
        if (a.last_sent) {
            // Prompts the vehicle to ask again, or to repeat its final acknowledgement.
            transmit_(a.items[*a.last_sent]);
        } else {
            msg::MissionCount m;
            m.count = static_cast<std::uint16_t>(a.items.size());
            m.target_system = target_system_;
            m.target_component = target_component_;
            m.mission_type = a.mission_type;
            transmit_(m);
        }
        break;
    case Kind::Download:
        if (a.count) {
            msg::MissionRequestInt m;
            // The number of items held is also the next sequence number: with items 0, 1 and 2
            // received, item 3 is requested.
            m.seq = static_cast<std::uint16_t>(a.items.size());
            m.target_system = target_system_;
            m.target_component = target_component_;
            m.mission_type = a.mission_type;
            transmit_(m);
        } else {
            msg::MissionRequestList m;
            m.target_system = target_system_;
            m.target_component = target_component_;
            m.mission_type = a.mission_type;
            transmit_(m);
        }
        break;
    case Kind::Clear: {
        msg::MissionClearAll m;
        m.target_system = target_system_;
        m.target_component = target_component_;
        m.mission_type = a.mission_type;
        transmit_(m);
        break;
    }
    }
}

void MissionTransfer::send_ack_locked(std::uint8_t type, std::uint8_t mission_type)
{
    msg::MissionAck m;
    m.target_system = target_system_;
    m.target_component = target_component_;
    m.type = type;
    m.mission_type = mission_type;
    transmit_(m);
}

// Needs a running transfer. References into *active_ dangle after the reset, so callers send their
// last acknowledgement first. Items are passed on only for a successful download; one that breaks
// off yields an empty list, not a partial one.
MissionTransfer::Finished MissionTransfer::finish_locked(Mission::Result result)
{
    Finished finished{std::move(active_->completion), result, {}};
    if (result == Mission::Result::Success && active_->kind == Kind::Download) {
        finished.items = std::move(active_->items);
    }
    active_.reset();
    return finished;
}

bool MissionTransfer::is_active_locked(Kind kind, std::uint8_t mission_type) const
{
    // The mission type must match too, so that a message about the fence does not move a transfer
    // of the mission forward.
    return active_ && active_->kind == kind && active_->mission_type == mission_type;
}

void MissionTransfer::on_request_int(const msg::MissionRequestInt& request, Clock::time_point now)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        if (!is_active_locked(Kind::Upload, request.mission_type)) {
            return;
        }
        Active& a = *active_;
        // Numbers start at 0, so for 5 items a request for 5 is already out of range. The vehicle
        // is told before our side ends.
        if (request.seq >= a.items.size()) {
            send_ack_locked(kInvalidSequence, a.mission_type);
            finished = finish_locked(Mission::Result::ProtocolError);
        } else {
            // A repeated request gets the same item again and counts as a sign of life, so the
            // retries start over.
            a.last_sent = request.seq;
            // The vehicle may step back: after requests 0, 1, 2 and again 1, last_sent is 1 but
            // highest_sent stays 2, which on_ack() needs to judge completeness.
            a.highest_sent = std::max(a.highest_sent, request.seq);
            a.retries = 0;
            a.deadline = now + kStepTimeout;
            transmit_(a.items[request.seq]);
            return;
        }
    }
    finished.run();
}

void MissionTransfer::on_request_plain(const msg::MissionRequest& request)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        if (!is_active_locked(Kind::Upload, request.mission_type)) {
            return;
        }
        // We only send MISSION_ITEM_INT; the answer tells the vehicle and ends its side too.
        send_ack_locked(kUnsupported, request.mission_type);
        finished = finish_locked(Mission::Result::IntMessagesNotSupported);
    }
    finished.run();
}

void MissionTransfer::on_count(const msg::MissionCount& count, Clock::time_point now)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        if (!is_active_locked(Kind::Download, count.mission_type) || active_->count) {
            return;  // a repeated answer to a repeated MISSION_REQUEST_LIST
        }
        Active& a = *active_;
        // Set before send_step_locked(), which would otherwise ask for the list again instead of
        // item 0.
        a.count = count.count;
        a.retries = 0;
        a.deadline = now + kStepTimeout;
        if (count.count != 0) {
            send_step_locked();
            return;
        }
        // An empty list has no items to wait for, so the download succeeds here.
        send_ack_locked(kAccepted, a.mission_type);
        finished = finish_locked(Mission::Result::Success);
    }
    finished.run();
}

void MissionTransfer::on_item(const msg::MissionItemInt& item, Clock::time_point now)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        if (!is_active_locked(Kind::Download, item.mission_type) || !active_->count) {
            return;
        }
        Active& a = *active_;
        // Only the next number in order is taken: with 2 items held, that is 2. A dropped message
        // leaves the deadline as it was, so tick() still asks for the awaited item.
        if (item.seq != a.items.size()) {
            return;  // a late copy of an item we already have
        }
        a.items.push_back(item);
        a.retries = 0;
        a.deadline = now + kStepTimeout;
        if (a.items.size() < *a.count) {
            send_step_locked();
            return;
        }
        send_ack_locked(kAccepted, a.mission_type);
        finished = finish_locked(Mission::Result::Success);
    }
    finished.run();
}

void MissionTransfer::on_ack(const msg::MissionAck& ack)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        // The kind is not tested here, unlike in the other handlers, because a refusal ends an
        // upload, a download or a clear alike.
        if (!active_ || active_->mission_type != ack.mission_type) {
            return;
        }
        const Active& a = *active_;
        if (ack.type != kAccepted) {
            finished = finish_locked(mission_result_from_ack(ack.type));
        } else if (a.kind == Kind::Clear) {
            finished = finish_locked(Mission::Result::Success);
        } else if (a.kind == Kind::Upload) {
            if (!a.last_sent) {
                return;  // a repeated acknowledgement of an earlier upload
            }
            // Accepted before it had every item: the vehicle holds something other than our plan.
            const bool complete = a.highest_sent + 1U == a.items.size();
            // For 3 items highest_sent must be 2, as 2 + 1 == 3; an acceptance after only items 0
            // and 1 went out is a ProtocolError.
            finished = finish_locked(complete ? Mission::Result::Success : Mission::Result::ProtocolError);
        } else {
            return;  // a download is ended by us, not by an accepting vehicle
        }
    }
    finished.run();
}

void MissionTransfer::tick(Clock::time_point now)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        if (!active_ || now < active_->deadline) {
            return;
        }
        Active& a = *active_;
        // The first send and four repeats, 500 ms each, give a silent vehicle about 2.5 s.
        // Progress resets retries, so the limit holds for one step and not for the whole transfer.
        if (a.retries < kRetries) {
            ++a.retries;
            a.deadline = now + kStepTimeout;
            send_step_locked();
            return;
        }
        if (a.kind != Kind::Clear) {
            send_ack_locked(kCancelled, a.mission_type);
        }
        finished = finish_locked(Mission::Result::Timeout);
    }
    finished.run();
}

std::optional<Clock::time_point> MissionTransfer::next_deadline() const
{
    std::lock_guard lock(mutex_);
    if (!active_) {
        return std::nullopt;
    }
    // Moves with each step and each repeat, so a value read earlier may be out of date.
    return active_->deadline;
}

void MissionTransfer::close()
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        // Set even when no transfer runs, and not cleared again, so that a later start() is
        // refused.
        closed_ = true;
        if (!active_) {
            return;
        }
        // Unlike cancel(), this sends no acknowledgement before finishing.
        finished = finish_locked(Mission::Result::TransferCancelled);
    }
    finished.run();
}

}  // namespace veltraxon::mav::detail
