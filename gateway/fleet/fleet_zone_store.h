#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/sqlite/sqlite_connection.h"
#include "unique_nano_clock.h"
#include "veltraxon/v1/common.pb.h"
#include "veltraxon/v1/fleet.pb.h"

namespace veltraxon::gateway {

// Fleets, their member wards and zones, kept in one SQLite file (fleet_zones.db). Every call goes
// to the database under the store's mutex; SQLite failures are thrown as std::runtime_error, a
// missing row comes back as an error text ("unknown fleet_id: <id>").
class FleetZoneStore {
 public:
  using ErrorText = std::optional<std::string>;

  // Opens or creates the file; one the store cannot use is kept aside and replaced by a fresh one
  // (SqliteConnection).
  explicit FleetZoneStore(const std::string& path);
  FleetZoneStore(const FleetZoneStore&) = delete;
  FleetZoneStore& operator=(const FleetZoneStore&) = delete;

  std::string create_fleet(const std::string& name, const std::string& description);
  ErrorText rename_fleet(const std::string& fleet_id, const std::string& name,
                         const std::string& description);
  ErrorText delete_fleet(const std::string& fleet_id);
  ErrorText add_ward_to_fleet(const std::string& fleet_id, const std::string& ward_id);
  ErrorText remove_ward_from_fleet(const std::string& fleet_id, const std::string& ward_id);

  std::string create_zone(const std::string& name, veltraxon::v1::ZoneType type,
                          const std::vector<veltraxon::v1::GeoPoint>& vertices,
                          std::optional<float> altitude_min_m, std::optional<float> altitude_max_m);
  ErrorText update_zone(const std::string& zone_id, const std::string& name,
                        veltraxon::v1::ZoneType type, std::optional<float> altitude_min_m,
                        std::optional<float> altitude_max_m);
  ErrorText delete_zone(const std::string& zone_id);

  // By name in byte order; each fleet's ward ids in byte order.
  std::vector<veltraxon::v1::Fleet> list_fleets() const;
  // By name in byte order; vertices in their stored order.
  std::vector<veltraxon::v1::Zone> list_zones() const;

  // The ids of the lists above in their order, and one fleet or zone as they hold it (none when it
  // is gone), so that a long list can be read an item at a time.
  std::vector<std::string> fleet_ids() const;
  std::optional<veltraxon::v1::Fleet> fleet(const std::string& fleet_id) const;
  std::vector<std::string> zone_ids() const;
  std::optional<veltraxon::v1::Zone> zone(const std::string& zone_id) const;

 private:
  std::string synthesize_id(const char* prefix);
  bool fleet_exists(const std::string& fleet_id) const;
  // Rows of `query` (their columns as list_fleets and list_zones select them), in its order.
  std::vector<veltraxon::v1::Fleet> read_fleets_locked(SqliteStatement& query) const;
  std::vector<veltraxon::v1::Zone> read_zones_locked(SqliteStatement& query) const;
  std::vector<std::string> ids_locked(const std::string& sql) const;

  mutable std::mutex mutex_;
  mutable SqliteConnection db_;
  UniqueNanoClock clock_;
};

}  // namespace veltraxon::gateway
