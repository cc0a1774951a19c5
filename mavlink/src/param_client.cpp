/*
 * Turns float parameter reads and writes into requests for RetriedRequests and incoming
 * PARAM_VALUE messages into their outcomes. The parameter name alone links an answer to its
 * request, for reads and writes alike.
 */
#include "param_client.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kTypeReal32 = 9;

// Stops at the first zero byte or at the end of the field, since a name that fills the field has
// no terminator.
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

ParamClient::ParamClient(Transmit transmit, Schedule schedule)
    : requests_([transmit = std::move(transmit)](const Request& r, std::uint8_t) { transmit(r); },
                [](const Request& a, const Request& b) { return a.name == b.name; },
                {kAttemptTimeout, kResends, {ParamOutcome::Kind::Timeout, 0.0F}, {ParamOutcome::Kind::Closed, 0.0F}},
                std::move(schedule))
{
}

void ParamClient::set_float(const std::string& name, float value, Completion completion)
{
    requests_.submit({name, true, value}, std::move(completion), Clock::now());
}

void ParamClient::get_float(const std::string& name, Completion completion)
{
    requests_.submit({name, false, 0.0F}, std::move(completion), Clock::now());
}

void ParamClient::on_param_value(const msg::ParamValue& value)
{
    const std::string name = name_of(value);
    const ParamOutcome outcome = value.param_type == kTypeReal32
                                     ? ParamOutcome{ParamOutcome::Kind::Value, value.param_value}
                                     : ParamOutcome{ParamOutcome::Kind::WrongType, 0.0F};
    // The reported value is passed on without comparing it to the one a write asked for.
    requests_.finish([&](const Request& r) { return r.name == name; }, outcome, Clock::now());
}

void ParamClient::tick(Clock::time_point now)
{
    requests_.tick(now);
}

void ParamClient::close()
{
    requests_.close();
}

}  // namespace veltraxon::mav::detail
