#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "callback_executor.h"
#include "command_sender.h"
#include "event_loop.h"
#include "link.h"
#include "mission_client.h"
#include "param_client.h"
#include "request_backoff.h"
#include "subscription_list.h"
#include "telemetry_cache.h"
#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/system.h"
#include "veltraxon/mav/telemetry.h"

namespace veltraxon::mav::detail {

// Our own MAVLink identity.
struct Identity {
    std::uint8_t system_id;
    std::uint8_t component_id;
};

// Everything the library knows about one vehicle heard on one link, and the services that talk to
// it (commands, parameters, missions). Fed by the event loop: handle() with every frame, and two
// timers of the loop that only run when something is due: the loss of the connection (3 s after
// the last HEARTBEAT) and the work of the services (resends and timeouts, the requests for the
// autopilot's version and home, which back off while unanswered). A HEARTBEAT only notes its
// time; the loss timer, armed when the system connects, looks at that time when it runs and
// waits again until 3 s after it, so a connected vehicle costs the loop one timer run per 3 s
// however often it sends.
class SystemImpl : public std::enable_shared_from_this<SystemImpl> {
public:
    static constexpr auto kConnectionTimeout = std::chrono::seconds(3);

    // on_change is called (without locks) when the system connects, is lost or gains its autopilot.
    static std::shared_ptr<SystemImpl> create(std::shared_ptr<CallbackExecutor> executor,
                                              std::shared_ptr<EventLoop> loop, std::shared_ptr<Link> link,
                                              std::uint8_t system_id, Identity own, std::function<void()> on_change);
    ~SystemImpl();
    SystemImpl(const SystemImpl&) = delete;
    SystemImpl& operator=(const SystemImpl&) = delete;

    // On the loop thread.
    void handle(const codec::FrameView& frame, const PeerAddress& peer, Clock::time_point now);
    // The link is gone or the core is shutting down: pending work ends, nothing is sent any more.
    void close();

    [[nodiscard]] std::uint8_t system_id() const { return system_id_; }
    [[nodiscard]] std::uint64_t link_id() const { return link_id_; }
    [[nodiscard]] bool is_connected() const;
    [[nodiscard]] bool has_autopilot() const;
    [[nodiscard]] SystemRole role() const;
    [[nodiscard]] std::vector<std::uint8_t> component_ids() const;
    // False while every frame from this system was MAVLink 1: it is then sent MAVLink 1 (send()).
    [[nodiscard]] bool speaks_mavlink2() const { return speaks_mavlink2_.load(); }

    [[nodiscard]] const TelemetryCache& telemetry() const { return telemetry_; }
    [[nodiscard]] const std::shared_ptr<CallbackExecutor>& executor() const { return executor_; }
    SubscriptionList<bool>& is_connected_subscriptions() { return is_connected_subscriptions_; }
    SubscriptionList<Telemetry::Position>& position_subscriptions() { return position_subscriptions_; }
    SubscriptionList<Telemetry::FlightMode>& flight_mode_subscriptions() { return flight_mode_subscriptions_; }
    SubscriptionList<Telemetry::Battery>& battery_subscriptions() { return battery_subscriptions_; }

    // Sends a command to the autopilot; the completion runs exactly once, without locks held.
    void send_command(const CommandRequest& request, CommandSender::Completion completion);
    ParamClient& params() { return params_; }
    MissionClient& mission() { return mission_; }

    // Sends one message to this system over the link and peer it was last heard on. A system that
    // has only ever sent MAVLink 1 may read nothing else: it gets MAVLink 1 frames, without the
    // extension fields, until its first MAVLink 2 frame. Every message this library sends has a
    // MAVLink 1 form; one without (an id above 255) would not be sent to such a system.
    template <typename Msg>
    void send(const Msg& message)
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        codec::FrameBuffer buffer{};
        const std::size_t n =
            codec::write_frame(message, {link_->next_sequence(), own_.system_id, own_.component_id}, buffer,
                               speaks_mavlink2_.load() ? 2 : 1);
        if (n > 0) {
            link_->send(std::span<const std::uint8_t>(buffer.data(), n), peer_);
        }
    }

private:
    SystemImpl(std::shared_ptr<CallbackExecutor> executor, std::shared_ptr<EventLoop> loop, std::shared_ptr<Link> link,
               std::uint8_t system_id, Identity own, std::function<void()> on_change);
    // What a frame changed of the system's own state.
    struct Arrival {
        bool became_connected = false;
        bool new_autopilot = false;
        bool request_now = false;  // the version and home requests are due
    };
    // The frame's sender, protocol version and component; a heartbeat's connection and role.
    Arrival note_arrival_locked(const codec::FrameView& frame, const PeerAddress& peer, Clock::time_point now);
    // Hands the frame to the service it is for: commands, parameters or missions.
    void route_to_services(const codec::FrameView& frame, Clock::time_point now);
    // The subscribers, of what changed; on_change once connected or once an autopilot is heard.
    void notify(const TelemetryCache::Changes& changes, const Arrival& arrival);

    // Timer handlers; each returns its next deadline.
    std::optional<Clock::time_point> check_connection(Clock::time_point now);
    std::optional<Clock::time_point> run_due_work(Clock::time_point now);
    [[nodiscard]] std::optional<Clock::time_point> next_work_deadline() const;
    // A service set a deadline: the work timer runs by then.
    void schedule(Clock::time_point deadline);

    void transmit_command(const CommandRequest& request, std::uint8_t confirmation);
    void transmit_param(const ParamClient::Request& request);
    void request_message(std::uint16_t message_id);

    const std::shared_ptr<CallbackExecutor> executor_;
    const std::shared_ptr<EventLoop> loop_;
    const std::uint64_t link_id_;
    const std::uint8_t system_id_;
    const Identity own_;
    const std::function<void()> on_change_;

    // Set once by create(), before the system is shared.
    EventLoop::Id connection_timer_{0};
    EventLoop::Id work_timer_{0};

    mutable std::mutex mutex_;
    // Dropped on close(): the link's frame routing holds this system, so keeping the link would
    // keep both alive for good.
    std::shared_ptr<Link> link_;
    PeerAddress peer_{};
    bool closed_{false};
    std::atomic<bool> connected_{false};  // written under mutex_; read without it
    std::atomic<bool> speaks_mavlink2_{false};  // likewise
    Clock::time_point last_heartbeat_{};
    std::set<std::uint8_t> components_;
    bool autopilot_heard_{false};
    SystemRole last_role_{SystemRole::Unknown};
    // Asked for after each connection until they arrive; nothing is asked before the autopilot
    // has been heard.
    RequestBackoff version_request_;
    RequestBackoff home_request_;

    TelemetryCache telemetry_;
    CommandSender commands_;
    ParamClient params_;
    MissionClient mission_;
    SubscriptionList<bool> is_connected_subscriptions_;
    SubscriptionList<Telemetry::Position> position_subscriptions_;
    SubscriptionList<Telemetry::FlightMode> flight_mode_subscriptions_;
    SubscriptionList<Telemetry::Battery> battery_subscriptions_;
};

}  // namespace veltraxon::mav::detail
