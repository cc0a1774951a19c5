/*
 * Turns a JSON value into a serial or UDP source, and renders such a source as a URL. from_json
 * settles the shape and the tag, then passes the fields to read_serial or read_udp through a
 * FieldSource, which hides whether they come by name or by position. Reading stops at the first
 * problem and its text becomes the failure, so no half-filled source gets out.
 */
#include "mavlink/mavlink_source.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "json_value_text.h"

namespace veltraxon_desktop_lib::mavlink {

namespace {

using Json = nlohmann::json;

// The variant's fields, either by name from the tagged object or by position after the tag.
class FieldSource {
 public:
  // Just a pointer is kept, so the JSON value must outlive this object and the pointers take()
  // returns.
  explicit FieldSource(const Json& object) : object_(&object) {}
  FieldSource(const Json& array, std::size_t first) : array_(&array), next_(first) {}

  // The value of the next field, or nothing when the object lacks it.
  const Json* take(const char* name) {
    if (object_ != nullptr) {
      const auto it = object_->find(name);
      return it == object_->end() ? nullptr : &*it;
    }
    // The name plays no part here: the order of the take() calls picks the element. from_json has
    // already checked that two elements follow the tag.
    return &(*array_)[next_++];
  }

 private:
  const Json* object_ = nullptr;
  const Json* array_ = nullptr;
  std::size_t next_ = 0;
};

// Returns the error text, or nothing on success; `out` is written on success alone.
std::optional<std::string> read_string(const Json& value, std::string& out) {
  if (!value.is_string()) return "invalid type: " + json_value_text(value) + ", expected a string";
  out = value.get<std::string>();
  return std::nullopt;
}

template <class Int>
std::optional<std::string> read_unsigned(const Json& value, const char* expected, Int& out) {
  // A non-negative integer may be held signed (when built in code rather than parsed).
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto v = value.get<std::uint64_t>();
    // Compared at 64 bits before narrowing: 70000 for a u16 is refused instead of wrapping to
    // 4464.
    if (v > std::numeric_limits<Int>::max()) return "invalid value: " + json_value_text(value) + ", expected " + expected;
    out = static_cast<Int>(v);
    return std::nullopt;
  }
  // Negative integers end up here: right type, wrong range. A float such as 57600.0 falls through
  // to the type error below, even though it is a whole number.
  if (value.is_number_integer()) return "invalid value: " + json_value_text(value) + ", expected " + expected;
  return "invalid type: " + json_value_text(value) + ", expected " + expected;
}

std::string missing(const char* field) { return std::string("missing field `") + field + "`"; }

// Fields must be taken in this order, because the array form depends on it: in ["serial",
// "/dev/ttyUSB0", 57600] the port is element 1 and the baud element 2.
Result<MavlinkSource> read_serial(FieldSource fields) {
  MavlinkSource::Serial serial;
  const Json* port = fields.take("port");
  if (port == nullptr) return Result<MavlinkSource>::failure(missing("port"));
  if (auto error = read_string(*port, serial.port)) return Result<MavlinkSource>::failure(*error);
  const Json* baud = fields.take("baud");
  if (baud == nullptr) return Result<MavlinkSource>::failure(missing("baud"));
  if (auto error = read_unsigned(*baud, "u32", serial.baud)) return Result<MavlinkSource>::failure(*error);
  return Result<MavlinkSource>::success(MavlinkSource{serial});
}

Result<MavlinkSource> read_udp(FieldSource fields) {
  MavlinkSource::Udp udp;
  const Json* host = fields.take("host");
  if (host == nullptr) return Result<MavlinkSource>::failure(missing("host"));
  if (auto error = read_string(*host, udp.host)) return Result<MavlinkSource>::failure(*error);
  const Json* port = fields.take("port");
  if (port == nullptr) return Result<MavlinkSource>::failure(missing("port"));
  if (auto error = read_unsigned(*port, "u16", udp.port)) return Result<MavlinkSource>::failure(*error);
  return Result<MavlinkSource>::success(MavlinkSource{udp});
}

}  // namespace

std::string MavlinkSource::connection_url() const {
  if (const auto* serial = std::get_if<Serial>(&value)) {
    return "serial://" + serial->port + ":" + std::to_string(serial->baud);
  }
  const auto& udp = std::get<Udp>(value);
  return "udpin://" + udp.host + ":" + std::to_string(udp.port);
}

Result<MavlinkSource> MavlinkSource::from_json(const Json& value) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    const auto it = value.find("kind");
    if (it != value.end()) tag = &*it;
  } else if (value.is_array()) {
    if (!value.empty()) tag = &value.front();
  } else {
    return Result<MavlinkSource>::failure("invalid type: " + json_value_text(value) +
                                          ", expected internally tagged enum MavlinkSource");
  }
  // Reached by an object without `kind` and by an empty array alike.
  if (tag == nullptr) return Result<MavlinkSource>::failure(missing("kind"));
  if (!tag->is_string()) {
    return Result<MavlinkSource>::failure("invalid type: " + json_value_text(*tag) + ", expected variant identifier");
  }

  const auto& kind = tag->get_ref<const std::string&>();
  const bool serial = kind == "serial";
  if (!serial && kind != "udp") {
    return Result<MavlinkSource>::failure("unknown variant `" + kind + "`, expected `serial` or `udp`");
  }
  // Extra keys in an object are ignored, whereas the array form below must have the exact length.
  if (value.is_object()) return serial ? read_serial(FieldSource(value)) : read_udp(FieldSource(value));

  // An empty array has already returned, so the subtraction cannot wrap. ["udp", "host"] gives 1
  // and fails with "invalid length 1".
  const std::size_t given = value.size() - 1;
  if (given != 2) {
    return Result<MavlinkSource>::failure("invalid length " + std::to_string(given) + ", expected struct variant " +
                                          (serial ? "MavlinkSource::Serial" : "MavlinkSource::Udp") +
                                          " with 2 elements");
  }
  return serial ? read_serial(FieldSource(value, 1)) : read_udp(FieldSource(value, 1));
}

}  // namespace veltraxon_desktop_lib::mavlink
