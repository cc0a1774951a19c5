#include "param_client.h"

#include <algorithm>

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kTypeReal32 = 9;

std::string name_of(const msg::ParamValue& value)
{
    std::string name;
    for (char c : value.param_id) {
        if (c == '\0') {
            break;
        }
        name.push_back(c);
    }
    return name;
}

}  // namespace

ParamClient::ParamClient(Transmit transmit) : transmit_(std::move(transmit)) {}

void ParamClient::set_float(const std::string& name, float value, Completion completion)
{
    submit({name, true, value}, std::move(completion));
}

void ParamClient::get_float(const std::string& name, Completion completion)
{
    submit({name, false, 0.0F}, std::move(completion));
}

void ParamClient::submit(Request request, Completion completion)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            finished.emplace_back(std::move(completion), ParamOutcome{ParamOutcome::Kind::Closed, 0.0F});
        } else {
            Pending pending{std::move(request), std::move(completion), 0, {}};
            const bool busy = std::any_of(active_.begin(), active_.end(),
                                          [&](const Pending& p) { return p.request.name == pending.request.name; });
            if (busy) {
                waiting_.push_back(std::move(pending));
            } else {
                start_locked(std::move(pending), Clock::now());
            }
        }
    }
    run(finished);
}

void ParamClient::start_locked(Pending pending, Clock::time_point now)
{
    pending.deadline = now + kAttemptTimeout;
    transmit_(pending.request);
    active_.push_back(std::move(pending));
}

void ParamClient::finish_locked(std::size_t index, ParamOutcome outcome, Finished& finished, Clock::time_point now)
{
    Pending done = std::move(active_[index]);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
    finished.emplace_back(std::move(done.completion), outcome);
    const auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Pending& p) { return p.request.name == done.request.name; });
    if (next != waiting_.end()) {
        Pending pending = std::move(*next);
        waiting_.erase(next);
        start_locked(std::move(pending), now);
    }
}

void ParamClient::on_param_value(const msg::ParamValue& value)
{
    const std::string name = name_of(value);
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        const auto it =
            std::find_if(active_.begin(), active_.end(), [&](const Pending& p) { return p.request.name == name; });
        if (it == active_.end()) {
            return;
        }
        const ParamOutcome outcome = value.param_type == kTypeReal32
                                         ? ParamOutcome{ParamOutcome::Kind::Value, value.param_value}
                                         : ParamOutcome{ParamOutcome::Kind::WrongType, 0.0F};
        finish_locked(static_cast<std::size_t>(it - active_.begin()), outcome, finished, Clock::now());
    }
    run(finished);
}

void ParamClient::tick(Clock::time_point now)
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
            if (p.resends < kResends) {
                ++p.resends;
                p.deadline = now + kAttemptTimeout;
                transmit_(p.request);
                ++i;
                continue;
            }
            finish_locked(i, {ParamOutcome::Kind::Timeout, 0.0F}, finished, now);
        }
    }
    run(finished);
}

void ParamClient::close()
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& p : active_) {
            finished.emplace_back(std::move(p.completion), ParamOutcome{ParamOutcome::Kind::Closed, 0.0F});
        }
        for (auto& p : waiting_) {
            finished.emplace_back(std::move(p.completion), ParamOutcome{ParamOutcome::Kind::Closed, 0.0F});
        }
        active_.clear();
        waiting_.clear();
    }
    run(finished);
}

void ParamClient::run(Finished& finished)
{
    for (auto& [completion, outcome] : finished) {
        if (completion) {
            completion(outcome);
        }
    }
}

}  // namespace veltraxon::mav::detail
