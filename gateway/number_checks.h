#pragma once

#include <optional>
#include <string>

namespace veltraxon::gateway {

// Why a number a request or report carries describes nothing real, in a text that names its field,
// or nothing. NaN and the infinities: "NAME is not a finite number".
std::optional<std::string> not_finite(const char* name, double value);
// The same, and past the limit either way: "NAME V is outside -LIMIT to LIMIT".
std::optional<std::string> outside_range(const char* name, double value, double limit);

// A place on the globe (a veltraxon.v1 or herald.v0 GeoPoint): latitude_deg within ±90,
// longitude_deg within ±180, both altitudes finite; the first field found wrong, in that order.
template <typename GeoPoint>
std::optional<std::string> geo_point_problem(const GeoPoint& point) {
  if (auto problem = outside_range("latitude_deg", point.latitude_deg(), 90.0)) return problem;
  if (auto problem = outside_range("longitude_deg", point.longitude_deg(), 180.0)) return problem;
  if (auto problem = not_finite("altitude_msl_m", point.altitude_msl_m())) return problem;
  return not_finite("altitude_rel_m", point.altitude_rel_m());
}

}  // namespace veltraxon::gateway
