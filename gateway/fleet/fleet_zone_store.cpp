/*
 * Keeps fleets, their ward memberships, and zones with their outline points in a SQLite database.
 * Public operations take mutex_ for their whole run, so a multi-statement read or write is not
 * interleaved with another call on the same object; the helpers rely on the caller holding that
 * lock. Writes to an existing item return an error text for an unknown id and nullopt on success,
 * while creators return the new id. Reads share two row-to-message builders, used for both full
 * lists and single lookups.
 */
#include "fleet_zone_store.h"

#include "fleet/sqlite/sqlite_transaction.h"

namespace veltraxon::gateway {
namespace {

// Parent tables come before the child tables that reference them. IF NOT EXISTS makes this
// harmless on a database that already has the tables, but it also means that editing a column here
// does not alter an existing table.
void create_schema(SqliteConnection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS fleets ("
      " fleet_id TEXT PRIMARY KEY,"
      " name TEXT NOT NULL,"
      " description TEXT NOT NULL DEFAULT '')");
  // The composite key allows a ward in several fleets but only once in each. SQLite acts on ON
  // DELETE CASCADE only while foreign key enforcement is on for the connection.
  db.exec(
      "CREATE TABLE IF NOT EXISTS fleet_wards ("
      " fleet_id TEXT NOT NULL REFERENCES fleets(fleet_id) ON DELETE CASCADE,"
      " ward_id TEXT NOT NULL,"
      " PRIMARY KEY (fleet_id, ward_id))");
  // Both altitude columns are nullable: NULL records that the limit was not given, which keeps it
  // distinct from a limit of 0.
  db.exec(
      "CREATE TABLE IF NOT EXISTS zones ("
      " zone_id TEXT PRIMARY KEY,"
      " name TEXT NOT NULL,"
      " type INTEGER NOT NULL,"
      " altitude_min_m REAL,"
      " altitude_max_m REAL)");
  // seq holds the point's position in the outline, since SQL rows have no order of their own.
  db.exec(
      "CREATE TABLE IF NOT EXISTS zone_vertices ("
      " zone_id TEXT NOT NULL REFERENCES zones(zone_id) ON DELETE CASCADE,"
      " seq INTEGER NOT NULL,"
      " latitude_deg REAL NOT NULL,"
      " longitude_deg REAL NOT NULL,"
      " PRIMARY KEY (zone_id, seq))");
}

// Keeps an absent limit absent rather than turning it into 0. Every float is exactly representable
// as a double, so the cast back to float in read_zones_locked restores the original value.
std::optional<double> widen(std::optional<float> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

std::string unknown(const char* what, const std::string& id) { return std::string(what) + id; }

}  // namespace

FleetZoneStore::FleetZoneStore(const std::string& path) : db_(path, create_schema) {}

std::string FleetZoneStore::synthesize_id(const char* prefix) { return clock_.make_id(prefix); }

// Takes no lock: its callers already hold mutex_, and they need the answer to stay true until
// their own statement has run.
bool FleetZoneStore::fleet_exists(const std::string& fleet_id) const {
  auto query = db_.prepare("SELECT 1 FROM fleets WHERE fleet_id = ?1");
  query.bind_text(1, fleet_id);
  return query.step();
}

std::string FleetZoneStore::create_fleet(const std::string& name, const std::string& description) {
  const std::lock_guard lock(mutex_);
  std::string id = synthesize_id("fleet");
  auto insert = db_.prepare("INSERT INTO fleets (fleet_id, name, description) VALUES (?1, ?2, ?3)");
  insert.bind_text(1, id);
  insert.bind_text(2, name);
  insert.bind_text(3, description);
  insert.run();
  return id;
}

FleetZoneStore::ErrorText FleetZoneStore::rename_fleet(const std::string& fleet_id,
                                                       const std::string& name,
                                                       const std::string& description) {
  const std::lock_guard lock(mutex_);
  auto update = db_.prepare("UPDATE fleets SET name = ?1, description = ?2 WHERE fleet_id = ?3");
  update.bind_text(1, name);
  update.bind_text(2, description);
  update.bind_text(3, fleet_id);
  update.run();
  // An UPDATE counts a matched row even if the new values equal the old ones, so 0 means the id
  // does not exist, not that nothing differed. The count belongs to the latest statement on the
  // connection, so no other write may come between run and this check.
  if (db_.changes() == 0) return unknown("unknown fleet_id: ", fleet_id);
  return std::nullopt;
}

FleetZoneStore::ErrorText FleetZoneStore::delete_fleet(const std::string& fleet_id) {
  const std::lock_guard lock(mutex_);
  // Only the fleets row is named here; its fleet_wards rows go through the cascade declared in the
  // schema.
  auto remove = db_.prepare("DELETE FROM fleets WHERE fleet_id = ?1");
  remove.bind_text(1, fleet_id);
  remove.run();
  if (db_.changes() == 0) return unknown("unknown fleet_id: ", fleet_id);
  return std::nullopt;
}

FleetZoneStore::ErrorText FleetZoneStore::add_ward_to_fleet(const std::string& fleet_id,
                                                            const std::string& ward_id) {
  const std::lock_guard lock(mutex_);
  // Checked first because OR IGNORE below covers duplicate keys, not foreign key failures; this
  // way an unknown fleet becomes an error text.
  if (!fleet_exists(fleet_id)) return unknown("unknown fleet_id: ", fleet_id);
  // Adding a ward that is already a member changes nothing and still counts as success.
  auto insert = db_.prepare("INSERT OR IGNORE INTO fleet_wards (fleet_id, ward_id) VALUES (?1, ?2)");
  insert.bind_text(1, fleet_id);
  insert.bind_text(2, ward_id);
  insert.run();
  return std::nullopt;
}

FleetZoneStore::ErrorText FleetZoneStore::remove_ward_from_fleet(const std::string& fleet_id,
                                                                 const std::string& ward_id) {
  const std::lock_guard lock(mutex_);
  if (!fleet_exists(fleet_id)) return unknown("unknown fleet_id: ", fleet_id);
  // Removing a ward that is not a member succeeds too; only an unknown fleet is reported.
  auto remove = db_.prepare("DELETE FROM fleet_wards WHERE fleet_id = ?1 AND ward_id = ?2");
  remove.bind_text(1, fleet_id);
  remove.bind_text(2, ward_id);
  remove.run();
  return std::nullopt;
}

std::string FleetZoneStore::create_zone(const std::string& name, veltraxon::v1::ZoneType type,
                                        const std::vector<veltraxon::v1::GeoPoint>& vertices,
                                        std::optional<float> altitude_min_m,
                                        std::optional<float> altitude_max_m) {
  const std::lock_guard lock(mutex_);
  std::string id = synthesize_id("zone");
  // The zone row and its vertices are written as one unit, so a reader of the database does not
  // find a zone with half its outline.
  SqliteTransaction transaction(db_);
  {
    auto insert = db_.prepare(
        "INSERT INTO zones (zone_id, name, type, altitude_min_m, altitude_max_m)"
        " VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind_text(1, id);
    insert.bind_text(2, name);
    // The enum's number is what gets stored, so renumbering ZoneType would change the meaning of
    // existing rows.
    insert.bind_int(3, static_cast<int>(type));
    insert.bind_optional_double(4, widen(altitude_min_m));
    insert.bind_optional_double(5, widen(altitude_max_m));
    insert.run();

    auto vertex = db_.prepare(
        "INSERT INTO zone_vertices (zone_id, seq, latitude_deg, longitude_deg)"
        " VALUES (?1, ?2, ?3, ?4)");
    // Three points get seq 0, 1 and 2, and reading by seq returns them in the order given. An
    // empty list stores just the zone row.
    std::int64_t seq = 0;
    for (const auto& point : vertices) {
      vertex.bind_text(1, id);
      vertex.bind_int64(2, seq++);
      vertex.bind_double(3, point.latitude_deg());
      vertex.bind_double(4, point.longitude_deg());
      vertex.run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next point depends on this.
      vertex.reset();
    }
  }
  // Both statements were destroyed at the end of the block above, so none is still open when the
  // commit runs.
  transaction.commit();
  return id;
}

FleetZoneStore::ErrorText FleetZoneStore::update_zone(const std::string& zone_id,
                                                      const std::string& name,
                                                      veltraxon::v1::ZoneType type,
                                                      std::optional<float> altitude_min_m,
                                                      std::optional<float> altitude_max_m) {
  const std::lock_guard lock(mutex_);
  // Replaces all four fields at once: a limit passed as nullopt overwrites a stored one with NULL.
  // The outline points are left as they were.
  auto update = db_.prepare(
      "UPDATE zones SET name = ?1, type = ?2, altitude_min_m = ?3, altitude_max_m = ?4"
      " WHERE zone_id = ?5");
  update.bind_text(1, name);
  update.bind_int(2, static_cast<int>(type));
  update.bind_optional_double(3, widen(altitude_min_m));
  update.bind_optional_double(4, widen(altitude_max_m));
  update.bind_text(5, zone_id);
  update.run();
  if (db_.changes() == 0) return unknown("unknown zone_id: ", zone_id);
  return std::nullopt;
}

FleetZoneStore::ErrorText FleetZoneStore::delete_zone(const std::string& zone_id) {
  const std::lock_guard lock(mutex_);
  auto remove = db_.prepare("DELETE FROM zones WHERE zone_id = ?1");
  remove.bind_text(1, zone_id);
  remove.run();
  if (db_.changes() == 0) return unknown("unknown zone_id: ", zone_id);
  return std::nullopt;
}

namespace {

// The builders read columns by position, counting from 0, so the column order here and in
// kZoneColumns must match the indexes they use.
constexpr const char* kFleetColumns = "SELECT fleet_id, name, description FROM fleets";
// fleet_id breaks ties between equal names so the order is stable from call to call.
constexpr const char* kFleetOrder = " ORDER BY name, fleet_id";
constexpr const char* kZoneColumns = "SELECT zone_id, name, type, altitude_min_m, altitude_max_m FROM zones";
constexpr const char* kZoneOrder = " ORDER BY name, zone_id";

// The one item a read by id found, if it found one.
template <typename Item>
std::optional<Item> only(std::vector<Item> items) {
  // Lookups filter on a primary key, so the list holds at most one item; empty means the id is
  // unknown.
  if (items.empty()) return std::nullopt;
  return std::move(items.front());
}

}  // namespace

// Expects a query that starts with kFleetColumns, already bound. Each fleet's members are read
// through a second statement while the outer one stays on its row, which costs one extra query per
// fleet.
std::vector<veltraxon::v1::Fleet> FleetZoneStore::read_fleets_locked(SqliteStatement& query) const {
  std::vector<veltraxon::v1::Fleet> fleets;
  while (query.step()) {
    auto& fleet = fleets.emplace_back();
    fleet.set_fleet_id(query.column_text(0));
    fleet.set_name(query.column_text(1));
    fleet.set_description(query.column_text(2));
    auto members =
        db_.prepare("SELECT ward_id FROM fleet_wards WHERE fleet_id = ?1 ORDER BY ward_id");
    members.bind_text(1, fleet.fleet_id());
    while (members.step()) {
      fleet.add_ward_ids(members.column_text(0));
    }
  }
  return fleets;
}

std::vector<veltraxon::v1::Zone> FleetZoneStore::read_zones_locked(SqliteStatement& query) const {
  std::vector<veltraxon::v1::Zone> zones;
  while (query.step()) {
    auto& zone = zones.emplace_back();
    zone.set_zone_id(query.column_text(0));
    zone.set_name(query.column_text(1));
    zone.set_type(static_cast<veltraxon::v1::ZoneType>(query.column_int(2)));
    // NULL leaves the field unset in the message; reading the column regardless would give 0 and
    // look like a real limit.
    if (!query.column_is_null(3)) {
      zone.set_altitude_min_m(static_cast<float>(query.column_double(3)));
    }
    if (!query.column_is_null(4)) {
      zone.set_altitude_max_m(static_cast<float>(query.column_double(4)));
    }
    auto vertices = db_.prepare(
        "SELECT latitude_deg, longitude_deg FROM zone_vertices WHERE zone_id = ?1 ORDER BY seq");
    vertices.bind_text(1, zone.zone_id());
    while (vertices.step()) {
      auto* point = zone.add_vertices();
      point->set_latitude_deg(vertices.column_double(0));
      point->set_longitude_deg(vertices.column_double(1));
    }
  }
  return zones;
}

// The query must yield the id as its first column; later columns are ignored.
std::vector<std::string> FleetZoneStore::ids_locked(const std::string& sql) const {
  std::vector<std::string> ids;
  auto query = db_.prepare(sql);
  while (query.step()) {
    ids.push_back(query.column_text(0));
  }
  return ids;
}

std::vector<veltraxon::v1::Fleet> FleetZoneStore::list_fleets() const {
  const std::lock_guard lock(mutex_);
  auto query = db_.prepare(std::string(kFleetColumns) + kFleetOrder);
  return read_fleets_locked(query);
}

std::vector<veltraxon::v1::Zone> FleetZoneStore::list_zones() const {
  const std::lock_guard lock(mutex_);
  auto query = db_.prepare(std::string(kZoneColumns) + kZoneOrder);
  return read_zones_locked(query);
}

std::vector<std::string> FleetZoneStore::fleet_ids() const {
  const std::lock_guard lock(mutex_);
  // Sorts by name without selecting it, so the ids come in the same order as list_fleets. A caller
  // can then fetch fleets one by one, but each call locks separately: an id listed here may be
  // gone by then, and fleet returns nullopt.
  return ids_locked(std::string("SELECT fleet_id FROM fleets") + kFleetOrder);
}

std::optional<veltraxon::v1::Fleet> FleetZoneStore::fleet(const std::string& fleet_id) const {
  const std::lock_guard lock(mutex_);
  auto query = db_.prepare(std::string(kFleetColumns) + " WHERE fleet_id = ?1");
  query.bind_text(1, fleet_id);
  return only(read_fleets_locked(query));
}

std::vector<std::string> FleetZoneStore::zone_ids() const {
  const std::lock_guard lock(mutex_);
  return ids_locked(std::string("SELECT zone_id FROM zones") + kZoneOrder);
}

std::optional<veltraxon::v1::Zone> FleetZoneStore::zone(const std::string& zone_id) const {
  const std::lock_guard lock(mutex_);
  auto query = db_.prepare(std::string(kZoneColumns) + " WHERE zone_id = ?1");
  query.bind_text(1, zone_id);
  return only(read_zones_locked(query));
}

}  // namespace veltraxon::gateway
