#pragma once

#include <cstdint>
#include <optional>

namespace veltraxon::mav::detail {

// A mission file's x or y as MISSION_ITEM_INT carries it: degrees * 1e7 in every frame but
// MAV_FRAME_MISSION (2), whose values are plain numbers. NaN (an unset value) is INT32_MAX, or 0 in
// the mission frame; nothing when the value does not fit.
std::optional<std::int32_t> encode_coordinate(double value, std::uint32_t frame);

}  // namespace veltraxon::mav::detail
