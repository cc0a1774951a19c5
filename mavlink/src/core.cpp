#include "core.h"

#include <algorithm>
#include <tuple>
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

std::shared_ptr<Core> Core::create(const GroundStation::Configuration& configuration)
{
    // Each thread keeps its object alive until stopped, so a failure half-way stops what started.
    const auto loop = EventLoop::create();
    std::shared_ptr<CallbackExecutor> executor;
    try {
        executor = CallbackExecutor::create();
        std::shared_ptr<Core> core(new Core(configuration, executor, loop));
        Core* raw = core.get();
        core->heartbeat_timer_ = loop->add_timer(std::weak_ptr<const void>(core), [raw](Clock::time_point now) {
            raw->send_heartbeats();
            return std::optional<Clock::time_point>(now + kHeartbeatInterval);
        });
        loop->arm_at(core->heartbeat_timer_, Clock::now());
        return core;
    } catch (...) {
        loop->stop();
        if (executor) {
            executor->stop();
        }
        throw;
    }
}

Core::Core(const GroundStation::Configuration& configuration, std::shared_ptr<CallbackExecutor> executor,
           std::shared_ptr<EventLoop> loop)
    : configuration_(configuration), executor_(std::move(executor)), loop_(std::move(loop)),
      datagram_batch_(std::make_shared<DatagramBatch>()), new_system_subscriptions_(executor_)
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
    ConnectionResult result = ConnectionResult::ConnectionError;
    std::shared_ptr<Link> link;
    if (const auto* udp = std::get_if<UdpEndpoint>(&endpoint)) {
        std::tie(result, link) = UdpLink::open(id, *udp, loop_, datagram_batch_);
    } else {
        std::tie(result, link) = SerialLink::open(id, std::get<SerialEndpoint>(endpoint), loop_);
    }
    if (result != ConnectionResult::Success) {
        return {result, ConnectionHandle{}};
    }
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            link->close();
            return {ConnectionResult::ConnectionError, ConnectionHandle{}};
        }
        links_.emplace(id, LinkEntry{link, {}});
    }
    // Frames arrive on the loop thread; the loop stops before the core goes (shutdown).
    auto routes = std::make_shared<Routes>();
    const bool started = link->start(
        [this, id, routes](const codec::FrameView& frame, const PeerAddress& peer) {
            on_frame(id, *routes, frame, peer);
        },
        [this, id] { on_link_closed(id); });
    if (!started) {
        {
            std::lock_guard lock(mutex_);
            links_.erase(id);
        }
        link->close();
        return {ConnectionResult::SocketError, ConnectionHandle{}};
    }
    return {ConnectionResult::Success, ConnectionHandle{id}};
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
        link = std::move(it->second.link);
        gone = std::move(it->second.systems);
        links_.erase(it);
        std::erase_if(systems_, [&](const Known& k) { return k.impl->link_id() == handle.id(); });
    }
    // Outside the lock: the loop may be waiting for it in discover() while it handles this link.
    link->close();
    for (const auto& k : gone) {
        k.impl->close();
    }
    on_system_changed(handle.id());
}

void Core::on_link_closed(std::uint64_t link_id)
{
    std::vector<Known> systems;
    {
        std::lock_guard lock(mutex_);
        const auto it = links_.find(link_id);
        if (it == links_.end()) {
            return;  // removed meanwhile
        }
        it->second.closed = true;
        systems = it->second.systems;
    }
    // Nothing reaches these systems any more: they show as disconnected at once, and what was
    // waiting for them ends now instead of timing out.
    for (const auto& k : systems) {
        k.impl->close();
    }
    on_system_changed(link_id);
}

bool Core::is_connection_open(std::uint64_t link_id) const
{
    std::lock_guard lock(mutex_);
    const auto it = links_.find(link_id);
    return it != links_.end() && !it->second.closed;
}

std::vector<std::shared_ptr<System>> Core::systems(std::optional<std::uint64_t> link_id) const
{
    std::lock_guard lock(mutex_);
    const std::vector<Known>* known = &systems_;
    if (link_id) {
        const auto it = links_.find(*link_id);
        if (it == links_.end()) {
            return {};
        }
        known = &it->second.systems;
    }
    std::vector<std::shared_ptr<System>> out;
    out.reserve(known->size());
    for (const auto& k : *known) {
        out.push_back(k.system);
    }
    return out;
}

std::optional<std::shared_ptr<System>> Core::find_autopilot_locked(std::optional<std::uint64_t> link_id) const
{
    const std::vector<Known>* known = &systems_;
    if (link_id) {
        const auto it = links_.find(*link_id);
        if (it == links_.end()) {
            return std::nullopt;
        }
        known = &it->second.systems;
    }
    for (const auto& k : *known) {
        if (k.impl->is_connected() && k.impl->has_autopilot()) {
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

std::uint64_t Core::subscribe_on_new_system(std::uint64_t link_id, std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    auto& list = link_system_subscriptions_[link_id];
    if (!list) {
        list = std::make_shared<SubscriptionList<>>(executor_);
    }
    return list->subscribe(std::move(callback));
}

void Core::unsubscribe_on_new_system(std::uint64_t link_id, std::uint64_t id)
{
    std::shared_ptr<SubscriptionList<>> list;
    {
        std::lock_guard lock(mutex_);
        const auto it = link_system_subscriptions_.find(link_id);
        if (it == link_system_subscriptions_.end()) {
            return;
        }
        list = it->second;
    }
    // Outside the mutex: this waits for a running call of the subscriber.
    list->unsubscribe(id);
    std::lock_guard lock(mutex_);
    const auto it = link_system_subscriptions_.find(link_id);
    if (it != link_system_subscriptions_.end() && it->second == list && list->empty()) {
        link_system_subscriptions_.erase(it);
    }
}

void Core::shutdown()
{
    std::map<std::uint64_t, LinkEntry> links;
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
    // No frame or timer is handled any more once the loop has stopped.
    loop_->stop();
    for (auto& [id, entry] : links) {
        entry.link->close();
    }
    for (auto& k : systems) {
        k.impl->close();
    }
    // Completions posted above still run before the callback thread ends.
    executor_->stop();
}

void Core::on_frame(std::uint64_t link_id, Routes& routes, const codec::FrameView& frame, const PeerAddress& peer)
{
    if (frame.system_id == 0 ||
        (frame.system_id == configuration_.get_system_id() && frame.component_id == configuration_.get_component_id())) {
        return;
    }
    const auto now = Clock::now();
    const auto known = routes.find(frame.system_id);
    if (known != routes.end()) {
        known->second->handle(frame, peer, now);
        return;
    }
    auto impl = discover(link_id, frame.system_id);
    if (!impl) {
        return;
    }
    routes.emplace(frame.system_id, impl);
    impl->handle(frame, peer, now);
    on_system_changed(link_id);
}

std::shared_ptr<SystemImpl> Core::discover(std::uint64_t link_id, std::uint8_t system_id)
{
    std::lock_guard lock(mutex_);
    if (shut_down_) {
        return nullptr;
    }
    const auto link = links_.find(link_id);
    if (link == links_.end()) {
        return nullptr;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    auto impl = SystemImpl::create(executor_, loop_, link->second.link, system_id,
                                   Identity{configuration_.get_system_id(), configuration_.get_component_id()}, [weak, link_id] {
                                       if (auto core = weak.lock()) {
                                           core->on_system_changed(link_id);
                                       }
                                   });
    const Known known{impl, std::make_shared<System>(impl)};
    link->second.systems.push_back(known);
    systems_.push_back(known);
    return impl;
}

void Core::on_system_changed(std::uint64_t link_id)
{
    std::shared_ptr<SubscriptionList<>> link_subscriptions;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = link_system_subscriptions_.find(link_id); it != link_system_subscriptions_.end()) {
            link_subscriptions = it->second;
        }
    }
    changed_.notify_all();
    new_system_subscriptions_.notify();
    if (link_subscriptions) {
        link_subscriptions->notify();
    }
}

void Core::send_heartbeats()
{
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(mutex_);
        links.reserve(links_.size());
        for (const auto& [id, entry] : links_) {
            // Only when asked to stay quiet do we wait for a vehicle before sending.
            if (configuration_.get_always_send_heartbeats() ||
                std::any_of(entry.systems.begin(), entry.systems.end(),
                            [](const Known& k) { return k.impl->is_connected(); })) {
                links.push_back(entry.link);
            }
        }
    }
    const msg::Heartbeat hb = our_heartbeat(configuration_.get_component_type());
    for (const auto& link : links) {
        codec::FrameBuffer buffer{};
        const std::size_t n = codec::write_frame(
            hb, {link->next_sequence(), configuration_.get_system_id(), configuration_.get_component_id()}, buffer);
        link->send_to_all(std::span<const std::uint8_t>(buffer.data(), n));
    }
}

}  // namespace veltraxon::mav::detail
