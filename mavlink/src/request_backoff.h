#pragma once

#include <chrono>
#include <optional>

#include "common/backoff.h"
#include "event_loop.h"

namespace veltraxon::mav::detail {

// A message we ask a vehicle for until it arrives: at once, then ever less often while it does not
// (the wait doubles from kFirstInterval up to kLongestInterval), so that a vehicle which never
// answers costs a request a minute instead of one a second. The message counts whenever it comes,
// asked for or not. Not thread-safe: its owner guards it.
class RequestBackoff {
public:
    static constexpr Clock::duration kFirstInterval = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestInterval = std::chrono::seconds(60);

    // Wanted again from `now` on, with the shortest wait.
    void restart(Clock::time_point now)
    {
        next_ = now;
        intervals_.reset();
    }
    void answered() { next_.reset(); }
    [[nodiscard]] bool wanted() const { return next_.has_value(); }

    // True when the request is to be sent now; the following one then waits twice as long.
    bool take_due(Clock::time_point now)
    {
        if (!next_ || now < *next_) {
            return false;
        }
        next_ = now + intervals_.next();
        return true;
    }
    // When the request is due next; none once answered.
    [[nodiscard]] std::optional<Clock::time_point> next() const { return next_; }

private:
    std::optional<Clock::time_point> next_;  // none: not wanted
    Backoff<Clock::duration> intervals_{kFirstInterval, kLongestInterval};
};

}  // namespace veltraxon::mav::detail
