/*
 * Converts one floating-point mission coordinate to its 32-bit integer form, handling unset values
 * first, then scaling, rounding and checking the range.
 */
#include "import_coordinates.h"

#include <cmath>
#include <limits>

namespace veltraxon::mav::detail {
namespace {

constexpr std::uint32_t kFrameMission = 2;

}  // namespace

std::optional<std::int32_t> encode_coordinate(double value, std::uint32_t frame)
{
    const bool scaled = frame != kFrameMission;
    if (std::isnan(value)) {
        return scaled ? std::numeric_limits<std::int32_t>::max() : 0;
    }
    const double encoded = std::round(scaled ? value * 1e7 : value);
    // Checked while still a double, because casting an out-of-range double is undefined: 215
    // degrees scales to 2150000000 and is refused, as is infinity.
    if (!(encoded >= std::numeric_limits<std::int32_t>::min() && encoded <= std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(encoded);
}

}  // namespace veltraxon::mav::detail
