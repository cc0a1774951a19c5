#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "callback_executor.h"
#include "datagram_batch.h"
#include "event_loop.h"
#include "link.h"
#include "subscription_list.h"
#include "system_impl.h"
#include "veltraxon/mav/ground_station.h"

namespace veltraxon::mav::detail {

// The shared core behind GroundStation: links, the systems heard on them and our heartbeat. Two threads
// serve any number of links and vehicles: the event loop (every link's input, every timer) and the
// callback executor (user code). Systems are kept per (link, system id).
class Core : public std::enable_shared_from_this<Core> {
public:
    static constexpr auto kHeartbeatInterval = std::chrono::seconds(1);

    static std::shared_ptr<Core> create(const GroundStation::Configuration& configuration);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    std::pair<ConnectionResult, ConnectionHandle> add_connection(const std::string& url, ForwardingOption forwarding);
    void remove_connection(ConnectionHandle handle);
    [[nodiscard]] bool is_connection_open(std::uint64_t link_id) const;
    std::vector<std::shared_ptr<System>> systems(std::optional<std::uint64_t> link_id) const;
    std::optional<std::shared_ptr<System>> first_autopilot(double timeout_s, std::optional<std::uint64_t> link_id);
    std::uint64_t subscribe_on_new_system(std::function<void()> callback);
    void unsubscribe_on_new_system(std::uint64_t id);
    // The same for the systems of one link only: a change on a link calls its own subscribers and
    // no other link's, so many links waiting for their vehicles cost one call per change.
    std::uint64_t subscribe_on_new_system(std::uint64_t link_id, std::function<void()> callback);
    void unsubscribe_on_new_system(std::uint64_t link_id, std::uint64_t id);
    // Closes the links, ends pending work (its completions still run) and stops the threads.
    void shutdown();

private:
    struct Known {
        std::shared_ptr<SystemImpl> impl;
        std::shared_ptr<System> system;
    };
    struct LinkEntry {
        std::shared_ptr<Link> link;
        std::vector<Known> systems;  // heard on this link, in the order they were discovered
        bool closed{false};          // by itself: its device went away
    };
    // The systems of one link by system id. Only the loop thread uses it, while it handles that
    // link's input, so routing a frame takes no lock that other links' frames or callers share.
    using Routes = std::unordered_map<std::uint8_t, std::shared_ptr<SystemImpl>>;

    Core(const GroundStation::Configuration& configuration, std::shared_ptr<CallbackExecutor> executor,
         std::shared_ptr<EventLoop> loop);
    void on_frame(std::uint64_t link_id, Routes& routes, const codec::FrameView& frame, const PeerAddress& peer);
    // A frame from a system not heard on the link before; nothing when the link is going away.
    std::shared_ptr<SystemImpl> discover(std::uint64_t link_id, std::uint8_t system_id);
    void on_system_changed(std::uint64_t link_id);
    // On the loop thread: the link closed by itself.
    void on_link_closed(std::uint64_t link_id);
    void send_heartbeats();
    [[nodiscard]] std::optional<std::shared_ptr<System>> find_autopilot_locked(
        std::optional<std::uint64_t> link_id) const;

    const GroundStation::Configuration configuration_;
    const std::shared_ptr<CallbackExecutor> executor_;
    const std::shared_ptr<EventLoop> loop_;
    const std::shared_ptr<DatagramBatch> datagram_batch_;  // the loop thread's
    SubscriptionList<> new_system_subscriptions_;
    EventLoop::Id heartbeat_timer_{0};

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::uint64_t, LinkEntry> links_;
    // Subscribers to one link's systems, by link id; kept apart from links_ so that an unsubscribe
    // after the link's removal still finds its list. A list goes when its last subscriber does.
    std::map<std::uint64_t, std::shared_ptr<SubscriptionList<>>> link_system_subscriptions_;
    std::vector<Known> systems_;  // every link's, in the order they were discovered
    std::uint64_t last_link_id_{0};
    bool shut_down_{false};
};

}  // namespace veltraxon::mav::detail
