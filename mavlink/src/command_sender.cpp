#include "command_sender.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kResultInProgress = 5;

}  // namespace

CommandSender::CommandSender(Transmit transmit, Schedule schedule)
    : requests_(std::move(transmit),
                [](const CommandRequest& a, const CommandRequest& b) { return a.command == b.command; },
                {kAttemptTimeout, kResends, {CommandOutcome::Kind::Timeout, 0}, {CommandOutcome::Kind::Closed, 0}},
                std::move(schedule))
{
}

void CommandSender::submit(const CommandRequest& request, Completion completion)
{
    requests_.submit(request, std::move(completion), Clock::now());
}

void CommandSender::on_ack(const msg::CommandAck& ack, Clock::time_point now)
{
    const auto same_command = [&](const CommandRequest& r) { return r.command == ack.command; };
    if (ack.result == kResultInProgress) {
        requests_.hold(same_command, now + kInProgressTimeout);
    } else {
        requests_.finish(same_command, {CommandOutcome::Kind::Ack, ack.result}, now);
    }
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
