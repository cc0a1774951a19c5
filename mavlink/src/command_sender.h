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
//
// An acknowledgement that names no target (MAVLink 1 has no target fields) may answer another
// ground station's command of the same id. It is taken as ours, except where the vehicle's state
// can show whether the command took effect: an arm or disarm acknowledged ACCEPTED that way
// succeeds only once the heartbeat's armed flag agrees, and ends with Timeout when it does not
// within kStateTimeout; while it waits, further acknowledgements without a target are ignored.
class CommandSender {
public:
    static constexpr auto kAttemptTimeout = std::chrono::milliseconds(500);
    static constexpr std::uint8_t kResends = 3;
    // How long a command may stay silent after an IN_PROGRESS answer.
    static constexpr auto kInProgressTimeout = std::chrono::seconds(3);
    // How long an acceptance without a target waits for the vehicle's state to agree: two
    // heartbeats of an autopilot that sends them once a second.
    static constexpr auto kStateTimeout = std::chrono::seconds(2);

    using Completion = std::function<void(CommandOutcome)>;
    using Transmit = std::function<void(const CommandRequest&, std::uint8_t confirmation)>;
    using Schedule = std::function<void(Clock::time_point)>;

    explicit CommandSender(Transmit transmit, Schedule schedule = {});

    // The completion runs exactly once, on a library thread or at once on the caller's thread,
    // never under a lock.
    void submit(const CommandRequest& request, Completion completion);
    // An acknowledgement addressed to us, or one without a target (addressed false). armed: the
    // vehicle's armed flag as last heard.
    void on_ack(const msg::CommandAck& ack, bool addressed, bool armed, Clock::time_point now);
    // The armed flag of each heartbeat of the vehicle's autopilot.
    void on_armed_state(bool armed, Clock::time_point now);
    void tick(Clock::time_point now);
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const { return requests_.next_deadline(); }
    // Ends every command with Closed; later submissions end at once.
    void close();

private:
    struct Entry {
        CommandRequest request;
        // Accepted by an acknowledgement without a target; waits for the armed flag to agree.
        bool awaiting_state{false};
    };

    RetriedRequests<Entry, CommandOutcome> requests_;
};

}  // namespace veltraxon::mav::detail
