#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "veltraxon/mav/system.h"

namespace veltraxon::mav {

namespace detail {
class InfoImpl;
}

// What the autopilot says about itself. AUTOPILOT_VERSION is requested as soon as the autopilot
// is discovered (and again until it answers); the getters answer from that cache at once.
class Info {
public:
    enum class FlightSoftwareVersionType {
        Unknown = 0,
        Dev = 1,
        Alpha = 2,
        Beta = 3,
        Rc = 4,
        Release = 5,
    };

    struct Version {
        std::int32_t flight_sw_major{0};
        std::int32_t flight_sw_minor{0};
        std::int32_t flight_sw_patch{0};
        std::int32_t flight_sw_vendor_major{0};
        std::int32_t flight_sw_vendor_minor{0};
        std::int32_t flight_sw_vendor_patch{0};
        std::int32_t os_sw_major{0};
        std::int32_t os_sw_minor{0};
        std::int32_t os_sw_patch{0};
        // flight_custom_version (and os_custom_version) as 16 lowercase hex digits, byte 0 first;
        // empty when the autopilot sends all zeros.
        std::string flight_sw_git_hash{};
        std::string os_sw_git_hash{};
        FlightSoftwareVersionType flight_sw_version_type{FlightSoftwareVersionType::Unknown};
    };

    enum class Result {
        Unknown = 0,
        Success = 1,
        InformationNotReceivedYet = 2,
        NoSystem = 3,
    };

    explicit Info(std::shared_ptr<System> system);
    explicit Info(System& system);
    ~Info();
    Info(const Info&) = delete;
    Info& operator=(const Info&) = delete;

    // Success with the cached version, or InformationNotReceivedYet. Never waits.
    [[nodiscard]] std::pair<Result, Version> get_version() const;

private:
    std::unique_ptr<detail::InfoImpl> impl_;
};

std::ostream& operator<<(std::ostream& str, Info::Result result);

}  // namespace veltraxon::mav
