#include "command_sender.h"

#include <algorithm>

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kResultInProgress = 5;

}  // namespace

CommandSender::CommandSender(Transmit transmit) : transmit_(std::move(transmit)) {}

void CommandSender::submit(const CommandRequest& request, Completion completion)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            finished.emplace_back(std::move(completion), CommandOutcome{CommandOutcome::Kind::Closed, 0});
        } else {
            Pending pending{request, std::move(completion), 0, false, {}};
            const bool busy = std::any_of(active_.begin(), active_.end(),
                                          [&](const Pending& p) { return p.request.command == request.command; });
            if (busy) {
                waiting_.push_back(std::move(pending));
            } else {
                start_locked(std::move(pending), Clock::now());
            }
        }
    }
    run(finished);
}

void CommandSender::start_locked(Pending pending, Clock::time_point now)
{
    pending.deadline = now + kAttemptTimeout;
    transmit_(pending.request, pending.confirmation);
    active_.push_back(std::move(pending));
}

void CommandSender::finish_locked(std::size_t index, CommandOutcome outcome, Finished& finished,
                                  Clock::time_point now)
{
    Pending done = std::move(active_[index]);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
    finished.emplace_back(std::move(done.completion), outcome);
    const auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Pending& p) { return p.request.command == done.request.command; });
    if (next != waiting_.end()) {
        Pending pending = std::move(*next);
        waiting_.erase(next);
        start_locked(std::move(pending), now);
    }
}

void CommandSender::on_ack(const msg::CommandAck& ack, Clock::time_point now)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(active_.begin(), active_.end(),
                                     [&](const Pending& p) { return p.request.command == ack.command; });
        if (it == active_.end()) {
            return;
        }
        if (ack.result == kResultInProgress) {
            it->in_progress = true;
            it->deadline = now + kInProgressTimeout;
            return;
        }
        finish_locked(static_cast<std::size_t>(it - active_.begin()), {CommandOutcome::Kind::Ack, ack.result},
                      finished, now);
    }
    run(finished);
}

void CommandSender::tick(Clock::time_point now)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < active_.size();) {
            Pending& p = active_[i];
            if (now < p.deadline) {
                ++i;
                continue;
            }
            if (!p.in_progress && p.confirmation < kResends) {
                ++p.confirmation;
                p.deadline = now + kAttemptTimeout;
                transmit_(p.request, p.confirmation);
                ++i;
                continue;
            }
            // finish_locked may append a waiting command; it is checked in a later tick.
            finish_locked(i, {CommandOutcome::Kind::Timeout, 0}, finished, now);
        }
    }
    run(finished);
}

void CommandSender::close()
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& p : active_) {
            finished.emplace_back(std::move(p.completion), CommandOutcome{CommandOutcome::Kind::Closed, 0});
        }
        for (auto& p : waiting_) {
            finished.emplace_back(std::move(p.completion), CommandOutcome{CommandOutcome::Kind::Closed, 0});
        }
        active_.clear();
        waiting_.clear();
    }
    run(finished);
}

void CommandSender::run(Finished& finished)
{
    for (auto& [completion, outcome] : finished) {
        if (completion) {
            completion(outcome);
        }
    }
}

}  // namespace veltraxon::mav::detail
