#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace veltraxon::mav::detail {

using Clock = std::chrono::steady_clock;

// Requests to the vehicle that end with its answer: each attempt waits attempt_timeout for it,
// then the request goes out again, `resends` times, before it ends with the timed-out outcome.
// Requests with the same key run one after the other, in order; the others side by side.
// Each completion runs exactly once and never under the lock: on the thread that ended the
// request, or at once on the caller's thread once closed.
template <typename Request, typename Outcome>
class RetriedRequests {
public:
    using Completion = std::function<void(Outcome)>;
    // attempt: 0 for the first send, then counted up with every resend.
    using Transmit = std::function<void(const Request&, std::uint8_t attempt)>;
    using SameKey = std::function<bool(const Request&, const Request&)>;
    using Match = std::function<bool(const Request&)>;
    // Told of each attempt deadline set outside tick(), so that tick() is called by then. It runs
    // under the requests' lock and must not call back into them.
    using Schedule = std::function<void(Clock::time_point)>;

    struct Settings {
        Clock::duration attempt_timeout;
        std::uint8_t resends;
        Outcome timed_out;
        Outcome closed;
    };

    RetriedRequests(Transmit transmit, SameKey same_key, Settings settings, Schedule schedule = {})
        : transmit_(std::move(transmit)), same_key_(std::move(same_key)), settings_(std::move(settings)),
          schedule_(std::move(schedule))
    {
    }

    void submit(Request request, Completion completion, Clock::time_point now)
    {
        Finished finished;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                finished.emplace_back(std::move(completion), settings_.closed);
            } else {
                Pending pending{std::move(request), std::move(completion), 0, false, {}};
                const bool busy = std::any_of(active_.begin(), active_.end(), [&](const Pending& p) {
                    return same_key_(p.request, pending.request);
                });
                if (busy) {
                    waiting_.push_back(std::move(pending));
                } else {
                    start_locked(std::move(pending), now);
                }
            }
        }
        run(finished);
    }

    // Ends the first running request that matches with the outcome; false when none matches.
    bool finish(const Match& match, Outcome outcome, Clock::time_point now)
    {
        Finished finished;
        {
            std::lock_guard lock(mutex_);
            const auto it = std::find_if(active_.begin(), active_.end(), [&](const Pending& p) { return match(p.request); });
            if (it == active_.end()) {
                return false;
            }
            finish_locked(static_cast<std::size_t>(it - active_.begin()), std::move(outcome), finished, now);
        }
        run(finished);
        return true;
    }

    // The first running request that matches is not sent again and waits for its answer until the
    // deadline (then it ends with the timed-out outcome); mark may note in the request what it
    // waits for. False when none matches.
    bool hold(const Match& match, Clock::time_point deadline, const std::function<void(Request&)>& mark = {})
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(active_.begin(), active_.end(), [&](const Pending& p) { return match(p.request); });
        if (it == active_.end()) {
            return false;
        }
        it->held = true;
        it->deadline = deadline;
        if (mark) {
            mark(it->request);
        }
        return true;
    }

    void tick(Clock::time_point now)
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
                if (!p.held && p.attempt < settings_.resends) {
                    ++p.attempt;
                    p.deadline = now + settings_.attempt_timeout;
                    transmit_(p.request, p.attempt);
                    ++i;
                    continue;
                }
                // finish_locked may append a waiting request; it is checked in a later tick.
                finish_locked(i, settings_.timed_out, finished, now);
            }
        }
        run(finished);
    }

    // When tick() has work next: the earliest deadline of a running request.
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const
    {
        std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> next;
        for (const auto& p : active_) {
            if (!next || p.deadline < *next) {
                next = p.deadline;
            }
        }
        return next;
    }

    // Ends every request with the closed outcome; later submissions end at once.
    void close()
    {
        Finished finished;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& p : active_) {
                finished.emplace_back(std::move(p.completion), settings_.closed);
            }
            for (auto& p : waiting_) {
                finished.emplace_back(std::move(p.completion), settings_.closed);
            }
            active_.clear();
            waiting_.clear();
        }
        run(finished);
    }

private:
    struct Pending {
        Request request;
        Completion completion;
        std::uint8_t attempt{0};
        bool held{false};
        Clock::time_point deadline;
    };
    using Finished = std::vector<std::pair<Completion, Outcome>>;

    void start_locked(Pending pending, Clock::time_point now)
    {
        pending.deadline = now + settings_.attempt_timeout;
        transmit_(pending.request, pending.attempt);
        if (schedule_) {
            schedule_(pending.deadline);
        }
        active_.push_back(std::move(pending));
    }

    void finish_locked(std::size_t index, Outcome outcome, Finished& finished, Clock::time_point now)
    {
        Pending done = std::move(active_[index]);
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
        finished.emplace_back(std::move(done.completion), std::move(outcome));
        const auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const Pending& p) { return same_key_(p.request, done.request); });
        if (next != waiting_.end()) {
            Pending pending = std::move(*next);
            waiting_.erase(next);
            start_locked(std::move(pending), now);
        }
    }

    static void run(Finished& finished)
    {
        for (auto& [completion, outcome] : finished) {
            if (completion) {
                completion(outcome);
            }
        }
    }

    const Transmit transmit_;
    const SameKey same_key_;
    const Settings settings_;
    const Schedule schedule_;
    mutable std::mutex mutex_;
    std::vector<Pending> active_;
    // Same key as a running request. A list: an empty deque already holds a block, and every
    // system has a few of these that are nearly always empty.
    std::list<Pending> waiting_;
    bool closed_{false};
};

}  // namespace veltraxon::mav::detail
