#include "command_sender.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kResultAccepted = 0;
constexpr std::uint8_t kResultInProgress = 5;
constexpr std::uint16_t kCmdComponentArmDisarm = 400;

// The armed flag the vehicle shows once the command took effect; none for a command whose
// effect its state does not show.
std::optional<bool> armed_after(const CommandRequest& request)
{
    if (request.command != kCmdComponentArmDisarm || request.as_int) {
        return std::nullopt;
    }
    if (request.params[0] == 1.0F) {
        return true;
    }
    if (request.params[0] == 0.0F) {
        return false;
    }
    return std::nullopt;
}

}  // namespace

CommandSender::CommandSender(Transmit transmit, Schedule schedule)
    : requests_([transmit = std::move(transmit)](const Entry& e, std::uint8_t confirmation) {
                    transmit(e.request, confirmation);
                },
                [](const Entry& a, const Entry& b) { return a.request.command == b.request.command; },
                {kAttemptTimeout, kResends, {CommandOutcome::Kind::Timeout, 0}, {CommandOutcome::Kind::Closed, 0}},
                std::move(schedule))
{
}

void CommandSender::submit(const CommandRequest& request, Completion completion)
{
    requests_.submit(Entry{request}, std::move(completion), Clock::now());
}

void CommandSender::on_ack(const msg::CommandAck& ack, bool addressed, bool armed, Clock::time_point now)
{
    // An acknowledgement without a target says nothing more to a command that already waits for
    // the vehicle's state: it may be another ground station's.
    const auto same_command = [&](const Entry& e) {
        return e.request.command == ack.command && (addressed || !e.awaiting_state);
    };
    const CommandOutcome answer{CommandOutcome::Kind::Ack, ack.result};
    if (ack.result == kResultInProgress) {
        requests_.hold(same_command, now + kInProgressTimeout);
        return;
    }
    if (addressed || ack.result != kResultAccepted) {
        requests_.finish(same_command, answer, now);
        return;
    }
    // Accepted, by whom is not known: done if the state shows it (or cannot show it), else it
    // waits for the state.
    const bool done = requests_.finish(
        [&](const Entry& e) {
            const auto expected = armed_after(e.request);
            return same_command(e) && (!expected || *expected == armed);
        },
        answer, now);
    if (!done) {
        requests_.hold(same_command, now + kStateTimeout, [](Entry& e) { e.awaiting_state = true; });
    }
}

void CommandSender::on_armed_state(bool armed, Clock::time_point now)
{
    requests_.finish([&](const Entry& e) { return e.awaiting_state && armed_after(e.request) == armed; },
                     {CommandOutcome::Kind::Ack, kResultAccepted}, now);
}

void CommandSender::tick(Clock::time_point now)
{
    requests_.tick(now);
}

void CommandSender::close()
{
    requests_.close();
}

}  // namespace veltraxon::mav::detail
