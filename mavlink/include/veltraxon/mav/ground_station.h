#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltraxon/mav/connection_result.h"
#include "veltraxon/mav/handle.h"
#include "veltraxon/mav/system.h"

namespace veltraxon::mav {

namespace detail {
class Core;
}

// What this program is on the MAVLink network; decides our system and component id and the
// HEARTBEAT we send.
enum class ComponentType {
    Autopilot = 0,
    GroundStation = 1,
    CompanionComputer = 2,
    Camera = 3,
    Gimbal = 4,
    RemoteId = 5,
    Custom = 6,
};

enum class ForwardingOption {
    ForwardingOff = 0,
    ForwardingOn = 1,
};

using ConnectionHandle = Handle<>;

// This program on the MAVLink network, as a ground station: owns the links, discovers the systems
// heard on them, sends our HEARTBEAT (1 Hz on every link with a known peer) and runs the library's
// threads. One instance serves any number of links and vehicles. Every operation is thread-safe.
//
// Threads and callbacks: subscription callbacks and the completions of the *_async calls of every
// plugin made from this core run one at a time on the core's callback thread, never while the
// library holds a lock, and never after the matching unsubscribe has returned (unsubscribe waits
// for a running callback unless it is called from a callback). Blocking calls may be made from a
// callback; they return as soon as the result is known, so callbacks queued before it may still be
// running. The completion of an *_async call runs after every callback queued before it.
class GroundStation {
public:
    class Configuration {
    public:
        // GroundStation: system 245, component 190 (mission planner), HEARTBEAT as MAV_TYPE_GCS.
        explicit Configuration(ComponentType component_type);

        [[nodiscard]] std::uint8_t get_system_id() const;
        [[nodiscard]] std::uint8_t get_component_id() const;
        [[nodiscard]] bool get_always_send_heartbeats() const;
        [[nodiscard]] ComponentType get_component_type() const;

    private:
        std::uint8_t system_id_;
        std::uint8_t component_id_;
        bool always_send_heartbeats_;
        ComponentType component_type_;
    };

    explicit GroundStation(const Configuration& configuration);
    // Closes every link and ends the library's threads. Pending asynchronous calls still complete
    // (with a failure result) before the destructor returns.
    ~GroundStation();
    GroundStation(const GroundStation&) = delete;
    GroundStation& operator=(const GroundStation&) = delete;

    // Connection URLs:
    //   udp://host:port     listen on host:port; an empty host listens on 127.0.0.1 only
    //   udpin://host:port   listen on host:port (host required; 0.0.0.0 for every interface)
    //   serial://path:baud  serial device, raw 8N1, the baud rate from the standard table
    // Results: Success, ConnectionUrlInvalid (malformed URL, empty host of udpin, empty path,
    // port outside 1..65535), BaudrateUnknown, BindError (address in use or not ours),
    // ConnectionError (the serial device cannot be opened or configured), SocketError.
    ConnectionResult add_any_connection(const std::string& connection_url,
                                        ForwardingOption forwarding_option = ForwardingOption::ForwardingOff);
    std::pair<ConnectionResult, ConnectionHandle> add_any_connection_with_handle(
        const std::string& connection_url, ForwardingOption forwarding_option = ForwardingOption::ForwardingOff);
    // What add_any_connection would answer for the URL's form alone, without opening anything:
    // Success, ConnectionUrlInvalid or BaudrateUnknown. A URL that passes may still fail to connect
    // (BindError, ConnectionError, SocketError): those depend on the machine and may pass later.
    [[nodiscard]] static ConnectionResult check_connection_url(const std::string& connection_url);
    // Closes the link and releases its port. Its systems leave the list; System objects still held
    // stay valid, disconnected, and their commands fail with a connection error.
    void remove_connection(ConnectionHandle handle);
    // False once the connection is of no more use: removed, or closed by itself because its device
    // went away (a serial device that hangs up or fails a read: a USB adapter pulled, the other
    // end of a pty closed). Such a connection has released its device at once; its systems are
    // disconnected as by remove_connection (they stay in the lists until it is removed) and the
    // subscribers to its systems are called, also when none had been heard. The library does not
    // open the device again: remove the connection and add its URL again, which fails with
    // ConnectionError while the device is missing.
    [[nodiscard]] bool is_connection_open(ConnectionHandle connection) const;

    // Every system ever heard, connected or not, in the order they were discovered. A system is
    // known per link: the same system id heard on two links is two systems.
    [[nodiscard]] std::vector<std::shared_ptr<System>> systems() const;
    // Only the systems heard on that connection.
    [[nodiscard]] std::vector<std::shared_ptr<System>> systems(ConnectionHandle connection) const;

    // The first connected system with an autopilot, waiting at most timeout_s (0: do not wait,
    // negative: wait without limit). The second form only considers systems heard on the given
    // connection, so two links with vehicles of the same system id never bind the same vehicle.
    [[nodiscard]] std::optional<std::shared_ptr<System>> first_autopilot(double timeout_s) const;
    [[nodiscard]] std::optional<std::shared_ptr<System>> first_autopilot(double timeout_s,
                                                                         ConnectionHandle connection) const;

    // Called whenever the set of systems changes: a system is discovered, connects or is lost.
    using NewSystemCallback = std::function<void()>;
    using NewSystemHandle = Handle<>;
    NewSystemHandle subscribe_on_new_system(const NewSystemCallback& callback);
    void unsubscribe_on_new_system(NewSystemHandle handle);
    // Only for changes of the systems heard on that connection, and for its closing by itself
    // (is_connection_open): with many connections each waiting for its own vehicle, a change calls
    // one subscriber instead of all. Unsubscribe with the same connection (also after it was
    // removed).
    NewSystemHandle subscribe_on_new_system(ConnectionHandle connection, const NewSystemCallback& callback);
    void unsubscribe_on_new_system(ConnectionHandle connection, NewSystemHandle handle);

private:
    std::shared_ptr<detail::Core> core_;
};

}  // namespace veltraxon::mav
