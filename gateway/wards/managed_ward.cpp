/*
 * Wires up one ward's connection, the objects that work over it and its link keeper, all from one
 * configuration.
 */
#include "managed_ward.h"

#include <utility>

namespace veltraxon::gateway {

namespace {

// Zero, the configured value for any autopilot, becomes an absent id.
std::optional<std::uint32_t> expected_system_id(std::uint32_t configured) {
  if (configured == 0) {
    return std::nullopt;
  }
  return configured;
}

}  // namespace

// Members are built in declaration order. config comes first, since ward_config is moved from and
// the later members read config instead. make_announcer gets the ward before link exists, so it
// may keep the reference but must not use link yet.
ManagedWard::ManagedWard(WardConfig ward_config, std::shared_ptr<veltraxon::mav::GroundStation> core,
                         HostLookupPool& host_lookups, WardPool::Strand ward_strand,
                         const MakeAnnouncer& make_announcer,
                         OutOfDescriptorsWarning* descriptor_warning, SilentWardLog* silent_wards)
    : config(std::move(ward_config)),
      strand(std::move(ward_strand)),
      connection(std::move(core), host_lookups, config.connection_url, expected_system_id(config.mavlink_system_id)),
      telemetry(connection),
      actions(connection),
      mission(connection, strand),
      importer(connection),
      link(connection, telemetry, strand, config.mavlink_system_id, make_announcer(*this), {},
           descriptor_warning, silent_wards, config.ward_id) {}

}  // namespace veltraxon::gateway
