#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "command_sender.h"
#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/mav/mission.h"

namespace veltraxon::mav::detail {

// The ground-station side of the MAVLink mission protocol with one autopilot: upload, download and
// clear of one list (mission, fence or rally), one transfer at a time. The vehicle leads each
// step; when it stays silent for kStepTimeout our last message is sent again, kRetries times, and
// then the transfer ends with Timeout.
class MissionTransfer {
public:
    static constexpr auto kStepTimeout = std::chrono::milliseconds(500);
    static constexpr int kRetries = 4;

    using Outgoing = std::variant<msg::MissionCount, msg::MissionItemInt, msg::MissionRequestList,
                                  msg::MissionRequestInt, msg::MissionAck, msg::MissionClearAll>;
    // Sends one message to the autopilot; the transfer fills in the target.
    using Transmit = std::function<void(const Outgoing&)>;
    // The result, and for a download the items read.
    using Completion = std::function<void(Mission::Result, std::vector<msg::MissionItemInt>)>;
    // Told of the first step deadline of each transfer, so that tick() is called by then; later
    // deadlines are in next_deadline(). It runs under the transfer's lock and must not call back.
    using Schedule = std::function<void(Clock::time_point)>;

    MissionTransfer(Transmit transmit, std::uint8_t target_system, std::uint8_t target_component,
                    Schedule schedule = {});

    // Each returns an id for cancel(). The completion runs exactly once, never under a lock: on a
    // library thread, or at once on the caller's thread (Busy while another transfer runs, or
    // NoSystem after close()). Upload items get their sequence, target and mission type here.
    std::uint64_t upload(std::vector<msg::MissionItemInt> items, std::uint8_t mission_type, Completion completion);
    std::uint64_t download(std::uint8_t mission_type, Completion completion);
    std::uint64_t clear(std::uint8_t mission_type, Completion completion);
    // Ends that transfer, if it still runs, with TransferCancelled and tells the vehicle.
    void cancel(std::uint64_t id);

    // Messages from the autopilot addressed to us.
    void on_request_int(const msg::MissionRequestInt& request, Clock::time_point now);
    void on_request_plain(const msg::MissionRequest& request);
    void on_count(const msg::MissionCount& count, Clock::time_point now);
    void on_item(const msg::MissionItemInt& item, Clock::time_point now);
    void on_ack(const msg::MissionAck& ack);

    void tick(Clock::time_point now);
    // When tick() has work next: the running transfer's step deadline.
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
    // The link or the core went away: the transfer ends with TransferCancelled, later ones with
    // NoSystem; nothing is sent any more.
    void close();

private:
    enum class Kind { Upload, Download, Clear };

    struct Active {
        std::uint64_t id{0};
        Kind kind{Kind::Upload};
        std::uint8_t mission_type{0};
        std::vector<msg::MissionItemInt> items;  // upload: to send; download: received so far
        std::optional<std::size_t> count;        // download: announced by the vehicle
        std::optional<std::uint16_t> last_sent;  // upload: the item the vehicle asked for last
        std::uint16_t highest_sent{0};
        int retries{0};
        Clock::time_point deadline;
        Completion completion;
    };

    struct Finished {
        Completion completion;
        Mission::Result result{Mission::Result::Unknown};
        std::vector<msg::MissionItemInt> items;
        void run();
    };

    std::uint64_t start(Active active, Completion completion);
    void send_step_locked();
    void send_ack_locked(std::uint8_t type, std::uint8_t mission_type);
    Finished finish_locked(Mission::Result result);
    [[nodiscard]] bool is_active_locked(Kind kind, std::uint8_t mission_type) const;

    const Transmit transmit_;
    const std::uint8_t target_system_;
    const std::uint8_t target_component_;
    const Schedule schedule_;

    mutable std::mutex mutex_;
    std::optional<Active> active_;
    std::uint64_t last_id_{0};
    bool closed_{false};
};

// The Mission result for a MAV_MISSION_RESULT the vehicle answered with.
Mission::Result mission_result_from_ack(std::uint8_t type);

}  // namespace veltraxon::mav::detail
