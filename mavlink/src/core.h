#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "callback_executor.h"
#include "link.h"
#include "subscription_list.h"
#include "system_impl.h"
#include "veltraxon/mav/mavsdk.h"

namespace veltraxon::mav::detail {

// The shared core behind Mavsdk: links, the systems heard on them, our heartbeat and the tick
// that drives timeouts. Systems are kept per (link, system id).
class Core : public std::enable_shared_from_this<Core> {
public:
    static constexpr auto kTickInterval = std::chrono::milliseconds(20);
    static constexpr auto kHeartbeatInterval = std::chrono::seconds(1);

    static std::shared_ptr<Core> create(const Mavsdk::Configuration& configuration);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    std::pair<ConnectionResult, ConnectionHandle> add_connection(const std::string& url, ForwardingOption forwarding);
    void remove_connection(ConnectionHandle handle);
    std::vector<std::shared_ptr<System>> systems(std::optional<std::uint64_t> link_id) const;
    std::optional<std::shared_ptr<System>> first_autopilot(double timeout_s, std::optional<std::uint64_t> link_id);
    std::uint64_t subscribe_on_new_system(std::function<void()> callback);
    void unsubscribe_on_new_system(std::uint64_t id);
    // Closes the links, ends pending work (its completions still run) and stops the threads.
    void shutdown();

private:
    struct Known {
        std::shared_ptr<SystemImpl> impl;
        std::shared_ptr<System> system;
    };

    explicit Core(const Mavsdk::Configuration& configuration);
    void on_frame(std::uint64_t link_id, const codec::FrameView& frame, const PeerAddress& peer);
    void on_system_changed();
    void tick_loop(const std::stop_token& stop);
    void send_heartbeats();
    [[nodiscard]] std::optional<std::shared_ptr<System>> find_autopilot_locked(
        std::optional<std::uint64_t> link_id) const;

    const Mavsdk::Configuration configuration_;
    const std::shared_ptr<CallbackExecutor> executor_;
    SubscriptionList<> new_system_subscriptions_;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::uint64_t, std::shared_ptr<Link>> links_;
    std::vector<Known> systems_;
    std::uint64_t last_link_id_{0};
    bool shut_down_{false};
    std::jthread ticker_;
};

}  // namespace veltraxon::mav::detail
