#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "retried_requests.h"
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
    static constexpr std::uint8_t kResends = 3;

    using Completion = std::function<void(ParamOutcome)>;
    struct Request {
        std::string name;
        bool write{false};
        float value{0.0F};
    };
    using Transmit = std::function<void(const Request&)>;
    using Schedule = RetriedRequests<Request, ParamOutcome>::Schedule;

    explicit ParamClient(Transmit transmit, Schedule schedule = {});

    // Parameter names are at most 16 characters (longer ones are refused by the caller).
    void set_float(const std::string& name, float value, Completion completion);
    void get_float(const std::string& name, Completion completion);
    void on_param_value(const msg::ParamValue& value);
    void tick(Clock::time_point now);
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const { return requests_.next_deadline(); }
    void close();

private:
    RetriedRequests<Request, ParamOutcome> requests_;
};

}  // namespace veltraxon::mav::detail
