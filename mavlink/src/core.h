#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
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
// callback executor (user code). Systems are kept per (link, system id). Nothing that one link's
// frames or discoveries go through is shared with another link: no lock of the whole core sits on
// that path.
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
        std::uint64_t discovered{0};  // order of discovery over every link
    };
    // One link, the systems heard on it and the subscribers to them, guarded by the link's own
    // mutex: a frame or a discovery on one link never waits for another link. Kept after the link
    // is removed for as long as it has subscribers, so that an unsubscribe still finds them.
    struct LinkEntry {
        explicit LinkEntry(std::shared_ptr<CallbackExecutor> executor) : subscribers(std::move(executor)) {}
        std::mutex mutex;
        std::shared_ptr<Link> link;  // empty before the link is open and once it is removed
        std::vector<Known> systems;  // in the order they were discovered
        bool removed{false};
        bool closed{false};  // by itself: its device went away
        SubscriptionList<> subscribers;
        // Under the mutex.
        [[nodiscard]] bool has_connected_system() const;
    };
    // The links by id, spread over shards with a mutex each: looking up one link locks one shard.
    class LinkTable {
    public:
        [[nodiscard]] std::shared_ptr<LinkEntry> find(std::uint64_t id) const;
        // Runs fn(state) under the shard's lock with the link's state, made by make() if absent.
        template <typename Make, typename Fn>
        auto with(std::uint64_t id, Make make, Fn fn);
        // Drops the entry when it is still `state` and has neither a link nor subscribers.
        void drop_if_unused(std::uint64_t id, const std::shared_ptr<LinkEntry>& state);
        [[nodiscard]] std::vector<std::shared_ptr<LinkEntry>> all() const;

    private:
        static constexpr std::size_t kShards = 64;
        struct Shard {
            mutable std::mutex mutex;
            std::unordered_map<std::uint64_t, std::shared_ptr<LinkEntry>> links;
        };
        Shard& shard(std::uint64_t id) { return shards_[id % kShards]; }
        const Shard& shard(std::uint64_t id) const { return shards_[id % kShards]; }
        std::array<Shard, kShards> shards_;
    };
    // The systems of one link by system id. Only the loop thread uses it, while it handles that
    // link's input, so routing a frame takes no lock that other links' frames or callers share.
    using Routes = std::unordered_map<std::uint8_t, std::shared_ptr<SystemImpl>>;

    Core(const GroundStation::Configuration& configuration, std::shared_ptr<CallbackExecutor> executor,
         std::shared_ptr<EventLoop> loop);
    void on_frame(const std::shared_ptr<LinkEntry>& state, Routes& routes, const codec::FrameView& frame,
                  const PeerAddress& peer);
    // A frame from a system not heard on the link before; nothing when the link is going away.
    std::shared_ptr<SystemImpl> discover(const std::shared_ptr<LinkEntry>& state, std::uint8_t system_id);
    void on_system_changed(const std::shared_ptr<LinkEntry>& state);
    // Keeps the link among those our heartbeat goes to while a system on it is connected.
    void track_heartbeat(const std::shared_ptr<LinkEntry>& state);
    // The links to look at for the heartbeat: those with a connected system, or every link when
    // the configuration asks for heartbeats on every link.
    std::vector<std::shared_ptr<LinkEntry>> heartbeat_candidates();
    // On the loop thread: the link closed by itself.
    void on_link_closed(const std::shared_ptr<LinkEntry>& state);
    void send_heartbeats();
    [[nodiscard]] std::optional<std::shared_ptr<System>> find_autopilot(std::optional<std::uint64_t> link_id) const;

    const GroundStation::Configuration configuration_;
    const std::shared_ptr<CallbackExecutor> executor_;
    const std::shared_ptr<EventLoop> loop_;
    const std::shared_ptr<DatagramBatch> datagram_batch_;  // the loop thread's
    EventLoop::Id heartbeat_timer_{0};
    LinkTable links_;
    std::atomic<std::uint64_t> last_link_id_{0};
    std::atomic<std::uint64_t> discoveries_{0};
    std::atomic<bool> shut_down_{false};
    // The links with a connected system, as their systems connect and are lost: the heartbeat
    // costs nothing for the links that wait for a vehicle.
    std::mutex heartbeat_mutex_;
    std::unordered_map<const LinkEntry*, std::weak_ptr<LinkEntry>> heartbeat_links_;
    // Subscribers to every link's systems.
    SubscriptionList<> new_system_subscriptions_;
    // Only for callers waiting in first_autopilot, whom a change wakes while there are any.
    mutable std::mutex waiters_mutex_;
    std::condition_variable_any changed_;
    std::atomic<std::size_t> waiters_{0};
};

}  // namespace veltraxon::mav::detail
