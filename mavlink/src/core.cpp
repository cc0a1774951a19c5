#include "core.h"

#include <algorithm>
#include <variant>

#include "connection_url.h"
#include "serial_link.h"
#include "udp_link.h"
#include "veltraxon/mav/codec/messages.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kMavTypeGcs = 6;
constexpr std::uint8_t kMavTypeGeneric = 0;
constexpr std::uint8_t kMavTypeOnboardController = 18;
constexpr std::uint8_t kMavTypeCamera = 30;
constexpr std::uint8_t kMavTypeGimbal = 26;
constexpr std::uint8_t kMavAutopilotInvalid = 8;
constexpr std::uint8_t kMavStateActive = 4;

msg::Heartbeat our_heartbeat(ComponentType type)
{
    msg::Heartbeat hb;
    switch (type) {
    case ComponentType::GroundStation: hb.type = kMavTypeGcs; break;
    case ComponentType::CompanionComputer: hb.type = kMavTypeOnboardController; break;
    case ComponentType::Camera: hb.type = kMavTypeCamera; break;
    case ComponentType::Gimbal: hb.type = kMavTypeGimbal; break;
    default: hb.type = kMavTypeGeneric; break;
    }
    hb.autopilot = kMavAutopilotInvalid;
    hb.base_mode = 0;
    hb.custom_mode = 0;
    hb.system_status = kMavStateActive;
    return hb;
}

}  // namespace

std::shared_ptr<Core> Core::create(const Mavsdk::Configuration& configuration)
{
    std::shared_ptr<Core> core(new Core(configuration));
    core->ticker_ = std::jthread([raw = core.get()](const std::stop_token& stop) { raw->tick_loop(stop); });
    return core;
}

Core::Core(const Mavsdk::Configuration& configuration)
    : configuration_(configuration), executor_(CallbackExecutor::create()), new_system_subscriptions_(executor_)
{
}

Core::~Core()
{
    shutdown();
}

std::pair<ConnectionResult, ConnectionHandle> Core::add_connection(const std::string& url, ForwardingOption forwarding)
{
    if (forwarding != ForwardingOption::ForwardingOff) {
        return {ConnectionResult::NotImplemented, ConnectionHandle{}};
    }
    const auto parsed = parse_connection_url(url);
    if (const auto* error = std::get_if<ConnectionResult>(&parsed)) {
        return {*error, ConnectionHandle{}};
    }
    const Endpoint& endpoint = std::get<Endpoint>(parsed);

    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            return {ConnectionResult::ConnectionError, ConnectionHandle{}};
        }
        id = ++last_link_id_;
    }
    // The link calls back on its own thread; the core outlives it (links close before the core).
    auto frame_callback = [this, id](const codec::FrameView& frame, const PeerAddress& peer) {
        on_frame(id, frame, peer);
    };
    ConnectionResult result = ConnectionResult::ConnectionError;
    std::shared_ptr<Link> link;
    if (const auto* udp = std::get_if<UdpEndpoint>(&endpoint)) {
        auto opened = UdpLink::open(id, *udp, frame_callback);
        result = opened.first;
        link = std::move(opened.second);
    } else {
        auto opened = SerialLink::open(id, std::get<SerialEndpoint>(endpoint), frame_callback);
        result = opened.first;
        link = std::move(opened.second);
    }
    if (result != ConnectionResult::Success) {
        return {result, ConnectionHandle{}};
    }
    {
        std::lock_guard lock(mutex_);
        if (!shut_down_) {
            links_.emplace(id, link);
            return {ConnectionResult::Success, ConnectionHandle{id}};
        }
    }
    link->close();
    return {ConnectionResult::ConnectionError, ConnectionHandle{}};
}

void Core::remove_connection(ConnectionHandle handle)
{
    std::shared_ptr<Link> link;
    std::vector<Known> gone;
    {
        std::lock_guard lock(mutex_);
        const auto it = links_.find(handle.id());
        if (it == links_.end()) {
            return;
        }
        link = it->second;
        links_.erase(it);
        const auto split = std::stable_partition(systems_.begin(), systems_.end(), [&](const Known& k) {
            return k.impl->link_id() != handle.id();
        });
        gone.assign(std::make_move_iterator(split), std::make_move_iterator(systems_.end()));
        systems_.erase(split, systems_.end());
    }
    // Outside the lock: the link thread may be waiting for it in on_frame.
    link->close();
    for (const auto& k : gone) {
        k.impl->close();
    }
    on_system_changed();
}

std::vector<std::shared_ptr<System>> Core::systems(std::optional<std::uint64_t> link_id) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<System>> out;
    for (const auto& k : systems_) {
        if (!link_id || k.impl->link_id() == *link_id) {
            out.push_back(k.system);
        }
    }
    return out;
}

std::optional<std::shared_ptr<System>> Core::find_autopilot_locked(std::optional<std::uint64_t> link_id) const
{
    for (const auto& k : systems_) {
        if ((!link_id || k.impl->link_id() == *link_id) && k.impl->is_connected() && k.impl->has_autopilot()) {
            return k.system;
        }
    }
    return std::nullopt;
}

std::optional<std::shared_ptr<System>> Core::first_autopilot(double timeout_s, std::optional<std::uint64_t> link_id)
{
    std::unique_lock lock(mutex_);
    std::optional<std::shared_ptr<System>> found;
    auto ready = [&] {
        found = find_autopilot_locked(link_id);
        return found.has_value() || shut_down_;
    };
    if (timeout_s < 0) {
        changed_.wait(lock, ready);
    } else {
        changed_.wait_for(lock, std::chrono::duration<double>(timeout_s), ready);
    }
    return found;
}

std::uint64_t Core::subscribe_on_new_system(std::function<void()> callback)
{
    return new_system_subscriptions_.subscribe(std::move(callback));
}

void Core::unsubscribe_on_new_system(std::uint64_t id)
{
    new_system_subscriptions_.unsubscribe(id);
}

void Core::shutdown()
{
    std::map<std::uint64_t, std::shared_ptr<Link>> links;
    std::vector<Known> systems;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            return;
        }
        shut_down_ = true;
        links.swap(links_);
        systems = systems_;
    }
    changed_.notify_all();
    ticker_.request_stop();
    if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) {
        ticker_.join();
    }
    for (auto& [id, link] : links) {
        link->close();
    }
    for (auto& k : systems) {
        k.impl->close();
    }
    // Completions posted above still run before the callback thread ends.
    executor_->stop();
}

void Core::on_frame(std::uint64_t link_id, const codec::FrameView& frame, const PeerAddress& peer)
{
    if (frame.system_id == 0 ||
        (frame.system_id == configuration_.get_system_id() && frame.component_id == configuration_.get_component_id())) {
        return;
    }
    std::shared_ptr<SystemImpl> impl;
    bool created = false;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            return;
        }
        const auto it = std::find_if(systems_.begin(), systems_.end(), [&](const Known& k) {
            return k.impl->link_id() == link_id && k.impl->system_id() == frame.system_id;
        });
        if (it != systems_.end()) {
            impl = it->impl;
        } else {
            const auto link = links_.find(link_id);
            if (link == links_.end()) {
                return;
            }
            std::weak_ptr<Core> weak = weak_from_this();
            impl = std::make_shared<SystemImpl>(
                executor_, link->second, frame.system_id,
                Identity{configuration_.get_system_id(), configuration_.get_component_id()}, [weak] {
                    if (auto core = weak.lock()) {
                        core->on_system_changed();
                    }
                });
            systems_.push_back({impl, std::make_shared<System>(impl)});
            created = true;
        }
    }
    impl->handle(frame, peer, Clock::now());
    if (created) {
        on_system_changed();
    }
}

void Core::on_system_changed()
{
    {
        std::lock_guard lock(mutex_);
    }
    changed_.notify_all();
    new_system_subscriptions_.notify();
}

void Core::tick_loop(const std::stop_token& stop)
{
    auto next_heartbeat = Clock::now();
    std::mutex sleep_mutex;
    std::condition_variable_any sleep;
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        if (now >= next_heartbeat) {
            send_heartbeats();
            next_heartbeat = now + kHeartbeatInterval;
        }
        std::vector<std::shared_ptr<SystemImpl>> systems;
        {
            std::lock_guard lock(mutex_);
            for (const auto& k : systems_) {
                systems.push_back(k.impl);
            }
        }
        for (const auto& s : systems) {
            s->tick(now);
        }
        std::unique_lock lock(sleep_mutex);
        sleep.wait_for(lock, stop, kTickInterval, [] { return false; });
    }
}

void Core::send_heartbeats()
{
    std::vector<std::shared_ptr<Link>> links;
    std::vector<std::uint64_t> links_with_system;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, link] : links_) {
            links.push_back(link);
        }
        for (const auto& k : systems_) {
            if (k.impl->is_connected()) {
                links_with_system.push_back(k.impl->link_id());
            }
        }
    }
    const msg::Heartbeat hb = our_heartbeat(configuration_.get_component_type());
    for (const auto& link : links) {
        // Only when asked to stay quiet do we wait for a vehicle before sending.
        if (!configuration_.get_always_send_heartbeats() &&
            std::find(links_with_system.begin(), links_with_system.end(), link->id()) == links_with_system.end()) {
            continue;
        }
        codec::FrameBuffer buffer{};
        const std::size_t n = codec::write_frame(
            hb, {link->next_sequence(), configuration_.get_system_id(), configuration_.get_component_id()}, buffer);
        link->send_to_all(std::span<const std::uint8_t>(buffer.data(), n));
    }
}

}  // namespace veltraxon::mav::detail
