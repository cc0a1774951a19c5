#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "herald/v0/herald.pb.h"

namespace veltraxon::gateway {

// The validated content of one mapping file: which source it serves and where each report field
// lies in that source's JSON documents.
struct HeraldFieldMapping {
  std::string source_name;
  herald::v0::EntityClass entity_class = herald::v0::ENTITY_CLASS_UNSPECIFIED;
  std::string timestamp_unit = "unix_ms";      // or "unix_seconds"
  std::map<std::string, std::string> fields;  // canonical field name -> dotted path
};

// Reads mapping files and turns one JSON document of a mapped source into a Herald report.
// Stateless: apply may run on many threads at once.
class HeraldFieldMapper {
 public:
  // Empty (with one error line saying why) when the file fails any check.
  static std::optional<HeraldFieldMapping> load_mapping(const std::string& path);

  // Empty (with one warning saying why) when a required value is missing or unusable; the reason
  // goes to `problem` too, when given, for an answer to the sender.
  static std::optional<herald::v0::Herald> apply(const HeraldFieldMapping& mapping,
                                                 const nlohmann::json& document,
                                                 std::string* problem = nullptr);
};

}  // namespace veltraxon::gateway
