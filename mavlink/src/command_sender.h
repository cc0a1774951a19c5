#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "retried_requests.h"
#include "veltraxon/mav/codec/messages.h"

namespace veltraxon::mav::detail {

// One command for the vehicle, sent as COMMAND_LONG or (with a position) as COMMAND_INT.
struct CommandRequest {
    bool as_int{false};
    std::uint16_t command{0};
    std::uint8_t target_component{1};
    std::array<float, 7> params{};  // COMMAND_INT uses params[0..3]
    std::uint8_t frame{0};          // COMMAND_INT only
    std::int32_t x{0};
    std::int32_t y{0};
    float z{0.0F};
};

struct CommandOutcome {
    enum class Kind {
        Ack,      // the vehicle answered; result holds its MAV_RESULT
        Timeout,  // no final answer after every attempt
        Closed,   // the link or the core went away
    };
    Kind kind{Kind::Ack};
    std::uint8_t result{0};
};

// The command protocol with one vehicle: each attempt waits 0.5 s for the matching COMMAND_ACK,
// then the command is sent again with its confirmation counted up, three times; an IN_PROGRESS
// answer stops the resends and waits on for the final answer. Commands with different ids run
// side by side; one with the id of a command still running waits for it.
class CommandSender {
public:
    static constexpr auto kAttemptTimeout = std::chrono::milliseconds(500);
    static constexpr std::uint8_t kResends = 3;
    // How long a command may stay silent after an IN_PROGRESS answer.
    static constexpr auto kInProgressTimeout = std::chrono::seconds(3);

    using Completion = std::function<void(CommandOutcome)>;
    using Transmit = std::function<void(const CommandRequest&, std::uint8_t confirmation)>;
    using Schedule = RetriedRequests<CommandRequest, CommandOutcome>::Schedule;

    explicit CommandSender(Transmit transmit, Schedule schedule = {});

    // The completion runs exactly once, on a library thread or at once on the caller's thread,
    // never under a lock.
    void submit(const CommandRequest& request, Completion completion);
    void on_ack(const msg::CommandAck& ack, Clock::time_point now);
    void tick(Clock::time_point now);
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const { return requests_.next_deadline(); }
    // Ends every command with Closed; later submissions end at once.
    void close();

private:
    RetriedRequests<CommandRequest, CommandOutcome> requests_;
};

}  // namespace veltraxon::mav::detail
