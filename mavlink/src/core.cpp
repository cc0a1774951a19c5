/*
 * Turns connection URLs into links, routes their frames to the systems heard on them, and sends
 * our heartbeat. A frame arrives on the loop thread, is looked up in its link's own route map and,
 * if its sender is new there, makes discover create the system. What changes in a system or link
 * ends in on_system_changed, which updates the heartbeat set, notifies subscribers and wakes
 * callers of first_autopilot. A link's state has its own mutex, taken after the shard, heartbeat
 * or waiter mutex where they nest. Links and systems are closed with none of these held, because
 * closing can wait for, or lead back to, code that takes them.
 */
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

// A component type without a case of its own is announced as generic. The autopilot field holds
// the invalid value for every type, which in MAVLink marks a component that is not a flight
// controller; a gimbal thus sends type 26 with autopilot 8.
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
        // The timer holds the core weakly, so it does not keep it alive. The loop locks that owner
        // before it calls the handler and skips the call if it is gone, which is what makes the
        // raw pointer valid inside.
        core->heartbeat_timer_ = loop->add_timer(std::weak_ptr<const void>(core), [raw](Clock::time_point now) {
            raw->send_heartbeats();
            // Counted from the time of this pass, not from the old deadline: a heartbeat due at
            // 10.0 s but run at 10.3 s is next due at 11.3 s. After a long stall one heartbeat
            // goes out instead of a burst.
            return std::optional<Clock::time_point>(now + kHeartbeatInterval);
        });
        loop->arm_at(core->heartbeat_timer_, Clock::now());
        return core;
    } catch (...) {
        // If the core was already built, unwinding has destroyed it and so run its shutdown;
        // stopping the loop again then finds no thread to join. The executor is still null when
        // its own creation threw.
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
    // Does nothing after an explicit shutdown. Weak references to the core no longer lock here, so
    // the change callbacks held by its systems have no effect while those are closed. This can run
    // on the loop thread, when the timer's lock on its owner was the last reference; the loop then
    // does not join itself.
    shutdown();
}

// The shared pointer keeps the entry alive after the shard is unlocked, even if it is dropped from
// the table meanwhile. Its contents still need the entry's own mutex.
std::shared_ptr<Core::LinkEntry> Core::LinkTable::find(std::uint64_t id) const
{
    const Shard& s = shard(id);
    std::lock_guard lock(s.mutex);
    const auto it = s.links.find(id);
    return it == s.links.end() ? nullptr : it->second;
}

template <typename Make, typename Fn>
auto Core::LinkTable::with(std::uint64_t id, Make make, Fn fn)
{
    // The lock is held through make and fn, so neither may call back into the table: the same
    // shard's mutex would be locked twice.
    Shard& s = shard(id);
    std::lock_guard lock(s.mutex);
    auto& state = s.links[id];
    if (!state) {
        state = make();
    }
    return fn(state);
}

void Core::LinkTable::drop_if_unused(std::uint64_t id, const std::shared_ptr<LinkEntry>& state)
{
    Shard& s = shard(id);
    std::lock_guard lock(s.mutex);
    const auto it = s.links.find(id);
    // The id may have been dropped and made anew since the caller looked it up, hence the
    // comparison with its entry. New subscribers come in through with(), under this same shard
    // lock, so none can appear between this check and the erase.
    if (it == s.links.end() || it->second != state || !state->subscribers.empty()) {
        return;
    }
    {
        std::lock_guard link_lock(state->mutex);
        if (state->link) {
            return;
        }
    }
    s.links.erase(it);
}

// Shards are locked one after another, so this is no snapshot: a link added to a shard already
// visited is missed. The order follows shards and hashing, not ids.
std::vector<std::shared_ptr<Core::LinkEntry>> Core::LinkTable::all() const
{
    std::vector<std::shared_ptr<LinkEntry>> out;
    for (const Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        for (const auto& [id, state] : s.links) {
            out.push_back(state);
        }
    }
    return out;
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
    if (shut_down_) {
        return {ConnectionResult::ConnectionError, ConnectionHandle{}};
    }
    // Ids start at 1 and are not handed out twice. A failed attempt uses one up: if the first link
    // opens and the second does not, the third gets id 3.
    const std::uint64_t id = ++last_link_id_;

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
    // Stored before start, because discover refuses frames while the entry has no link. It is also
    // stored before the flag is read below, while shutdown sets the flag before it walks the
    // table, so at least one side notices the other. The entry may exist already, made by an early
    // subscriber and marked removed, which is why both flags are reset.
    const auto state = links_.with(
        id, [this] { return std::make_shared<LinkEntry>(executor_); },
        [&](const std::shared_ptr<LinkEntry>& entry) {
            std::lock_guard lock(entry->mutex);
            entry->link = link;
            entry->removed = false;
            entry->closed = false;
            return entry;
        });
    // A shutdown that began meanwhile may have missed this link: it is closed here instead.
    bool started = !shut_down_;
    if (started) {
        // Frames arrive on the loop thread; the loop stops before the core goes (shutdown), and a
        // removed link is closed, which waits for a frame under way, before its state goes.
        auto routes = std::make_shared<Routes>();
        started = link->start(
            [this, state, routes](const codec::FrameView& frame, const PeerAddress& peer) {
                on_frame(state, *routes, frame, peer);
            },
            [this, state] { on_link_closed(state); });
    }
    if (!started) {
        {
            // The link is taken out first, since drop_if_unused keeps an entry that has one. An
            // entry with subscribers stays, so they can still unsubscribe.
            std::lock_guard lock(state->mutex);
            state->link.reset();
            state->removed = true;
        }
        links_.drop_if_unused(id, state);
        link->close();
        return {shut_down_ ? ConnectionResult::ConnectionError : ConnectionResult::SocketError, ConnectionHandle{}};
    }
    return {ConnectionResult::Success, ConnectionHandle{id}};
}

void Core::remove_connection(ConnectionHandle handle)
{
    const auto state = links_.find(handle.id());
    if (!state) {
        return;
    }
    std::shared_ptr<Link> link;
    std::vector<Known> gone;
    {
        std::lock_guard lock(state->mutex);
        // Of two concurrent calls the first to set the flag does the work. An entry holding
        // subscribers alone is marked removed too, so it is left as it is.
        if (state->removed) {
            return;
        }
        state->removed = true;
        // Moved out here and closed after unlocking: close waits for a frame under way, and that
        // frame may itself be waiting for this mutex in discover.
        link = std::move(state->link);
        gone = std::move(state->systems);
        state->systems.clear();
    }
    links_.drop_if_unused(handle.id(), state);
    // The link's input stops before anything else of it goes; a frame under way may still be
    // discovering a system, which then finds the link removed.
    if (link) {
        link->close();
    }
    for (const auto& k : gone) {
        k.impl->close();
    }
    // With the link gone from its entry, this also takes it out of the heartbeat set.
    on_system_changed(state);
}

void Core::on_link_closed(const std::shared_ptr<LinkEntry>& state)
{
    std::vector<Known> systems;
    {
        std::lock_guard lock(state->mutex);
        if (state->removed) {
            return;  // removed meanwhile
        }
        state->closed = true;
        // Copied, not moved: the systems stay listed, as disconnected, and the link stays in its
        // entry until remove_connection or shutdown takes it.
        systems = state->systems;
    }
    // Nothing reaches these systems any more: they show as disconnected at once, and what was
    // waiting for them ends now instead of timing out.
    for (const auto& k : systems) {
        k.impl->close();
    }
    on_system_changed(state);
}

bool Core::is_connection_open(std::uint64_t link_id) const
{
    const auto state = links_.find(link_id);
    if (!state) {
        return false;
    }
    std::lock_guard lock(state->mutex);
    return !state->removed && !state->closed && state->link;
}

std::vector<std::shared_ptr<System>> Core::systems(std::optional<std::uint64_t> link_id) const
{
    std::vector<Known> known;
    if (link_id) {
        if (const auto state = links_.find(*link_id)) {
            std::lock_guard lock(state->mutex);
            known = state->systems;
        }
    } else {
        for (const auto& state : links_.all()) {
            std::lock_guard lock(state->mutex);
            known.insert(known.end(), state->systems.begin(), state->systems.end());
        }
        // Links come in table order, so their lists must be merged by discovery number: 1, 3 from
        // one link and 2 from another become 1, 2, 3. A single link's list is in order already.
        std::sort(known.begin(), known.end(),
                  [](const Known& a, const Known& b) { return a.discovered < b.discovered; });
    }
    std::vector<std::shared_ptr<System>> out;
    out.reserve(known.size());
    for (const auto& k : known) {
        out.push_back(k.system);
    }
    return out;
}

// The earliest discovered match wins. The systems are questioned on a copy of the list, with no
// link's mutex held.
std::optional<std::shared_ptr<System>> Core::find_autopilot(std::optional<std::uint64_t> link_id) const
{
    const auto candidates = systems(link_id);
    for (const auto& system : candidates) {
        if (system->is_connected() && system->has_autopilot()) {
            return system;
        }
    }
    return std::nullopt;
}

std::optional<std::shared_ptr<System>> Core::first_autopilot(double timeout_s, std::optional<std::uint64_t> link_id)
{
    // Counted before the first look: a change made after it wakes this caller (on_system_changed).
    ++waiters_;
    std::unique_lock lock(waiters_mutex_);
    std::optional<std::shared_ptr<System>> found;
    // Evaluated with waiters_mutex_ held, and once before any sleep, so an autopilot already known
    // returns at once. A change on another link wakes the caller too; it looks again and sleeps
    // on. A negative timeout waits until an autopilot or shutdown comes.
    auto ready = [&] {
        found = find_autopilot(link_id);
        return found.has_value() || shut_down_;
    };
    if (timeout_s < 0) {
        changed_.wait(lock, ready);
    } else {
        changed_.wait_for(lock, std::chrono::duration<double>(timeout_s), ready);
    }
    --waiters_;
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
    // Under the shard's lock, so that the entry cannot be dropped between finding it and
    // subscribing.
    return links_.with(
        link_id,
        [this] {
            // Subscribed before the link exists (or after it went): a list of subscribers only.
            auto state = std::make_shared<LinkEntry>(executor_);
            // Until add_connection clears this, the id counts as not open and remove_connection
            // ignores it.
            state->removed = true;
            return state;
        },
        [&](const std::shared_ptr<LinkEntry>& state) { return state->subscribers.subscribe(std::move(callback)); });
}

void Core::unsubscribe_on_new_system(std::uint64_t link_id, std::uint64_t id)
{
    const auto state = links_.find(link_id);
    if (!state) {
        return;
    }
    // Without the shard's lock: this waits for a running call of the subscriber.
    state->subscribers.unsubscribe(id);
    // The last subscriber of a link that is gone takes the entry with it; a link still present
    // keeps it.
    links_.drop_if_unused(link_id, state);
}

void Core::shutdown()
{
    // One caller does the work; a later one returns at once, possibly before the first has
    // finished.
    if (shut_down_.exchange(true)) {
        return;
    }
    {
        // Locking and unlocking is enough: a waiter has either yet to test the flag, and will see
        // it set, or is already asleep and gets the notification.
        std::lock_guard lock(waiters_mutex_);
    }
    changed_.notify_all();
    // No frame or timer is handled any more once the loop has stopped.
    loop_->stop();
    std::vector<std::shared_ptr<Link>> links;
    std::vector<Known> systems;
    for (const auto& state : links_.all()) {
        std::lock_guard lock(state->mutex);
        // A remove_connection that comes later finds this set and leaves the closing to this call.
        state->removed = true;
        if (state->link) {
            links.push_back(std::move(state->link));
        }
        systems.insert(systems.end(), state->systems.begin(), state->systems.end());
    }
    for (auto& link : links) {
        link->close();
    }
    for (auto& k : systems) {
        k.impl->close();
    }
    // Completions posted above still run before the callback thread ends.
    executor_->stop();
}

void Core::on_frame(const std::shared_ptr<LinkEntry>& state, Routes& routes, const codec::FrameView& frame,
                    const PeerAddress& peer)
{
    // System id 0 is MAVLink's broadcast address, not a sender. Our own frames coming back are
    // dropped only when both ids match: configured as 245/190, a frame from 245/1 still counts as
    // another participant.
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
    auto impl = discover(state, frame.system_id);
    if (!impl) {
        return;
    }
    routes.emplace(frame.system_id, impl);
    // Handled before the announcement below, so that those it wakes find a system that has already
    // taken in its first frame.
    impl->handle(frame, peer, now);
    on_system_changed(state);
}

std::shared_ptr<SystemImpl> Core::discover(const std::shared_ptr<LinkEntry>& state, std::uint8_t system_id)
{
    std::lock_guard lock(state->mutex);
    // Checked under the mutex with which remove_connection takes the systems away: a new system is
    // either in the list it takes or is not created.
    if (shut_down_ || state->removed || !state->link) {
        return nullptr;
    }
    // Weak, because the entry owns the system and the system holds this callback; a strong pointer
    // to the entry would keep both alive in a circle. The callback locks the entry's mutex, so it
    // must not run while this function holds it.
    std::weak_ptr<Core> weak_core = weak_from_this();
    std::weak_ptr<LinkEntry> weak_state = state;
    auto impl = SystemImpl::create(executor_, loop_, state->link, system_id,
                                   Identity{configuration_.get_system_id(), configuration_.get_component_id()},
                                   [weak_core, weak_state] {
                                       const auto core = weak_core.lock();
                                       const auto link = weak_state.lock();
                                       if (core && link) {
                                           core->on_system_changed(link);
                                       }
                                   });
    state->systems.push_back(Known{impl, std::make_shared<System>(impl), ++discoveries_});
    return impl;
}

// Must be called without the link's mutex, which track_heartbeat takes.
void Core::on_system_changed(const std::shared_ptr<LinkEntry>& state)
{
    track_heartbeat(state);
    // Neither costs a lock while it has no subscribers.
    state->subscribers.notify();
    new_system_subscriptions_.notify();
    if (waiters_ > 0) {
        {
            // Keeps the notification from falling between a waiter's look at the systems and its
            // sleep, where it would be lost.
            std::lock_guard lock(waiters_mutex_);
        }
        changed_.notify_all();
    }
}

bool Core::LinkEntry::has_connected_system() const
{
    return std::any_of(systems.begin(), systems.end(), [](const Known& k) { return k.impl->is_connected(); });
}

void Core::track_heartbeat(const std::shared_ptr<LinkEntry>& state)
{
    // Read and noted under the set's mutex: of two changes to one link, the later one is noted last.
    std::lock_guard lock(heartbeat_mutex_);
    bool wanted = false;
    {
        std::lock_guard state_lock(state->mutex);
        wanted = state->link && state->has_connected_system();
    }
    if (wanted) {
        // The key is an address, which a later entry may reuse after an earlier one has died;
        // assigning replaces the expired pointer left there.
        heartbeat_links_.insert_or_assign(state.get(), state);
    } else {
        heartbeat_links_.erase(state.get());
    }
}

std::vector<std::shared_ptr<Core::LinkEntry>> Core::heartbeat_candidates()
{
    if (configuration_.get_always_send_heartbeats()) {
        return links_.all();
    }
    std::vector<std::shared_ptr<LinkEntry>> states;
    std::lock_guard lock(heartbeat_mutex_);
    states.reserve(heartbeat_links_.size());
    for (auto it = heartbeat_links_.begin(); it != heartbeat_links_.end();) {
        if (auto state = it->second.lock()) {
            states.push_back(std::move(state));
            ++it;
        } else {
            // Expired entries are cleared as they are met, since an entry's destruction does not
            // remove it from this set.
            it = heartbeat_links_.erase(it);
        }
    }
    return states;
}

void Core::send_heartbeats()
{
    // Each link with the MAVLink version of its heartbeat: 1 while a system on it has sent
    // nothing else (it may read nothing else; MAVLink 2 readers take MAVLink 1 too).
    std::vector<std::pair<std::shared_ptr<Link>, std::uint8_t>> links;
    for (const auto& state : heartbeat_candidates()) {
        std::lock_guard lock(state->mutex);
        if (!state->link) {
            continue;
        }
        // Only when asked to stay quiet do we wait for a vehicle before sending.
        if (configuration_.get_always_send_heartbeats() || state->has_connected_system()) {
            // One MAVLink 1 system decides for its whole link: with one vehicle on version 1 and
            // another on 2, both get version 1, while other links keep 2. A link with no systems
            // yet gets 2.
            const bool mavlink1 = std::any_of(state->systems.begin(), state->systems.end(), [](const Known& k) {
                return k.impl->is_connected() && !k.impl->speaks_mavlink2();
            });
            links.emplace_back(state->link, mavlink1 ? 1 : 2);
        }
    }
    const msg::Heartbeat hb = our_heartbeat(configuration_.get_component_type());
    // Sent after the link mutexes are released. The frame is encoded anew for each link because
    // each counts its own sequence numbers.
    for (const auto& [link, version] : links) {
        codec::FrameBuffer buffer{};
        const std::size_t n = codec::write_frame(
            hb, {link->next_sequence(), configuration_.get_system_id(), configuration_.get_component_id()}, buffer,
            version);
        link->send_to_all(std::span<const std::uint8_t>(buffer.data(), n));
    }
}

}  // namespace veltraxon::mav::detail
