#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "command_sender.h"
#include "veltraxon/mav/codec/messages.h"

namespace veltraxon::mav::detail {

struct ParamOutcome {
    enum class Kind {
        Value,      // the vehicle reported the parameter; value holds it
        WrongType,  // the parameter exists but is not a float
        Timeout,
        Closed,
    };
    Kind kind{Kind::Value};
    float value{0.0F};
};

// Reads and writes float parameters of the autopilot: PARAM_SET or PARAM_REQUEST_READ, answered
// by PARAM_VALUE with the same name; 0.5 s per attempt, three resends. Operations on the same
// name run one after the other.
class ParamClient {
public:
    static constexpr auto kAttemptTimeout = std::chrono::milliseconds(500);
    static constexpr int kResends = 3;

    using Completion = std::function<void(ParamOutcome)>;
    struct Request {
        std::string name;
        bool write{false};
        float value{0.0F};
    };
    using Transmit = std::function<void(const Request&)>;

    explicit ParamClient(Transmit transmit);

    // Parameter names are at most 16 characters (longer ones are refused by the caller).
    void set_float(const std::string& name, float value, Completion completion);
    void get_float(const std::string& name, Completion completion);
    void on_param_value(const msg::ParamValue& value);
    void tick(Clock::time_point now);
    void close();

private:
    struct Pending {
        Request request;
        Completion completion;
        int resends{0};
        Clock::time_point deadline;
    };
    using Finished = std::vector<std::pair<Completion, ParamOutcome>>;

    void submit(Request request, Completion completion);
    void start_locked(Pending pending, Clock::time_point now);
    void finish_locked(std::size_t index, ParamOutcome outcome, Finished& finished, Clock::time_point now);
    static void run(Finished& finished);

    Transmit transmit_;
    std::mutex mutex_;
    std::vector<Pending> active_;
    std::deque<Pending> waiting_;
    bool closed_{false};
};

}  // namespace veltraxon::mav::detail
