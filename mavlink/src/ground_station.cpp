/*
 * Passes the public calls on to one core, which the constructor creates from a configuration and
 * the destructor shuts down. Connections, systems and subscriptions are reached only through that
 * core, so these methods mostly translate: a connection handle becomes its id, an absent
 * connection becomes an empty optional, and a subscription id comes back wrapped in a handle. The
 * configuration part works apart from the core and derives its ids and heartbeat setting from the
 * component type.
 */
#include "veltraxon/mav/ground_station.h"

#include "connection_url.h"
#include "core.h"

namespace veltraxon::mav {
namespace {

struct Defaults {
    std::uint8_t system_id;
    std::uint8_t component_id;
};

// All listed types but the ground station share system id 1 and differ in component id, so a
// Camera (1, 100) and a Gimbal (1, 154) appear as parts of the same system.
Defaults defaults_for(ComponentType type)
{
    switch (type) {
    case ComponentType::Autopilot: return {1, 1};
    case ComponentType::GroundStation: return {245, 190};
    case ComponentType::CompanionComputer: return {1, 191};
    case ComponentType::Camera: return {1, 100};
    case ComponentType::Gimbal: return {1, 154};
    case ComponentType::RemoteId: return {1, 236};
    case ComponentType::Custom: return {1, 25};
    }
    // Reached for a value that no case names, such as an integer cast to the enum; it gets the
    // ground station's ids.
    return {245, 190};
}

}  // namespace

// Only a ground station or a companion computer starts with the heartbeat flag set; a Camera
// becomes system 1, component 100, flag false. Each initialiser reads only the parameter, so the
// order in which the members are declared does not matter.
GroundStation::Configuration::Configuration(ComponentType component_type)
    : system_id_(defaults_for(component_type).system_id), component_id_(defaults_for(component_type).component_id),
      always_send_heartbeats_(component_type == ComponentType::GroundStation ||
                              component_type == ComponentType::CompanionComputer),
      component_type_(component_type)
{
}

std::uint8_t GroundStation::Configuration::get_system_id() const
{
    return system_id_;
}

std::uint8_t GroundStation::Configuration::get_component_id() const
{
    return component_id_;
}

bool GroundStation::Configuration::get_always_send_heartbeats() const
{
    return always_send_heartbeats_;
}

ComponentType GroundStation::Configuration::get_component_type() const
{
    return component_type_;
}

GroundStation::GroundStation(const Configuration& configuration) : core_(detail::Core::create(configuration)) {}

GroundStation::~GroundStation()
{
    // Members are destroyed after this body, so the core is still there while it shuts down.
    core_->shutdown();
}

ConnectionResult GroundStation::add_any_connection(const std::string& connection_url,
                                                   ForwardingOption forwarding_option)
{
    // Keeps the result and drops the handle; a caller who wants to name this connection later
    // needs add_any_connection_with_handle.
    return core_->add_connection(connection_url, forwarding_option).first;
}

std::pair<ConnectionResult, ConnectionHandle> GroundStation::add_any_connection_with_handle(
    const std::string& connection_url, ForwardingOption forwarding_option)
{
    return core_->add_connection(connection_url, forwarding_option);
}

ConnectionResult GroundStation::check_connection_url(const std::string& connection_url)
{
    // The parser gives either an error or a parsed form, and only the error is looked at. The core
    // is not involved, so Success speaks for the URL and does not promise that the connection can
    // be opened.
    const auto parsed = detail::parse_connection_url(connection_url);
    if (const auto* error = std::get_if<ConnectionResult>(&parsed)) {
        return *error;
    }
    return ConnectionResult::Success;
}

void GroundStation::remove_connection(ConnectionHandle handle)
{
    core_->remove_connection(handle);
}

bool GroundStation::is_connection_open(ConnectionHandle connection) const
{
    return core_->is_connection_open(connection.id());
}

std::vector<std::shared_ptr<System>> GroundStation::systems() const
{
    // The empty optional stands for no particular connection; the overload below passes an id
    // instead.
    return core_->systems(std::nullopt);
}

std::vector<std::shared_ptr<System>> GroundStation::systems(ConnectionHandle connection) const
{
    return core_->systems(connection.id());
}

std::optional<std::shared_ptr<System>> GroundStation::first_autopilot(double timeout_s) const
{
    return core_->first_autopilot(timeout_s, std::nullopt);
}

std::optional<std::shared_ptr<System>> GroundStation::first_autopilot(double timeout_s,
                                                                      ConnectionHandle connection) const
{
    return core_->first_autopilot(timeout_s, connection.id());
}

GroundStation::NewSystemHandle GroundStation::subscribe_on_new_system(const NewSystemCallback& callback)
{
    return NewSystemHandle{core_->subscribe_on_new_system(callback)};
}

void GroundStation::unsubscribe_on_new_system(NewSystemHandle handle)
{
    core_->unsubscribe_on_new_system(handle.id());
}

GroundStation::NewSystemHandle GroundStation::subscribe_on_new_system(ConnectionHandle connection,
                                                                      const NewSystemCallback& callback)
{
    return NewSystemHandle{core_->subscribe_on_new_system(connection.id(), callback)};
}

void GroundStation::unsubscribe_on_new_system(ConnectionHandle connection, NewSystemHandle handle)
{
    // Counterpart of the subscribe overload that takes a connection, so both ids go to the core.
    core_->unsubscribe_on_new_system(connection.id(), handle.id());
}

}  // namespace veltraxon::mav
