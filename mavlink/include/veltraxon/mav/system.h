#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "veltraxon/mav/handle.h"

namespace veltraxon::mav {

namespace detail {
class SystemImpl;
}

// What the heartbeats of a system say it is.
enum class SystemRole {
    Unknown,        // no heartbeat heard from it yet
    Autopilot,      // its component 1 sent the heartbeat of a vehicle's autopilot
    GroundStation,  // it sends the heartbeats of a ground station
    Other,          // a companion computer, camera, gimbal, antenna tracker, ... but no autopilot
};

// One MAVLink system heard on one link. Made by the core; users hold it by shared_ptr. A system
// appears on its first message, is connected while its HEARTBEATs arrive and is lost after 3 s
// without one. It has an autopilot once its component 1 has sent the heartbeat of one: a vehicle
// type (not a ground station, companion computer, camera, gimbal or other peripheral) with an
// autopilot named in it; a ground station or a peripheral on the link is never taken for a vehicle.
// The object stays valid (and is reused if the vehicle comes back on the same link) for the life
// of the core.
class System {
public:
    explicit System(std::shared_ptr<detail::SystemImpl> impl);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    [[nodiscard]] bool has_autopilot() const;
    // Autopilot once an autopilot's heartbeat was heard, else what its latest heartbeat said.
    [[nodiscard]] SystemRole role() const;
    [[nodiscard]] bool is_connected() const;
    [[nodiscard]] std::uint8_t get_system_id() const;
    [[nodiscard]] std::vector<std::uint8_t> component_ids() const;

    using IsConnectedCallback = std::function<void(bool)>;
    using IsConnectedHandle = Handle<bool>;
    // The callback gets every change of the connection state.
    IsConnectedHandle subscribe_is_connected(const IsConnectedCallback& callback);
    void unsubscribe_is_connected(IsConnectedHandle handle);

private:
    friend class Telemetry;
    friend class Info;
    friend class Action;
    friend class Mission;
    friend class MissionRaw;

    std::shared_ptr<detail::SystemImpl> impl_;
};

}  // namespace veltraxon::mav
