/*
 * Tests numeric fields and describes the first problem found, an empty result meaning the value is
 * acceptable.
 */
#include "number_checks.h"

#include <cmath>

#include <fmt/format.h>

namespace veltraxon::gateway {

std::optional<std::string> not_finite(const char* name, double value) {
  if (!std::isfinite(value)) {
    return fmt::format("{} is not a finite number", name);
  }
  return std::nullopt;
}

std::optional<std::string> outside_range(const char* name, double value, double limit) {
  // Must come first: NaN compares false with everything and would pass the range test. The limit
  // itself is accepted.
  if (auto problem = not_finite(name, value)) {
    return problem;
  }
  if (std::fabs(value) > limit) {
    return fmt::format("{} {} is outside -{} to {}", name, value, limit, limit);
  }
  return std::nullopt;
}

}  // namespace veltraxon::gateway
