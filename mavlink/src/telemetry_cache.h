#pragma once

#include <mutex>
#include <optional>

#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/info.h"
#include "veltraxon/mav/telemetry.h"

namespace veltraxon::mav::detail {

// The latest telemetry of one system, built from the messages it sends. Thread-safe; the
// getters copy under a short lock and never wait for the vehicle.
class TelemetryCache {
public:
    // What a message changed, so the caller can tell the subscribers.
    struct Changes {
        bool position{false};
        bool flight_mode{false};
        bool battery{false};
        bool home{false};
        bool version{false};
    };

    Changes handle(const codec::FrameView& frame);

    [[nodiscard]] Telemetry::Position position() const;
    [[nodiscard]] Telemetry::Heading heading() const;
    [[nodiscard]] Telemetry::VelocityNed velocity_ned() const;
    [[nodiscard]] Telemetry::GpsInfo gps_info() const;
    [[nodiscard]] Telemetry::RawGps raw_gps() const;
    [[nodiscard]] Telemetry::Battery battery() const;
    [[nodiscard]] Telemetry::FlightMode flight_mode() const;
    [[nodiscard]] bool armed() const;
    [[nodiscard]] bool in_air() const;
    [[nodiscard]] Telemetry::Health health() const;
    [[nodiscard]] Telemetry::Position home() const;
    [[nodiscard]] bool has_home() const;
    [[nodiscard]] std::optional<Info::Version> version() const;
    // Everything above but home and version, under one lock.
    [[nodiscard]] Telemetry::Snapshot snapshot() const;

private:
    void on_heartbeat(const codec::FrameView& frame, Changes& changes);
    void on_sys_status(const codec::FrameView& frame, Changes& changes);
    void on_battery_status(const codec::FrameView& frame, Changes& changes);

    mutable std::mutex mutex_;
    Telemetry::Position position_{};
    Telemetry::Heading heading_{};
    Telemetry::VelocityNed velocity_{};
    Telemetry::GpsInfo gps_info_{};
    Telemetry::RawGps raw_gps_{};
    Telemetry::Battery battery_{};
    bool battery_status_seen_{false};
    Telemetry::FlightMode flight_mode_{Telemetry::FlightMode::Unknown};
    bool armed_{false};
    bool in_air_{false};
    Telemetry::Health health_{};
    Telemetry::Position home_{};
    std::optional<Info::Version> version_;
};

}  // namespace veltraxon::mav::detail
