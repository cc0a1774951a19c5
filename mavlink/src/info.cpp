/*
 * Reports the version held by the system's telemetry, or that none has been received yet.
 */
#include "veltraxon/mav/info.h"

#include "system_impl.h"

namespace veltraxon::mav {
namespace detail {

class InfoImpl {
public:
    explicit InfoImpl(std::shared_ptr<SystemImpl> owner) : system(std::move(owner)) {}
    // Shared ownership keeps the system's implementation alive for as long as this object exists.
    const std::shared_ptr<SystemImpl> system;
};

}  // namespace detail

Info::Info(std::shared_ptr<System> system) : Info(*system) {}

Info::Info(System& system) : impl_(std::make_unique<detail::InfoImpl>(system.impl_)) {}

Info::~Info() = default;

std::pair<Info::Result, Info::Version> Info::get_version() const
{
    if (auto version = impl_->system->telemetry().version()) {
        return {Result::Success, *version};
    }
    // The default Version only fills the pair; check the result first.
    return {Result::InformationNotReceivedYet, Version{}};
}

}  // namespace veltraxon::mav
