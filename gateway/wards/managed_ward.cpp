#include "managed_ward.h"

#include <utility>

namespace veltraxon::gateway {

namespace {

std::optional<std::uint32_t> expected_system_id(std::uint32_t configured) {
  if (configured == 0) {
    return std::nullopt;
  }
  return configured;
}

}  // namespace

ManagedWard::ManagedWard(WardConfig ward_config, std::shared_ptr<veltraxon::mav::GroundStation> core)
    : config(std::move(ward_config)),
      connection(std::move(core), config.connection_url, expected_system_id(config.mavlink_system_id)),
      telemetry(connection),
      actions(connection),
      mission(connection),
      importer(connection) {}

}  // namespace veltraxon::gateway
