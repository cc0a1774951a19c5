/*
 * Describes MAVLink messages as plain structs: each has a compile-time id, checksum seed byte and
 * name, one member per payload field, and a static fields() that pairs every wire name with a
 * pointer to its member. Nothing here reads or writes bytes; generic code can walk the tuple from
 * fields() instead of having a hand-written routine per message. The types are gathered in
 * KnownMessages, where visit_message_type matches kId and passes a default-built struct to its
 * callback. Order is the contract: base fields run from the widest element type to the narrowest,
 * and extensions follow in a fixed order of their own.
 */
#pragma once

#include <array>
#include <cstdint>
#include <tuple>

#include "veltraxon/mav/codec/wire.h"

// The messages this library speaks (common.xml dialect). Each struct lists its fields in wire
// order; the message table test checks ids, layouts and CRC_EXTRA against the XML definitions.
namespace veltraxon::mav::msg {

// A nine-byte payload with no extensions. Its id of 0 is a real one, so 0 cannot serve as a "no
// message" mark; a failed lookup shows as nullptr from find_message or false from
// visit_message_type.
struct Heartbeat {
    // Must be unique among the types in KnownMessages, because visit_message_type stops at the
    // first match and a second struct with the same id would not be reached.
    static constexpr std::uint32_t kId = 0;
    // Mixed into the checksum after the payload but never sent, so two sides that disagree on the
    // layout get different checksums and the frame is dropped. MAVLink derives it from the message
    // name and the types, names and order of the base fields. Changing any of those calls for a
    // new value; adding an extension does not.
    static constexpr std::uint8_t kCrcExtra = 50;
    static constexpr const char* kName = "HEARTBEAT";

    // The four-byte field leads, at offset 0, and the single bytes follow at 4 to 8. The wire has
    // no padding, while the compiler usually rounds this struct up to 12 bytes, so it cannot be
    // copied to or from a payload as one block.
    std::uint32_t custom_mode{};
    std::uint8_t type{};
    std::uint8_t autopilot{};
    std::uint8_t base_mode{};
    std::uint8_t system_status{};
    // The one member in these structs with a non-zero default. As it is also the last payload
    // byte, a default heartbeat has no trailing zeros for a MAVLink 2 sender to cut off and keeps
    // its nine bytes.
    std::uint8_t mavlink_version{3};

    // Static, so the layout can be read without a message at hand; the caller applies each member
    // pointer to the object it holds. The result is a tuple because the pointers differ in type,
    // and that type gives the element width and array length at compile time.
    static constexpr auto fields()
    {
        // The compiler does not tie a string to the pointer beside it. When a member is added,
        // moved or renamed, change the declaration, the name and the place in this list together.
        return std::make_tuple(codec::field("custom_mode", &Heartbeat::custom_mode),
                               codec::field("type", &Heartbeat::type),
                               codec::field("autopilot", &Heartbeat::autopilot),
                               codec::field("base_mode", &Heartbeat::base_mode),
                               codec::field("system_status", &Heartbeat::system_status),
                               codec::field("mavlink_version", &Heartbeat::mavlink_version));
    }
};

// The base payload is 31 bytes: three four-byte words, nine two-byte fields from offset 12, and
// one byte at 30. The extensions bring it to 43.
struct SysStatus {
    static constexpr std::uint32_t kId = 1;
    static constexpr std::uint8_t kCrcExtra = 124;
    static constexpr const char* kName = "SYS_STATUS";

    std::uint32_t onboard_control_sensors_present{};
    std::uint32_t onboard_control_sensors_enabled{};
    std::uint32_t onboard_control_sensors_health{};
    std::uint16_t load{};
    std::uint16_t voltage_battery{};
    // Signed, unlike the two-byte fields around it: the raw bytes FF FF mean -1 here but 65535 in
    // voltage_battery. Swapping the type would keep the length and still alter the meaning and the
    // checksum seed.
    std::int16_t current_battery{};
    std::uint16_t drop_rate_comm{};
    std::uint16_t errors_comm{};
    std::uint16_t errors_count1{};
    std::uint16_t errors_count2{};
    std::uint16_t errors_count3{};
    std::uint16_t errors_count4{};
    std::int8_t battery_remaining{};
    // Extensions are not sorted by size, so this four-byte field starts at the odd wire offset 31,
    // right after battery_remaining. In memory it is normally aligned to 32, so wire offsets must
    // not be taken from the struct.
    std::uint32_t onboard_control_sensors_present_extended{};
    std::uint32_t onboard_control_sensors_enabled_extended{};
    std::uint32_t onboard_control_sensors_health_extended{};

    static constexpr auto fields()
    {
        // The first thirteen entries make up the MAVLink 1 payload. The three marked with
        // codec::extension lie outside it and outside CRC_EXTRA, so they must stay last; turning
        // one into a plain field would change both the base length and the seed.
        return std::make_tuple(codec::field("onboard_control_sensors_present", &SysStatus::onboard_control_sensors_present),
                               codec::field("onboard_control_sensors_enabled", &SysStatus::onboard_control_sensors_enabled),
                               codec::field("onboard_control_sensors_health", &SysStatus::onboard_control_sensors_health),
                               codec::field("load", &SysStatus::load),
                               codec::field("voltage_battery", &SysStatus::voltage_battery),
                               codec::field("current_battery", &SysStatus::current_battery),
                               codec::field("drop_rate_comm", &SysStatus::drop_rate_comm),
                               codec::field("errors_comm", &SysStatus::errors_comm),
                               codec::field("errors_count1", &SysStatus::errors_count1),
                               codec::field("errors_count2", &SysStatus::errors_count2),
                               codec::field("errors_count3", &SysStatus::errors_count3),
                               codec::field("errors_count4", &SysStatus::errors_count4),
                               codec::field("battery_remaining", &SysStatus::battery_remaining),
                               codec::extension("onboard_control_sensors_present_extended", &SysStatus::onboard_control_sensors_present_extended),
                               codec::extension("onboard_control_sensors_enabled_extended", &SysStatus::onboard_control_sensors_enabled_extended),
                               codec::extension("onboard_control_sensors_health_extended", &SysStatus::onboard_control_sensors_health_extended));
    }
};

// Twenty bytes: the index at 0, the two target bytes at 2 and 3, and the id text from 4 to 19.
struct ParamRequestRead {
    static constexpr std::uint32_t kId = 20;
    static constexpr std::uint8_t kCrcExtra = 214;
    static constexpr const char* kName = "PARAM_REQUEST_READ";

    // Signed so that it can carry -1, with which MAVLink says that param_id selects the parameter
    // instead. The param_index of ParamValue is unsigned, so only 0 to 32767 can be copied across;
    // 40000 would turn into -25536.
    std::int16_t param_index{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    // An id of exactly 16 characters fills the array and leaves no room for a terminating zero, so
    // read it with a length limit and not as a C string. The element type has to stay char, since
    // the type name is part of what CRC_EXTRA covers.
    std::array<char, 16> param_id{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("param_index", &ParamRequestRead::param_index),
                               codec::field("target_system", &ParamRequestRead::target_system),
                               codec::field("target_component", &ParamRequestRead::target_component),
                               codec::field("param_id", &ParamRequestRead::param_id));
    }
};

// Twenty-five bytes, with param_type in the last one, at offset 24. That byte is zero when
// param_type is 0, in which case a MAVLink 2 sender may leave it off and the payload arrives
// shorter than the full layout.
struct ParamValue {
    static constexpr std::uint32_t kId = 22;
    static constexpr std::uint8_t kCrcExtra = 220;
    static constexpr const char* kName = "PARAM_VALUE";

    // Travels as a float whatever param_type says. An integer converted by value is exact up to
    // 16777216; 16777217 already rounds back to 16777216.
    float param_value{};
    std::uint16_t param_count{};
    std::uint16_t param_index{};
    std::array<char, 16> param_id{};
    std::uint8_t param_type{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("param_value", &ParamValue::param_value),
                               codec::field("param_count", &ParamValue::param_count),
                               codec::field("param_index", &ParamValue::param_index),
                               codec::field("param_id", &ParamValue::param_id),
                               codec::field("param_type", &ParamValue::param_type));
    }
};

// Close to ParamValue but not interchangeable with it: two target bytes stand where the count and
// index were, so param_id begins at offset 6 rather than 8 and the payload is 23 bytes.
struct ParamSet {
    static constexpr std::uint32_t kId = 23;
    static constexpr std::uint8_t kCrcExtra = 168;
    static constexpr const char* kName = "PARAM_SET";

    float param_value{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::array<char, 16> param_id{};
    // Comes after the 16-byte text although it is a single byte, because arrays are ranked by the
    // size of one element. Fields of equal rank keep their order from the message definition.
    std::uint8_t param_type{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("param_value", &ParamSet::param_value),
                               codec::field("target_system", &ParamSet::target_system),
                               codec::field("target_component", &ParamSet::target_component),
                               codec::field("param_id", &ParamSet::param_id),
                               codec::field("param_type", &ParamSet::param_type));
    }
};

// Thirty bytes without extensions and 52 with them. The id and the checksum seed are both 24 by
// coincidence; they are separate values and must not be derived from each other.
struct GpsRawInt {
    static constexpr std::uint32_t kId = 24;
    static constexpr std::uint8_t kCrcExtra = 24;
    static constexpr const char* kName = "GPS_RAW_INT";

    std::uint64_t time_usec{};
    std::int32_t lat{};
    // MAVLink sends degrees times ten million, so 180 degrees is 1800000000 and fits below the
    // limit of 2147483647. The difference between two longitudes can reach 3600000000, which does
    // not fit; widen to 64 bits before subtracting.
    std::int32_t lon{};
    std::int32_t alt{};
    std::uint16_t eph{};
    std::uint16_t epv{};
    std::uint16_t vel{};
    std::uint16_t cog{};
    std::uint8_t fix_type{};
    std::uint8_t satellites_visible{};
    // Begins at offset 30, behind the two single bytes, and the later extensions follow at 34, 38,
    // 42, 46 and 50. Sorting them by size together with the base fields would move every offset
    // from 30 on.
    std::int32_t alt_ellipsoid{};
    std::uint32_t h_acc{};
    std::uint32_t v_acc{};
    std::uint32_t vel_acc{};
    std::uint32_t hdg_acc{};
    std::uint16_t yaw{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("time_usec", &GpsRawInt::time_usec),
                               codec::field("lat", &GpsRawInt::lat),
                               codec::field("lon", &GpsRawInt::lon),
                               codec::field("alt", &GpsRawInt::alt),
                               codec::field("eph", &GpsRawInt::eph),
                               codec::field("epv", &GpsRawInt::epv),
                               codec::field("vel", &GpsRawInt::vel),
                               codec::field("cog", &GpsRawInt::cog),
                               codec::field("fix_type", &GpsRawInt::fix_type),
                               codec::field("satellites_visible", &GpsRawInt::satellites_visible),
                               codec::extension("alt_ellipsoid", &GpsRawInt::alt_ellipsoid),
                               codec::extension("h_acc", &GpsRawInt::h_acc),
                               codec::extension("v_acc", &GpsRawInt::v_acc),
                               codec::extension("vel_acc", &GpsRawInt::vel_acc),
                               codec::extension("hdg_acc", &GpsRawInt::hdg_acc),
                               codec::extension("yaw", &GpsRawInt::yaw));
    }
};

// All 28 bytes are base fields, so MAVLink 1 and 2 carry the same set. The seed 104 is shared with
// HomePosition, which is harmless because the message id is itself among the checksummed header
// bytes.
struct GlobalPositionInt {
    static constexpr std::uint32_t kId = 33;
    static constexpr std::uint8_t kCrcExtra = 104;
    static constexpr const char* kName = "GLOBAL_POSITION_INT";

    // A 32-bit millisecond count wraps after 4294967296 ms, about 49.7 days. Compare two stamps by
    // their unsigned difference rather than by which one is larger.
    std::uint32_t time_boot_ms{};
    std::int32_t lat{};
    std::int32_t lon{};
    std::int32_t alt{};
    std::int32_t relative_alt{};
    std::int16_t vx{};
    std::int16_t vy{};
    std::int16_t vz{};
    std::uint16_t hdg{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("time_boot_ms", &GlobalPositionInt::time_boot_ms),
                               codec::field("lat", &GlobalPositionInt::lat),
                               codec::field("lon", &GlobalPositionInt::lon),
                               codec::field("alt", &GlobalPositionInt::alt),
                               codec::field("relative_alt", &GlobalPositionInt::relative_alt),
                               codec::field("vx", &GlobalPositionInt::vx),
                               codec::field("vy", &GlobalPositionInt::vy),
                               codec::field("vz", &GlobalPositionInt::vz),
                               codec::field("hdg", &GlobalPositionInt::hdg));
    }
};

// Has the same fields as MissionRequestInt, four base bytes and one extension byte. Only the id
// and the seed tell them apart, so the two types cannot stand in for each other even though their
// payloads look alike.
struct MissionRequest {
    static constexpr std::uint32_t kId = 40;
    static constexpr std::uint8_t kCrcExtra = 230;
    static constexpr const char* kName = "MISSION_REQUEST";

    std::uint16_t seq{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    // Not present in a MAVLink 1 frame, and a MAVLink 2 sender may cut it off when it is zero. A
    // missing extension counts as zero in the protocol, which is also the default here.
    std::uint8_t mission_type{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("seq", &MissionRequest::seq),
                               codec::field("target_system", &MissionRequest::target_system),
                               codec::field("target_component", &MissionRequest::target_component),
                               codec::extension("mission_type", &MissionRequest::mission_type));
    }
};

// Four bytes and, unlike most of the mission messages here, no mission_type, so the payload cannot
// name one.
struct MissionSetCurrent {
    static constexpr std::uint32_t kId = 41;
    static constexpr std::uint8_t kCrcExtra = 28;
    static constexpr const char* kName = "MISSION_SET_CURRENT";

    std::uint16_t seq{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("seq", &MissionSetCurrent::seq),
                               codec::field("target_system", &MissionSetCurrent::target_system),
                               codec::field("target_component", &MissionSetCurrent::target_component));
    }
};

// The base payload is seq alone, two bytes; the extensions raise it to 18. A MAVLink 1 sender
// therefore conveys nothing but the sequence number, and zeros in the other members may just mean
// they were not sent.
struct MissionCurrent {
    static constexpr std::uint32_t kId = 42;
    static constexpr std::uint8_t kCrcExtra = 28;
    static constexpr const char* kName = "MISSION_CURRENT";

    std::uint16_t seq{};
    std::uint16_t total{};
    std::uint8_t mission_state{};
    std::uint8_t mission_mode{};
    // Sits at wire offset 6, straight after the two single bytes, whereas the compiler normally
    // places it at 8.
    std::uint32_t mission_id{};
    std::uint32_t fence_id{};
    std::uint32_t rally_points_id{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("seq", &MissionCurrent::seq),
                               codec::extension("total", &MissionCurrent::total),
                               codec::extension("mission_state", &MissionCurrent::mission_state),
                               codec::extension("mission_mode", &MissionCurrent::mission_mode),
                               codec::extension("mission_id", &MissionCurrent::mission_id),
                               codec::extension("fence_id", &MissionCurrent::fence_id),
                               codec::extension("rally_points_id", &MissionCurrent::rally_points_id));
    }
};

// Two base bytes plus one extension byte, the same shape as MissionClearAll. The seeds, 132 and
// 232, differ by a single digit, so take care when copying one struct to make the other.
struct MissionRequestList {
    static constexpr std::uint32_t kId = 43;
    static constexpr std::uint8_t kCrcExtra = 132;
    static constexpr const char* kName = "MISSION_REQUEST_LIST";

    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::uint8_t mission_type{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("target_system", &MissionRequestList::target_system),
                               codec::field("target_component", &MissionRequestList::target_component),
                               codec::extension("mission_type", &MissionRequestList::mission_type));
    }
};

// Four base bytes, then mission_type at 4 and opaque_id at 5 to 8, nine in all.
struct MissionCount {
    static constexpr std::uint32_t kId = 44;
    static constexpr std::uint8_t kCrcExtra = 221;
    static constexpr const char* kName = "MISSION_COUNT";

    // Sixteen bits wide, like the seq of the other mission messages, so a count of 65535 covers
    // sequence numbers 0 to 65534.
    std::uint16_t count{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::uint8_t mission_type{};
    std::uint32_t opaque_id{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("count", &MissionCount::count),
                               codec::field("target_system", &MissionCount::target_system),
                               codec::field("target_component", &MissionCount::target_component),
                               codec::extension("mission_type", &MissionCount::mission_type),
                               codec::extension("opaque_id", &MissionCount::opaque_id));
    }
};

// Shares its layout with MissionRequestList, so what the receiver is asked to do depends entirely
// on the id. A wrong kId would still give a well-formed payload here.
struct MissionClearAll {
    static constexpr std::uint32_t kId = 45;
    static constexpr std::uint8_t kCrcExtra = 232;
    static constexpr const char* kName = "MISSION_CLEAR_ALL";

    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::uint8_t mission_type{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("target_system", &MissionClearAll::target_system),
                               codec::field("target_component", &MissionClearAll::target_component),
                               codec::extension("mission_type", &MissionClearAll::mission_type));
    }
};

// The smallest layout with a two-byte field, and no target bytes: the payload does not say whom it
// is for.
struct MissionItemReached {
    static constexpr std::uint32_t kId = 46;
    static constexpr std::uint8_t kCrcExtra = 11;
    static constexpr const char* kName = "MISSION_ITEM_REACHED";

    std::uint16_t seq{};

    static constexpr auto fields()
    {
        // A tuple even for one entry, so that code walking fields() needs no special case.
        return std::make_tuple(codec::field("seq", &MissionItemReached::seq));
    }
};

// Three base bytes and eight with the extensions. Here opaque_id lands on offset 4, while in
// MissionCount the same member starts at 5, so its position cannot be shared between the two.
struct MissionAck {
    static constexpr std::uint32_t kId = 47;
    static constexpr std::uint8_t kCrcExtra = 153;
    static constexpr const char* kName = "MISSION_ACK";

    std::uint8_t target_system{};
    std::uint8_t target_component{};
    // A base field, separate from the extension mission_type below it. Mixing them up compiles
    // without complaint, as both are single bytes.
    std::uint8_t type{};
    std::uint8_t mission_type{};
    std::uint32_t opaque_id{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("target_system", &MissionAck::target_system),
                               codec::field("target_component", &MissionAck::target_component),
                               codec::field("type", &MissionAck::type),
                               codec::extension("mission_type", &MissionAck::mission_type),
                               codec::extension("opaque_id", &MissionAck::opaque_id));
    }
};

// The seed is 196 where MissionRequest has 230, although the fields match, because the message
// name also goes into CRC_EXTRA.
struct MissionRequestInt {
    static constexpr std::uint32_t kId = 51;
    static constexpr std::uint8_t kCrcExtra = 196;
    static constexpr const char* kName = "MISSION_REQUEST_INT";

    std::uint16_t seq{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::uint8_t mission_type{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("seq", &MissionRequestInt::seq),
                               codec::field("target_system", &MissionRequestInt::target_system),
                               codec::field("target_component", &MissionRequestInt::target_component),
                               codec::extension("mission_type", &MissionRequestInt::mission_type));
    }
};

// Thirty-seven base bytes, and mission_type as the 38th. The first 28 match CommandInt byte for
// byte, but seq then takes offset 28 and pushes command to 30.
struct MissionItemInt {
    static constexpr std::uint32_t kId = 73;
    static constexpr std::uint8_t kCrcExtra = 38;
    static constexpr const char* kName = "MISSION_ITEM_INT";

    float param1{};
    float param2{};
    float param3{};
    float param4{};
    // An integer between float neighbours of the same width. Reading these four bytes as a float
    // gives no error, only a wrong number, so the type here matters as much as the position.
    std::int32_t x{};
    std::int32_t y{};
    float z{};
    std::uint16_t seq{};
    std::uint16_t command{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::uint8_t frame{};
    std::uint8_t current{};
    std::uint8_t autocontinue{};
    std::uint8_t mission_type{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("param1", &MissionItemInt::param1),
                               codec::field("param2", &MissionItemInt::param2),
                               codec::field("param3", &MissionItemInt::param3),
                               codec::field("param4", &MissionItemInt::param4),
                               codec::field("x", &MissionItemInt::x),
                               codec::field("y", &MissionItemInt::y),
                               codec::field("z", &MissionItemInt::z),
                               codec::field("seq", &MissionItemInt::seq),
                               codec::field("command", &MissionItemInt::command),
                               codec::field("target_system", &MissionItemInt::target_system),
                               codec::field("target_component", &MissionItemInt::target_component),
                               codec::field("frame", &MissionItemInt::frame),
                               codec::field("current", &MissionItemInt::current),
                               codec::field("autocontinue", &MissionItemInt::autocontinue),
                               codec::extension("mission_type", &MissionItemInt::mission_type));
    }
};

// Thirty-five bytes without extensions. There is no seq, so command is at offset 28, the same
// place as in CommandLong.
struct CommandInt {
    static constexpr std::uint32_t kId = 75;
    static constexpr std::uint8_t kCrcExtra = 158;
    static constexpr const char* kName = "COMMAND_INT";

    float param1{};
    float param2{};
    float param3{};
    float param4{};
    // Four-byte integers keep every step over their whole range, while a float starts to skip
    // integers above 16777216. For example, 473977420 would become 473977408 as a float.
    std::int32_t x{};
    std::int32_t y{};
    float z{};
    std::uint16_t command{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::uint8_t frame{};
    std::uint8_t current{};
    std::uint8_t autocontinue{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("param1", &CommandInt::param1),
                               codec::field("param2", &CommandInt::param2),
                               codec::field("param3", &CommandInt::param3),
                               codec::field("param4", &CommandInt::param4),
                               codec::field("x", &CommandInt::x),
                               codec::field("y", &CommandInt::y),
                               codec::field("z", &CommandInt::z),
                               codec::field("command", &CommandInt::command),
                               codec::field("target_system", &CommandInt::target_system),
                               codec::field("target_component", &CommandInt::target_component),
                               codec::field("frame", &CommandInt::frame),
                               codec::field("current", &CommandInt::current),
                               codec::field("autocontinue", &CommandInt::autocontinue));
    }
};

// Thirty-three bytes: seven floats, command at 28, the targets at 30 and 31, and confirmation at
// 32.
struct CommandLong {
    static constexpr std::uint32_t kId = 76;
    static constexpr std::uint8_t kCrcExtra = 152;
    static constexpr const char* kName = "COMMAND_LONG";

    float param1{};
    float param2{};
    float param3{};
    float param4{};
    // Takes offset 16, where CommandInt has the integer x, and param6 likewise matches y. Turning
    // one message into the other needs a numeric conversion, not a copy of the bytes.
    float param5{};
    float param6{};
    float param7{};
    std::uint16_t command{};
    std::uint8_t target_system{};
    std::uint8_t target_component{};
    std::uint8_t confirmation{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("param1", &CommandLong::param1),
                               codec::field("param2", &CommandLong::param2),
                               codec::field("param3", &CommandLong::param3),
                               codec::field("param4", &CommandLong::param4),
                               codec::field("param5", &CommandLong::param5),
                               codec::field("param6", &CommandLong::param6),
                               codec::field("param7", &CommandLong::param7),
                               codec::field("command", &CommandLong::command),
                               codec::field("target_system", &CommandLong::target_system),
                               codec::field("target_component", &CommandLong::target_component),
                               codec::field("confirmation", &CommandLong::confirmation));
    }
};

// Three base bytes, ten with the extensions. A MAVLink 1 acknowledgement holds just command and
// result.
struct CommandAck {
    static constexpr std::uint32_t kId = 77;
    static constexpr std::uint8_t kCrcExtra = 143;
    static constexpr const char* kName = "COMMAND_ACK";

    std::uint16_t command{};
    std::uint8_t result{};
    std::uint8_t progress{};
    std::int32_t result_param2{};
    // An extension here, although the target bytes are base fields in the command messages. A zero
    // may mean that the sender did not fill it in, so do not rely on it to match an answer to its
    // sender.
    std::uint8_t target_system{};
    std::uint8_t target_component{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("command", &CommandAck::command),
                               codec::field("result", &CommandAck::result),
                               codec::extension("progress", &CommandAck::progress),
                               codec::extension("result_param2", &CommandAck::result_param2),
                               codec::extension("target_system", &CommandAck::target_system),
                               codec::extension("target_component", &CommandAck::target_component));
    }
};

// Thirty-six base bytes and 54 in full. The ten voltages occupy offsets 10 to 29.
struct BatteryStatus {
    static constexpr std::uint32_t kId = 147;
    static constexpr std::uint8_t kCrcExtra = 154;
    static constexpr const char* kName = "BATTERY_STATUS";

    std::int32_t current_consumed{};
    std::int32_t energy_consumed{};
    std::int16_t temperature{};
    // Ranked as a two-byte field despite its 20 bytes, which is why it stays between temperature
    // and current_battery.
    std::array<std::uint16_t, 10> voltages{};
    std::int16_t current_battery{};
    std::uint8_t id{};
    std::uint8_t battery_function{};
    std::uint8_t type{};
    std::int8_t battery_remaining{};
    std::int32_t time_remaining{};
    std::uint8_t charge_state{};
    // Starts at the odd offset 41, after charge_state, and ends at 48. It is a separate array, so
    // the elements do not follow on from voltages either in memory or on the wire.
    std::array<std::uint16_t, 4> voltages_ext{};
    std::uint8_t mode{};
    std::uint32_t fault_bitmask{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("current_consumed", &BatteryStatus::current_consumed),
                               codec::field("energy_consumed", &BatteryStatus::energy_consumed),
                               codec::field("temperature", &BatteryStatus::temperature),
                               codec::field("voltages", &BatteryStatus::voltages),
                               codec::field("current_battery", &BatteryStatus::current_battery),
                               codec::field("id", &BatteryStatus::id),
                               codec::field("battery_function", &BatteryStatus::battery_function),
                               codec::field("type", &BatteryStatus::type),
                               codec::field("battery_remaining", &BatteryStatus::battery_remaining),
                               codec::extension("time_remaining", &BatteryStatus::time_remaining),
                               codec::extension("charge_state", &BatteryStatus::charge_state),
                               codec::extension("voltages_ext", &BatteryStatus::voltages_ext),
                               codec::extension("mode", &BatteryStatus::mode),
                               codec::extension("fault_bitmask", &BatteryStatus::fault_bitmask));
    }
};

// The longest layout here: 60 base bytes and 78 with uid2, well inside the 255 that the one-byte
// length in the frame header can express.
struct AutopilotVersion {
    static constexpr std::uint32_t kId = 148;
    static constexpr std::uint8_t kCrcExtra = 178;
    static constexpr const char* kName = "AUTOPILOT_VERSION";

    std::uint64_t capabilities{};
    std::uint64_t uid{};
    std::uint32_t flight_sw_version{};
    std::uint32_t middleware_sw_version{};
    std::uint32_t os_sw_version{};
    std::uint32_t board_version{};
    std::uint16_t vendor_id{};
    std::uint16_t product_id{};
    // The three eight-byte arrays rank as single bytes and so come last among the base fields, at
    // offsets 36, 44 and 52. They hold raw bytes that may include zeros, so do not treat them as
    // text.
    std::array<std::uint8_t, 8> flight_custom_version{};
    std::array<std::uint8_t, 8> middleware_custom_version{};
    std::array<std::uint8_t, 8> os_custom_version{};
    // Eighteen bytes added behind the base payload; the older uid keeps its place at offset 8,
    // since removing it would change the seed and shift everything after it.
    std::array<std::uint8_t, 18> uid2{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("capabilities", &AutopilotVersion::capabilities),
                               codec::field("uid", &AutopilotVersion::uid),
                               codec::field("flight_sw_version", &AutopilotVersion::flight_sw_version),
                               codec::field("middleware_sw_version", &AutopilotVersion::middleware_sw_version),
                               codec::field("os_sw_version", &AutopilotVersion::os_sw_version),
                               codec::field("board_version", &AutopilotVersion::board_version),
                               codec::field("vendor_id", &AutopilotVersion::vendor_id),
                               codec::field("product_id", &AutopilotVersion::product_id),
                               codec::field("flight_custom_version", &AutopilotVersion::flight_custom_version),
                               codec::field("middleware_custom_version", &AutopilotVersion::middleware_custom_version),
                               codec::field("os_custom_version", &AutopilotVersion::os_custom_version),
                               codec::extension("uid2", &AutopilotVersion::uid2));
    }
};

// Fifty-two base bytes and 60 in full. The float array q fills offsets 24 to 39, which puts
// approach_x at 40.
struct HomePosition {
    static constexpr std::uint32_t kId = 242;
    static constexpr std::uint8_t kCrcExtra = 104;
    static constexpr const char* kName = "HOME_POSITION";

    std::int32_t latitude{};
    std::int32_t longitude{};
    std::int32_t altitude{};
    float x{};
    float y{};
    float z{};
    std::array<float, 4> q{};
    float approach_x{};
    float approach_y{};
    float approach_z{};
    // An eight-byte value would lead the layout as a base field, as it does in GpsRawInt. As an
    // extension it goes last, at offset 52, which is not a multiple of eight.
    std::uint64_t time_usec{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("latitude", &HomePosition::latitude),
                               codec::field("longitude", &HomePosition::longitude),
                               codec::field("altitude", &HomePosition::altitude),
                               codec::field("x", &HomePosition::x),
                               codec::field("y", &HomePosition::y),
                               codec::field("z", &HomePosition::z),
                               codec::field("q", &HomePosition::q),
                               codec::field("approach_x", &HomePosition::approach_x),
                               codec::field("approach_y", &HomePosition::approach_y),
                               codec::field("approach_z", &HomePosition::approach_z),
                               codec::extension("time_usec", &HomePosition::time_usec));
    }
};

// Two single bytes and the highest id in the set. At 245 it still fits the one-byte id of a
// MAVLink 1 header; a message with an id above 255 could be received in MAVLink 2 frames only.
struct ExtendedSysState {
    static constexpr std::uint32_t kId = 245;
    static constexpr std::uint8_t kCrcExtra = 130;
    static constexpr const char* kName = "EXTENDED_SYS_STATE";

    std::uint8_t vtol_state{};
    std::uint8_t landed_state{};

    static constexpr auto fields()
    {
        return std::make_tuple(codec::field("vtol_state", &ExtendedSysState::vtol_state),
                               codec::field("landed_state", &ExtendedSysState::landed_state));
    }
};

}  // namespace veltraxon::mav::msg
