/*
 * Forwards the public calls to a shared SystemImpl, which holds the state and does the locking. A
 * subscription handle just wraps the id given out by the subscription list, and unsubscribing
 * hands that id back to the same list.
 */
#include "veltraxon/mav/system.h"

#include "system_impl.h"

namespace veltraxon::mav {

System::System(std::shared_ptr<detail::SystemImpl> impl) : impl_(std::move(impl)) {}

System::~System() = default;

bool System::has_autopilot() const
{
    return impl_->has_autopilot();
}

SystemRole System::role() const
{
    return impl_->role();
}

bool System::is_connected() const
{
    return impl_->is_connected();
}

std::uint8_t System::get_system_id() const
{
    return impl_->system_id();
}

std::vector<std::uint8_t> System::component_ids() const
{
    return impl_->component_ids();
}

System::IsConnectedHandle System::subscribe_is_connected(const IsConnectedCallback& callback)
{
    return IsConnectedHandle{impl_->is_connected_subscriptions().subscribe(callback)};
}

void System::unsubscribe_is_connected(IsConnectedHandle handle)
{
    impl_->is_connected_subscriptions().unsubscribe(handle.id());
}

}  // namespace veltraxon::mav
