#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "veltraxon/mav/handle.h"
#include "veltraxon/mav/system.h"

namespace veltraxon::mav {

namespace detail {
class TelemetryImpl;
}

// Telemetry of one system. The getters return the latest values received (kept from the moment
// the system was discovered, also after the link is lost) and never wait for the vehicle; before
// anything is received they return the defaults of the structs below.
class Telemetry {
public:
    enum class FixType {
        NoGps = 0,
        NoFix = 1,
        Fix2D = 2,
        Fix3D = 3,
        FixDgps = 4,
        RtkFloat = 5,
        RtkFixed = 6,
    };

    enum class FlightMode {
        Unknown = 0,
        Ready = 1,
        Takeoff = 2,
        Hold = 3,
        Mission = 4,
        ReturnToLaunch = 5,
        Land = 6,
        Offboard = 7,
        FollowMe = 8,
        Manual = 9,
        Altctl = 10,
        Posctl = 11,
        Acro = 12,
        Stabilized = 13,
        Rattitude = 14,
    };

    enum class BatteryFunction {
        Unknown = 0,
        All = 1,
        Propulsion = 2,
        Avionics = 3,
        Payload = 4,
    };

    struct Position {
        double latitude_deg{NAN};
        double longitude_deg{NAN};
        float absolute_altitude_m{NAN};  // above mean sea level
        float relative_altitude_m{NAN};  // above home
    };

    struct Heading {
        double heading_deg{NAN};
    };

    struct VelocityNed {
        float north_m_s{0.0F};
        float east_m_s{0.0F};
        float down_m_s{0.0F};
    };

    struct GpsInfo {
        std::int32_t num_satellites{0};
        FixType fix_type{FixType::NoGps};
    };

    struct RawGps {
        std::uint64_t timestamp_us{0};
        double latitude_deg{0.0};
        double longitude_deg{0.0};
        float absolute_altitude_m{0.0F};
        float hdop{0.0F};
        float vdop{0.0F};
        float velocity_m_s{0.0F};
        float cog_deg{0.0F};
        float altitude_ellipsoid_m{0.0F};
        float horizontal_uncertainty_m{0.0F};
        float vertical_uncertainty_m{0.0F};
        float velocity_uncertainty_m_s{0.0F};
        float heading_uncertainty_deg{0.0F};
        float yaw_deg{0.0F};
    };

    struct Battery {
        std::uint32_t id{0};
        float temperature_degc{NAN};
        float voltage_v{NAN};
        float current_battery_a{NAN};
        float capacity_consumed_ah{NAN};
        float remaining_percent{NAN};  // 0 to 100
        float time_remaining_s{NAN};
        BatteryFunction battery_function{BatteryFunction::Unknown};
    };

    struct Health {
        bool is_gyrometer_calibration_ok{false};
        bool is_accelerometer_calibration_ok{false};
        bool is_magnetometer_calibration_ok{false};
        bool is_local_position_ok{false};
        bool is_global_position_ok{false};
        bool is_home_position_ok{false};
        bool is_armable{false};
    };

    // The values of the getters below at one moment, read at once: consistent with each other and
    // cheaper than asking for each, for a caller that wants several of them.
    struct Snapshot {
        Position position;
        Heading heading;
        VelocityNed velocity_ned;
        GpsInfo gps_info;
        RawGps raw_gps;
        Battery battery;
        FlightMode flight_mode{FlightMode::Unknown};
        bool armed{false};
        bool in_air{false};
        Health health;
    };

    enum class Result {
        Unknown = 0,
        Success = 1,
        NoSystem = 2,
        ConnectionError = 3,
        Busy = 4,
        CommandDenied = 5,
        Timeout = 6,
        Unsupported = 7,
    };

    using ResultCallback = std::function<void(Result)>;

    explicit Telemetry(std::shared_ptr<System> system);
    explicit Telemetry(System& system);
    // Ends every subscription made through this object (waiting for a running callback).
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    [[nodiscard]] Position position() const;
    [[nodiscard]] Heading heading() const;
    [[nodiscard]] VelocityNed velocity_ned() const;
    [[nodiscard]] GpsInfo gps_info() const;
    [[nodiscard]] RawGps raw_gps() const;
    [[nodiscard]] Battery battery() const;
    [[nodiscard]] FlightMode flight_mode() const;
    [[nodiscard]] bool armed() const;
    [[nodiscard]] bool in_air() const;
    [[nodiscard]] Health health() const;
    // Gyro, accelerometer and magnetometer calibrated, local and global position and home known.
    [[nodiscard]] bool health_all_ok() const;
    [[nodiscard]] static bool health_all_ok(const Health& health);
    [[nodiscard]] Snapshot snapshot() const;
    [[nodiscard]] Position home() const;

    // Asks the vehicle for GLOBAL_POSITION_INT at rate_hz (SET_MESSAGE_INTERVAL). Blocks until the
    // vehicle answers or the command times out (about 2 s).
    Result set_rate_position(double rate_hz) const;
    // The same without waiting: the callback runs once, on the core's callback thread.
    void set_rate_position_async(double rate_hz, const ResultCallback& callback) const;

    using PositionCallback = std::function<void(Position)>;
    using PositionHandle = Handle<Position>;
    PositionHandle subscribe_position(const PositionCallback& callback);
    void unsubscribe_position(PositionHandle handle);

    // Called on every HEARTBEAT of the autopilot, with its flight mode.
    using FlightModeCallback = std::function<void(FlightMode)>;
    using FlightModeHandle = Handle<FlightMode>;
    FlightModeHandle subscribe_flight_mode(const FlightModeCallback& callback);
    void unsubscribe_flight_mode(FlightModeHandle handle);

    using BatteryCallback = std::function<void(Battery)>;
    using BatteryHandle = Handle<Battery>;
    BatteryHandle subscribe_battery(const BatteryCallback& callback);
    void unsubscribe_battery(BatteryHandle handle);

private:
    std::unique_ptr<detail::TelemetryImpl> impl_;
};

std::ostream& operator<<(std::ostream& str, Telemetry::Result result);

}  // namespace veltraxon::mav
