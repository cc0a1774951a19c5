#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include "veltraxon/mav/codec/messages.h"

namespace veltraxon::mav::codec {

using KnownMessages = std::tuple<msg::Heartbeat, msg::SysStatus, msg::ParamRequestRead, msg::ParamValue,
                                 msg::ParamSet, msg::GpsRawInt, msg::GlobalPositionInt, msg::MissionRequest,
                                 msg::MissionSetCurrent, msg::MissionCurrent, msg::MissionRequestList,
                                 msg::MissionCount, msg::MissionClearAll, msg::MissionItemReached, msg::MissionAck,
                                 msg::MissionRequestInt, msg::MissionItemInt, msg::CommandInt, msg::CommandLong,
                                 msg::CommandAck, msg::BatteryStatus, msg::AutopilotVersion, msg::HomePosition,
                                 msg::ExtendedSysState>;

struct FieldInfo {
    std::string_view name;
    std::string_view type;     // element type as the XML writes it: "uint16_t", "char", "float"
    std::size_t array_length;  // 0 for a scalar
    std::size_t offset;        // in the full payload
    bool extension;
};

struct MessageInfo {
    std::uint32_t id;
    std::string_view name;
    std::uint8_t crc_extra;
    std::size_t base_length;  // without extensions (the MAVLink 1 length)
    std::size_t length;       // with extensions
    std::span<const FieldInfo> fields;
};

// Every known message, in the order of KnownMessages.
std::span<const MessageInfo> all_messages();
// nullptr for a message id this library does not know.
const MessageInfo* find_message(std::uint32_t id);

}  // namespace veltraxon::mav::codec

namespace veltraxon::mav::codec {

// Calls f(Msg{}) for the known message type with this id; false when the id is unknown.
template <typename F>
bool visit_message_type(std::uint32_t id, F&& f)
{
    return std::apply(
        [&](auto... tags) {
            bool found = false;
            ((!found && decltype(tags)::kId == id ? (f(tags), found = true) : false), ...);
            return found;
        },
        KnownMessages{});
}

}  // namespace veltraxon::mav::codec
