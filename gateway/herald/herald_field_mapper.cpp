/*
 * Turns JSON documents of differing shapes into Herald reports, guided by a mapping from field
 * names to dotted paths. load_mapping reads and checks such a mapping from YAML; apply then uses
 * it on each document. Entity id, timestamp and position are required, and the first one that
 * fails refuses the whole document, while optional fields are simply left out. Numbers pass
 * through as_number as doubles and are range-checked before they are narrowed, since converting a
 * value that does not fit is undefined.
 */
#include "herald_field_mapper.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "log_text.h"

namespace veltraxon::gateway {
namespace {

constexpr std::array<std::string_view, 4> kRequiredFields = {"entity_id", "timestamp_ms",
                                                             "latitude_deg", "longitude_deg"};
// 2^64 and 2^32, exactly representable: the first values that no longer fit.
constexpr double kUint64Limit = 18446744073709551616.0;
constexpr double kUint32Limit = 4294967296.0;

std::optional<std::string> find_field_path(const HeraldFieldMapping& mapping, const std::string& name) {
  const auto it = mapping.fields.find(name);
  if (it == mapping.fields.end()) {
    return std::nullopt;
  }
  return it->second;
}

// "a.b" -> a, b; ".a" -> "", a; "a." -> a; "" -> nothing (the whole document).
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> pieces;
  std::istringstream stream(path);
  std::string piece;
  while (std::getline(stream, piece, '.')) {
    pieces.push_back(piece);
  }
  return pieces;
}

// Walks down one object key per piece. Arrays are not indexed, so "a.0" finds nothing when a is an
// array, and a key that itself contains a dot cannot be reached. A JSON null at the path counts as
// found. The result points into the document and is valid only as long as that is unchanged.
const nlohmann::json* resolve_path(const nlohmann::json& document, const std::string& path) {
  const nlohmann::json* current = &document;
  for (const auto& piece : split_path(path)) {
    if (!current->is_object()) {
      return nullptr;
    }
    const auto it = current->find(piece);
    if (it == current->end()) {
      return nullptr;
    }
    current = &*it;
  }
  return current;
}

// A number, or a string that reads as one in full. Non-finite values count as not numeric, so no
// later conversion can be undefined.
std::optional<double> as_number(const nlohmann::json& value) {
  double number = 0.0;
  // The unsigned test must come first, because is_number_integer is true for unsigned values too,
  // and those above 2^63 - 1 do not fit the signed read. Integers beyond 2^53 may be rounded in
  // the double.
  if (value.is_number_unsigned()) {
    number = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    number = std::strtod(begin, &end);
    // Refuses text without a number, values such as "1e999", and anything left over: "12 V" and
    // "12 " fail, whereas " 12" passes because strtod skips leading blanks. Comparing with the
    // string's size also catches an embedded zero byte.
    if (end == begin || errno == ERANGE || end != begin + text.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // strtod accepts "nan" and "inf" as numbers, so they have to be stopped here.
  if (!std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

std::optional<double> numeric_at(const nlohmann::json& document, const std::string& path) {
  const nlohmann::json* value = resolve_path(document, path);
  return value == nullptr ? std::nullopt : as_number(*value);
}

// A float field only takes values that a float can hold.
std::optional<float> as_float(std::optional<double> value) {
  // The comparison is made in double, before narrowing: 1e39 is dropped instead of being converted
  // out of range.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!value || std::fabs(*value) > kMax) {
    return std::nullopt;
  }
  return static_cast<float>(*value);
}

std::string quoted_path(const std::string& path) { return log_text(path, 128); }

// The required fields, each a refusal when missing or out of range (load_mapping guarantees their
// paths).
std::optional<std::string> map_entity_id(const HeraldFieldMapping& mapping, const nlohmann::json& document,
                                         herald::v0::Herald& report) {
  // With a mapping that did not come from load_mapping the path may be missing; it is then empty
  // and names the whole document.
  const std::string id_path = find_field_path(mapping, "entity_id").value_or("");
  const nlohmann::json* id = resolve_path(document, id_path);
  if (id == nullptr) {
    return fmt::format("payload missing entity_id at path '{}'", quoted_path(id_path));
  }
  if (id->is_string()) {
    report.set_entity_id(id->get<std::string>());
  } else if (id->is_number()) {
    // A numeric id keeps its JSON text, so 42 becomes "42" and a long integer loses no digits, as
    // it could by way of a double.
    report.set_entity_id(id->dump());
  } else {
    return fmt::format("entity_id at path '{}' is not a string or number", quoted_path(id_path));
  }
  return std::nullopt;
}

// A timestamp whose truncation is no unsigned 64-bit count of milliseconds counts as missing.
std::optional<std::string> map_timestamp(const HeraldFieldMapping& mapping, const nlohmann::json& document,
                                         herald::v0::Herald& report) {
  const std::string time_path = find_field_path(mapping, "timestamp_ms").value_or("");
  std::optional<double> time = numeric_at(document, time_path);
  // Scaling comes before the range check and the truncation, so 1700000000.5 seconds becomes
  // 1700000000500 and keeps its half second. A product that overflows to infinity is refused by
  // the check.
  if (time && mapping.timestamp_unit == "unix_seconds") {
    *time *= 1000.0;
  }
  // The lower bound is -1 and not 0 because truncation turns -0.5 into 0, which still fits.
  if (!time || !(*time > -1.0 && *time < kUint64Limit)) {
    return fmt::format("payload missing numeric timestamp at path '{}'", quoted_path(time_path));
  }
  report.set_timestamp_ms(static_cast<std::uint64_t>(*time));
  return std::nullopt;
}

// A coordinate must be a number within its range; the refusal says which of the two it is not.
std::optional<std::string> map_position(const HeraldFieldMapping& mapping, const nlohmann::json& document,
                                        herald::v0::Herald& report) {
  std::optional<std::string> refusal;
  // Each way of returning empty sets refusal first, so the callers below can return it as the
  // reason. The limits themselves are allowed: a latitude of exactly 90 passes, 90.1 does not.
  const auto coordinate = [&](const char* name, double limit) -> std::optional<double> {
    const std::string path = find_field_path(mapping, name).value_or("");
    const auto value = numeric_at(document, path);
    if (!value) {
      refusal = fmt::format("payload missing numeric {} at path '{}'", name, quoted_path(path));
    } else if (std::fabs(*value) > limit) {
      refusal = fmt::format("{} {} at path '{}' is outside -{} to {}", name, *value, quoted_path(path), limit,
                            limit);
      return std::nullopt;
    }
    return value;
  };
  const auto latitude = coordinate("latitude_deg", 90.0);
  if (!latitude) {
    return refusal;
  }
  // The latitude is stored before the longitude is checked, so a refusal can leave the report half
  // filled; apply then discards it.
  report.mutable_position()->set_latitude_deg(*latitude);
  const auto longitude = coordinate("longitude_deg", 180.0);
  if (!longitude) {
    return refusal;
  }
  report.mutable_position()->set_longitude_deg(*longitude);
  return std::nullopt;
}

// The optional fields: one that is missing or does not fit is left out.
void map_optional_fields(const HeraldFieldMapping& mapping, const nlohmann::json& document,
                         herald::v0::Herald& report) {
  if (const auto path = find_field_path(mapping, "altitude_msl_m")) {
    if (const auto value = as_float(numeric_at(document, *path))) {
      report.mutable_position()->set_altitude_msl_m(*value);
    }
  }
  if (const auto path = find_field_path(mapping, "battery_voltage_v")) {
    if (const auto value = as_float(numeric_at(document, *path))) {
      // Calling mutable_battery creates the submessage, so it is called only once there is a value
      // to store. Otherwise a report without battery data would seem to have some.
      report.mutable_battery()->set_voltage_v(*value);
    }
  }
  if (const auto path = find_field_path(mapping, "battery_remaining_pct")) {
    if (const auto value = as_float(numeric_at(document, *path))) {
      report.mutable_battery()->set_remaining_pct(*value);
    }
  }
  if (const auto path = find_field_path(mapping, "num_satellites")) {
    const auto value = numeric_at(document, *path);
    // Truncation toward zero keeps -0.5 as 0; anything that does not fit is skipped.
    if (value && *value > -1.0 && *value < kUint32Limit) {
      report.mutable_gps()->set_num_satellites(static_cast<std::uint32_t>(*value));
    }
  }
  // Without a mapping the entity counts as healthy. Once a path is mapped, only a JSON true does:
  // a missing value, the string "true" or the number 1 gives false.
  if (const auto path = find_field_path(mapping, "health_ok")) {
    const nlohmann::json* value = resolve_path(document, *path);
    report.set_health_ok(value != nullptr && value->is_boolean() && value->get<bool>());
  } else {
    report.set_health_ok(true);
  }
}

}  // namespace

// Yields a complete mapping or none: the first problem is logged and ends the load.
std::optional<HeraldFieldMapping> HeraldFieldMapper::load_mapping(const std::string& path) {
  const std::string shown_path = log_text(path);
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (!root["source_name"]) {
      spdlog::error("Herald mapping config '{}' has no source_name", shown_path);
      return std::nullopt;
    }
    HeraldFieldMapping mapping;
    mapping.source_name = root["source_name"].as<std::string>();
    const std::string source = log_text(mapping.source_name, 128);

    // An absent key leaves the default unit in place. The spelling is checked here because
    // map_timestamp compares only with unix_seconds and would take any other text as milliseconds.
    if (root["timestamp_unit"]) {
      const auto unit = root["timestamp_unit"].as<std::string>();
      if (unit != "unix_ms" && unit != "unix_seconds") {
        spdlog::error(
            "Herald mapping config '{}' (source '{}') has unrecognized timestamp_unit '{}' "
            "(expected unix_ms or unix_seconds)",
            shown_path, source, log_text(unit, 64));
        return std::nullopt;
      }
      mapping.timestamp_unit = unit;
    }
    if (root["entity_class"]) {
      const auto name = root["entity_class"].as<std::string>();
      herald::v0::EntityClass entity_class{};
      // The parse takes only the exact name of an enum value.
      if (!herald::v0::EntityClass_Parse(name, &entity_class)) {
        spdlog::error("Herald mapping config '{}' (source '{}') has unrecognized entity_class '{}'",
                      shown_path, source, log_text(name, 64));
        return std::nullopt;
      }
      mapping.entity_class = entity_class;
    }
    const YAML::Node fields = root["fields"];
    if (!fields || !fields.IsMap()) {
      spdlog::error("Herald mapping config '{}' (source '{}') has no fields map", shown_path, source);
      return std::nullopt;
    }
    // Field names that no mapping function asks for are stored but have no effect, so a misspelt
    // optional field gives no message. A path that is not a scalar throws and is handled below.
    for (const auto& entry : fields) {
      mapping.fields[entry.first.as<std::string>()] = entry.second.as<std::string>();
    }
    // Only the presence of each entry is checked; whether its path leads anywhere shows when a
    // document is applied.
    for (const auto name : kRequiredFields) {
      if (!mapping.fields.contains(std::string(name))) {
        spdlog::error(
            "Herald mapping config '{}' (source '{}') has no field mapping for required field '{}'",
            shown_path, source, name);
        return std::nullopt;
      }
    }
    return mapping;
  } catch (const YAML::Exception& error) {
    spdlog::error("failed to parse Herald mapping config '{}': {}", shown_path, log_text(error.what()));
    return std::nullopt;
  }
}

// The steps run in the order id, time, position, and each is skipped once an earlier one has
// refused, so one reason is reported per document. problem may be null and is written only on a
// refusal.
std::optional<herald::v0::Herald> HeraldFieldMapper::apply(const HeraldFieldMapping& mapping,
                                                           const nlohmann::json& document,
                                                           std::string* problem) {
  herald::v0::Herald report;
  report.set_entity_class(mapping.entity_class);
  report.set_source(mapping.source_name);
  auto refusal = map_entity_id(mapping, document, report);
  if (!refusal) {
    refusal = map_timestamp(mapping, document, report);
  }
  if (!refusal) {
    refusal = map_position(mapping, document, report);
  }
  if (refusal) {
    // Logging comes first, because the text may be moved into problem right after.
    spdlog::warn("Herald mapped source '{}': {}", log_text(mapping.source_name, 128), *refusal);
    if (problem != nullptr) {
      *problem = std::move(*refusal);
    }
    return std::nullopt;
  }
  // Reached only when the required fields are in place, and it cannot refuse the report any more.
  map_optional_fields(mapping, document, report);
  return report;
}

}  // namespace veltraxon::gateway
