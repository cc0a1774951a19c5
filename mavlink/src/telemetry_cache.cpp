/*
 * Decodes the telemetry messages of one vehicle and keeps the latest values in the units of the
 * public API. handle() picks the decoder by message id, updates the fields under mutex_ and
 * returns flags for what arrived, so that the caller can notify subscribers after the lock is
 * released. The getters take the same mutex and return copies. Where the protocol reserves a value
 * for "unknown", most fields turn it into NaN, so that it can't be mistaken for a measurement.
 */
#include "telemetry_cache.h"

#include <cmath>
#include <limits>

#include "px4_mode.h"
#include "veltraxon/mav/codec/messages.h"

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint8_t kAutopilotComponent = 1;
constexpr std::uint8_t kModeFlagCustomModeEnabled = 1;
constexpr std::uint8_t kModeFlagSafetyArmed = 128;
constexpr std::uint32_t kSensorGyro = 0x1;
constexpr std::uint32_t kSensorAccel = 0x2;
constexpr std::uint32_t kSensorMag = 0x4;
constexpr std::uint32_t kSensorGps = 0x20;
constexpr std::uint32_t kSensorPrearmCheck = 0x10000000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A sensor counts as ok only if its bit is set in all three masks. A gyro that is present and
// enabled (0x1 in both) but missing from the health mask gives 0x1 & 0x1 & 0x0 = 0, hence false.
bool sensor_ok(const msg::SysStatus& s, std::uint32_t bit)
{
    return (s.onboard_control_sensors_present & s.onboard_control_sensors_enabled & s.onboard_control_sensors_health &
            bit) != 0;
}

// Callers scale the raw value before the check, so the value passed for an unknown field is
// meaningless and dropped here. The scaling is done in double and narrowed to float once, at the
// end.
float or_nan_if(bool unknown, double value)
{
    return unknown ? kNaN : static_cast<float>(value);
}

// The custom version fields hold the first eight bytes of a git hash, in the hash's own order.
std::string hash_text(const std::array<std::uint8_t, 8>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    bool any = false;
    for (const std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
        // Eight zero bytes mean that no hash was reported; they give an empty text rather than
        // sixteen zeros.
        any = any || byte != 0;
    }
    return any ? out : std::string();
}

// Matches exact values only; a byte in between, such as 65, is Unknown.
Info::FlightSoftwareVersionType version_type(std::uint8_t type)
{
    switch (type) {
    case 0: return Info::FlightSoftwareVersionType::Dev;
    case 64: return Info::FlightSoftwareVersionType::Alpha;
    case 128: return Info::FlightSoftwareVersionType::Beta;
    case 192: return Info::FlightSoftwareVersionType::Rc;
    case 255: return Info::FlightSoftwareVersionType::Release;
    default: return Info::FlightSoftwareVersionType::Unknown;
    }
}

Info::Version version_of(const msg::AutopilotVersion& v)
{
    // Versions are packed one byte per part, major highest. 0x010E03FF reads as major 1, minor 14,
    // patch 3, and its lowest byte, 255, as a Release.
    auto part = [](std::uint32_t word, int shift) { return static_cast<std::int32_t>((word >> shift) & 0xFF); };
    Info::Version out;
    out.flight_sw_major = part(v.flight_sw_version, 24);
    out.flight_sw_minor = part(v.flight_sw_version, 16);
    out.flight_sw_patch = part(v.flight_sw_version, 8);
    out.flight_sw_version_type = version_type(static_cast<std::uint8_t>(v.flight_sw_version & 0xFF));
    out.flight_sw_vendor_major = part(v.middleware_sw_version, 24);
    out.flight_sw_vendor_minor = part(v.middleware_sw_version, 16);
    out.flight_sw_vendor_patch = part(v.middleware_sw_version, 8);
    out.os_sw_major = part(v.os_sw_version, 24);
    out.os_sw_minor = part(v.os_sw_version, 16);
    out.os_sw_patch = part(v.os_sw_version, 8);
    out.flight_sw_git_hash = hash_text(v.flight_custom_version);
    out.os_sw_git_hash = hash_text(v.os_custom_version);
    return out;
}

}  // namespace

TelemetryCache::Changes TelemetryCache::handle(const codec::FrameView& frame)
{
    Changes changes;
    // Held for the whole update, including the on_ functions, which rely on it and must not lock
    // mutex_ again. A reader thus sees either all of a message or none of it.
    std::lock_guard lock(mutex_);
    switch (frame.message_id) {
    case msg::Heartbeat::kId:
        on_heartbeat(frame, changes);
        break;
    case msg::SysStatus::kId:
        on_sys_status(frame, changes);
        break;
    case msg::BatteryStatus::kId:
        on_battery_status(frame, changes);
        break;
    case msg::GlobalPositionInt::kId: {
        const auto m = codec::decode<msg::GlobalPositionInt>(frame);
        // Angles arrive as integers of 1e-7 degrees, altitudes in millimetres and speeds in cm/s:
        // a lat of 473977420 becomes 47.397742 degrees. The product stays in double, since a float
        // would lose the last digits.
        position_.latitude_deg = m.lat * 1e-7;
        position_.longitude_deg = m.lon * 1e-7;
        position_.absolute_altitude_m = static_cast<float>(m.alt * 1e-3);
        position_.relative_altitude_m = static_cast<float>(m.relative_alt * 1e-3);
        velocity_ = {static_cast<float>(m.vx * 1e-2), static_cast<float>(m.vy * 1e-2), static_cast<float>(m.vz * 1e-2)};
        // 65535 means that the heading is unknown; otherwise it is in hundredths of a degree, so
        // 9000 becomes 90.0.
        heading_.heading_deg = m.hdg == std::numeric_limits<std::uint16_t>::max() ? std::nan("") : m.hdg * 1e-2;
        // Also the only sign that velocity and heading were updated; they have no flag set here.
        changes.position = true;
        break;
    }
    case msg::GpsRawInt::kId: {
        const auto m = codec::decode<msg::GpsRawInt>(frame);
        constexpr auto kUnknown16 = std::numeric_limits<std::uint16_t>::max();
        gps_info_.fix_type = static_cast<Telemetry::FixType>(m.fix_type);
        // 255 means an unknown count and is reported as 0, because this field is a count and has
        // no NaN.
        gps_info_.num_satellites = m.satellites_visible == 255 ? 0 : m.satellites_visible;
        raw_gps_.timestamp_us = m.time_usec;
        raw_gps_.latitude_deg = m.lat * 1e-7;
        raw_gps_.longitude_deg = m.lon * 1e-7;
        raw_gps_.absolute_altitude_m = static_cast<float>(m.alt * 1e-3);
        raw_gps_.hdop = or_nan_if(m.eph == kUnknown16, m.eph * 1e-2);
        raw_gps_.vdop = or_nan_if(m.epv == kUnknown16, m.epv * 1e-2);
        raw_gps_.velocity_m_s = or_nan_if(m.vel == kUnknown16, m.vel * 1e-2);
        raw_gps_.cog_deg = or_nan_if(m.cog == kUnknown16, m.cog * 1e-2);
        raw_gps_.altitude_ellipsoid_m = static_cast<float>(m.alt_ellipsoid * 1e-3);
        raw_gps_.horizontal_uncertainty_m = static_cast<float>(m.h_acc * 1e-3);
        raw_gps_.vertical_uncertainty_m = static_cast<float>(m.v_acc * 1e-3);
        raw_gps_.velocity_uncertainty_m_s = static_cast<float>(m.vel_acc * 1e-3);
        raw_gps_.heading_uncertainty_deg = static_cast<float>(m.hdg_acc * 1e-5);
        // Yaw differs from the fields above: 0 means not available, and north is sent as 36000,
        // which becomes 360.0.
        raw_gps_.yaw_deg = or_nan_if(m.yaw == 0, m.yaw * 1e-2);
        break;
    }
    case msg::ExtendedSysState::kId: {
        const auto m = codec::decode<msg::ExtendedSysState>(frame);
        if (m.landed_state != 0) {  // 0: the autopilot does not know
            // 2 is in the air, 3 taking off and 4 landing, so all three count as flying; 1 is on
            // the ground. For 0 the previous answer is kept.
            in_air_ = m.landed_state >= 2 && m.landed_state <= 4;
        }
        break;
    }
    case msg::HomePosition::kId: {
        const auto m = codec::decode<msg::HomePosition>(frame);
        home_.latitude_deg = m.latitude * 1e-7;
        home_.longitude_deg = m.longitude * 1e-7;
        home_.absolute_altitude_m = static_cast<float>(m.altitude * 1e-3);
        home_.relative_altitude_m = 0.0F;
        // has_home() reads this flag as well. SYS_STATUS leaves it alone, so a later health update
        // does not clear it.
        health_.is_home_position_ok = true;
        changes.home = true;
        break;
    }
    case msg::AutopilotVersion::kId:
        version_ = version_of(codec::decode<msg::AutopilotVersion>(frame));
        changes.version = true;
        break;
    default:
        break;
    }
    return changes;
}

void TelemetryCache::on_heartbeat(const codec::FrameView& frame, Changes& changes)
{
    // Other components, such as a gimbal or a camera, send heartbeats under the same system id.
    // Taking theirs would overwrite the vehicle's armed state and flight mode.
    if (frame.component_id != kAutopilotComponent) {
        return;
    }
    const auto m = codec::decode<msg::Heartbeat>(frame);
    armed_ = (m.base_mode & kModeFlagSafetyArmed) != 0;
    // custom_mode has a meaning only while its flag is set in base_mode; without the flag its bits
    // are not decoded.
    flight_mode_ = (m.base_mode & kModeFlagCustomModeEnabled) != 0 ? flight_mode_from_px4(m.custom_mode)
                                                                     : Telemetry::FlightMode::Unknown;
    // Set for every autopilot heartbeat, even if the mode is the same as before.
    changes.flight_mode = true;
}

void TelemetryCache::on_sys_status(const codec::FrameView& frame, Changes& changes)
{
    const auto m = codec::decode<msg::SysStatus>(frame);
    health_.is_gyrometer_calibration_ok = sensor_ok(m, kSensorGyro);
    health_.is_accelerometer_calibration_ok = sensor_ok(m, kSensorAccel);
    health_.is_magnetometer_calibration_ok = sensor_ok(m, kSensorMag);
    health_.is_global_position_ok = sensor_ok(m, kSensorGps);
    health_.is_local_position_ok = sensor_ok(m, kSensorGps);
    health_.is_armable = sensor_ok(m, kSensorPrearmCheck);
    // SYS_STATUS carries only a coarse battery summary. It fills in until the first BATTERY_STATUS
    // arrives; from then on it must not overwrite the more detailed values.
    if (!battery_status_seen_) {
        // Millivolts to volts: 16200 becomes 16.2, and 65535 becomes NaN. The current is in
        // hundredths of an ampere, so 1250 becomes 12.5.
        battery_.voltage_v = or_nan_if(m.voltage_battery == std::numeric_limits<std::uint16_t>::max(),
                                       m.voltage_battery * 1e-3);
        battery_.current_battery_a = or_nan_if(m.current_battery == -1, m.current_battery * 1e-2);
        battery_.remaining_percent = or_nan_if(m.battery_remaining == -1, m.battery_remaining);
        changes.battery = true;
    }
}

// The pack voltage is not sent as such but summed from the cells in use: four cells of 4100 mV
// make 16400 mV, or 16.4 V.
void TelemetryCache::on_battery_status(const codec::FrameView& frame, Changes& changes)
{
    const auto m = codec::decode<msg::BatteryStatus>(frame);
    battery_status_seen_ = true;
    double millivolts = 0.0;
    bool any_cell = false;
    for (auto cell : m.voltages) {
        if (cell != std::numeric_limits<std::uint16_t>::max()) {
            millivolts += cell;
            any_cell = true;
        }
    }
    for (auto cell : m.voltages_ext) {
        // These are MAVLink 2 extension fields, which read as 0 when the sender leaves them out,
        // so 0 marks an unused cell here as well as 65535.
        if (cell != 0 && cell != std::numeric_limits<std::uint16_t>::max()) {
            millivolts += cell;
            any_cell = true;
        }
    }
    battery_.id = m.id;
    // The range is checked before the cast, so a number beyond the known functions can't become an
    // enum value without a name.
    battery_.battery_function = m.battery_function <= 4 ? static_cast<Telemetry::BatteryFunction>(m.battery_function)
                                                        : Telemetry::BatteryFunction::Unknown;
    battery_.temperature_degc =
        or_nan_if(m.temperature == std::numeric_limits<std::int16_t>::max(), m.temperature * 1e-2);
    // With no cell in use the sum is 0, which would look like a dead battery, so the voltage is
    // NaN instead.
    battery_.voltage_v = or_nan_if(!any_cell, millivolts * 1e-3);
    battery_.current_battery_a = or_nan_if(m.current_battery == -1, m.current_battery * 1e-2);
    battery_.capacity_consumed_ah = or_nan_if(m.current_consumed == -1, m.current_consumed * 1e-3);
    battery_.remaining_percent = or_nan_if(m.battery_remaining == -1, m.battery_remaining);
    // Here 0 stands for "no estimate", unlike the -1 of the fields above.
    battery_.time_remaining_s = or_nan_if(m.time_remaining == 0, m.time_remaining);
    changes.battery = true;
}

// This getter and those below each lock on their own, so a frame may be handled between two calls.
// Values that must belong together come from snapshot().
Telemetry::Position TelemetryCache::position() const
{
    std::lock_guard lock(mutex_);
    return position_;
}

Telemetry::Heading TelemetryCache::heading() const
{
    std::lock_guard lock(mutex_);
    return heading_;
}

Telemetry::VelocityNed TelemetryCache::velocity_ned() const
{
    std::lock_guard lock(mutex_);
    return velocity_;
}

Telemetry::GpsInfo TelemetryCache::gps_info() const
{
    std::lock_guard lock(mutex_);
    return gps_info_;
}

Telemetry::RawGps TelemetryCache::raw_gps() const
{
    std::lock_guard lock(mutex_);
    return raw_gps_;
}

Telemetry::Battery TelemetryCache::battery() const
{
    std::lock_guard lock(mutex_);
    return battery_;
}

Telemetry::FlightMode TelemetryCache::flight_mode() const
{
    std::lock_guard lock(mutex_);
    return flight_mode_;
}

bool TelemetryCache::armed() const
{
    std::lock_guard lock(mutex_);
    return armed_;
}

bool TelemetryCache::in_air() const
{
    std::lock_guard lock(mutex_);
    return in_air_;
}

Telemetry::Health TelemetryCache::health() const
{
    std::lock_guard lock(mutex_);
    return health_;
}

Telemetry::Position TelemetryCache::home() const
{
    std::lock_guard lock(mutex_);
    return home_;
}

bool TelemetryCache::has_home() const
{
    std::lock_guard lock(mutex_);
    return health_.is_home_position_ok;
}

// Empty until the first AUTOPILOT_VERSION has been handled.
std::optional<Info::Version> TelemetryCache::version() const
{
    std::lock_guard lock(mutex_);
    return version_;
}

// One lock covers all the fields, so no update falls between them. The initialisers are matched by
// position, so their order must follow the members of Snapshot. Home and version are not part of
// it.
Telemetry::Snapshot TelemetryCache::snapshot() const
{
    std::lock_guard lock(mutex_);
    return {position_, heading_, velocity_, gps_info_, raw_gps_, battery_, flight_mode_, armed_, in_air_, health_};
}

}  // namespace veltraxon::mav::detail
