/*
 * Persists fleet missions in three SQLite tables: a header row per mission and, for each ward, a
 * plan blob and a state row that refer to it. Writes that span several statements run in a
 * SqliteTransaction, and reads rebuild the protobuf message from header, plans and states. State
 * changes that can race are single UPDATEs whose WHERE clause names the expected old status, and
 * changes() tells whether the write won. A ward goes from UNSPECIFIED through UPLOADING to ACTIVE
 * or REJECTED, and a stop takes it through STOPPING to STOPPED. The methods lock mutex_ once, and
 * the file-local helpers rely on it being held.
 */
#include "fleet_mission_store.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "fleet/sqlite/sqlite_transaction.h"
#include "log_text.h"

namespace veltraxon::gateway {
namespace {

using veltraxon::v1::FleetMission;
using veltraxon::v1::WardMissionPlan;
using veltraxon::v1::WardMissionState;

// Stored status numbers used in SQL below.
constexpr int kFleetActive = veltraxon::v1::FLEET_MISSION_STATUS_ACTIVE;
constexpr int kFleetStopping = veltraxon::v1::FLEET_MISSION_STATUS_STOPPING;
constexpr int kFleetStopped = veltraxon::v1::FLEET_MISSION_STATUS_STOPPED;
// The state of a ward whose plan is stored but whose upload has not been claimed; claim_for_upload
// and begin_stop compete to move it on.
constexpr int kWardUnspecified = veltraxon::v1::WARD_MISSION_STATUS_UNSPECIFIED;
constexpr int kWardUploading = veltraxon::v1::WARD_MISSION_STATUS_UPLOADING;
constexpr int kWardActive = veltraxon::v1::WARD_MISSION_STATUS_ACTIVE;
constexpr int kWardRejected = veltraxon::v1::WARD_MISSION_STATUS_REJECTED;
constexpr int kWardStopping = veltraxon::v1::WARD_MISSION_STATUS_STOPPING;
constexpr int kWardStopped = veltraxon::v1::WARD_MISSION_STATUS_STOPPED;

// A stored plan that does not parse; lists skip such a mission, single reads report it.
class CorruptPlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// IF NOT EXISTS makes this a no-op on a file that already has the tables, so a column added here
// would not reach an existing table.
void create_schema(SqliteConnection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS fleet_missions ("
      " fleet_mission_id TEXT PRIMARY KEY,"
      " fleet_id TEXT NOT NULL DEFAULT '',"
      " mission_name TEXT NOT NULL,"
      " repeat_count INTEGER NOT NULL,"
      " status INTEGER NOT NULL,"
      " created_at_ms INTEGER NOT NULL)");
  // The composite key allows one plan per ward and mission, so a second plan for the same ward
  // fails its insert. delete_fleet_mission removes just the header row and relies on the cascade,
  // which SQLite applies only while foreign keys are enabled on the connection.
  db.exec(
      "CREATE TABLE IF NOT EXISTS fleet_mission_ward_plans ("
      " fleet_mission_id TEXT NOT NULL"
      "  REFERENCES fleet_missions(fleet_mission_id) ON DELETE CASCADE,"
      " ward_id TEXT NOT NULL,"
      " plan_blob BLOB NOT NULL,"
      " PRIMARY KEY (fleet_mission_id, ward_id))");
  // States are kept apart from plans so that a status can be read or changed without parsing a
  // plan. mission_id identifies the ward's own upload and stays empty until claim_for_upload sets
  // it.
  db.exec(
      "CREATE TABLE IF NOT EXISTS fleet_mission_ward_states ("
      " fleet_mission_id TEXT NOT NULL"
      "  REFERENCES fleet_missions(fleet_mission_id) ON DELETE CASCADE,"
      " ward_id TEXT NOT NULL,"
      " status INTEGER NOT NULL,"
      " message TEXT NOT NULL DEFAULT '',"
      " mission_id TEXT NOT NULL DEFAULT '',"
      " PRIMARY KEY (fleet_mission_id, ward_id))");
}

// Returns an optional so that callers can hand it straight back as an ErrorText, where a value
// means failure and nullopt means success.
std::optional<std::string> unknown_mission(const std::string& id) {
  return "unknown fleet_mission_id: " + id;
}

// The caller holds mutex_, so the answer stays true for the statements that follow it in the same
// method.
bool mission_exists(SqliteConnection& db, const std::string& id) {
  auto query = db.prepare("SELECT 1 FROM fleet_missions WHERE fleet_mission_id = ?1");
  query.bind_text(1, id);
  return query.step();
}

// One plan row and one UNSPECIFIED state row per plan; the caller holds the transaction.
void insert_plans(SqliteConnection& db, const std::string& id,
                  const std::vector<WardMissionPlan>& plans) {
  // Both statements are prepared once and reused, so n plans write 2n rows.
  auto plan_insert = db.prepare(
      "INSERT INTO fleet_mission_ward_plans (fleet_mission_id, ward_id, plan_blob)"
      " VALUES (?1, ?2, ?3)");
  auto state_insert = db.prepare(
      "INSERT INTO fleet_mission_ward_states (fleet_mission_id, ward_id, status, message,"
      " mission_id) VALUES (?1, ?2, ?3, '', '')");
  for (const auto& plan : plans) {
    plan_insert.bind_text(1, id);
    plan_insert.bind_text(2, plan.ward_id());
    // The plan is opaque to SQL once serialized, which is why ward_id is also stored in a column
    // of its own for keys and ordering.
    plan_insert.bind_blob(3, plan.SerializeAsString());
    plan_insert.run();
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the next pass
    // depends on this.
    plan_insert.reset();
    state_insert.bind_text(1, id);
    state_insert.bind_text(2, plan.ward_id());
    state_insert.bind_int(3, kWardUnspecified);
    state_insert.run();
    state_insert.reset();
  }
}

// Rows are ordered by ward_id, as the plans are in load_fleet_mission_locked. Since insert_plans
// writes one plan and one state per ward, the two lists line up index by index. An id without rows
// gives an empty vector, not an error.
std::vector<WardMissionState> read_states(SqliteConnection& db, const std::string& id) {
  std::vector<WardMissionState> states;
  auto query = db.prepare(
      "SELECT ward_id, status, message, mission_id FROM fleet_mission_ward_states"
      " WHERE fleet_mission_id = ?1 ORDER BY ward_id");
  query.bind_text(1, id);
  while (query.step()) {
    auto& state = states.emplace_back();
    state.set_ward_id(query.column_text(0));
    state.set_status(static_cast<veltraxon::v1::WardMissionStatus>(query.column_int(1)));
    state.set_message(query.column_text(2));
    state.set_mission_id(query.column_text(3));
  }
  return states;
}

// The header columns, in the order both reads select them after the id.
struct Header {
  // May be empty; the column's default is empty text as well.
  std::string fleet_id;
  std::string mission_name;
  std::uint32_t repeat_count = 0;
  int status = 0;
  std::uint64_t created_at_ms = 0;
};

// first is the column index of fleet_id: 0 when the query selects the header alone, 1 when
// fleet_mission_id comes before it. With first = 1, repeat_count is read from column 3 and
// created_at_ms from column 5.
Header read_header(const SqliteStatement& row, int first) {
  // SQLite integers are signed 64-bit values, so the unsigned fields travel as int64 and are cast
  // back. A repeat_count of 3000000000 survives this way, while a 32-bit int could not hold it.
  return Header{row.column_text(first), row.column_text(first + 1),
                static_cast<std::uint32_t>(row.column_int64(first + 2)), row.column_int(first + 3),
                static_cast<std::uint64_t>(row.column_int64(first + 4))};
}

// Builds the whole message from a header already read plus one query each for plans and states.
// The caller must hold mutex_, so that no other call on this store can change the rows between
// those queries. The first blob that does not parse throws CorruptPlanError, and nothing partial
// is returned.
FleetMission load_fleet_mission_locked(SqliteConnection& db, const std::string& id,
                                       const Header& header) {
  FleetMission mission;
  mission.set_fleet_mission_id(id);
  mission.set_fleet_id(header.fleet_id);
  mission.set_mission_name(header.mission_name);
  mission.set_repeat_count(header.repeat_count);
  mission.set_status(static_cast<veltraxon::v1::FleetMissionStatus>(header.status));
  mission.set_created_at_ms(header.created_at_ms);

  auto plans = db.prepare(
      "SELECT plan_blob FROM fleet_mission_ward_plans WHERE fleet_mission_id = ?1 ORDER BY ward_id");
  plans.bind_text(1, id);
  while (plans.step()) {
    const std::string blob = plans.column_blob(0);
    // The entry is appended before it is parsed, so a failure leaves a damaged one behind; the
    // throw discards the whole message with it.
    if (!mission.add_ward_plans()->ParseFromString(blob)) {
      throw CorruptPlanError("corrupt ward_plan blob for fleet_mission_id: " + id);
    }
  }
  // The range-for keeps the returned vector alive for the loop and nobody else sees it, so its
  // elements can be moved out.
  for (auto& state : read_states(db, id)) {
    *mission.add_ward_states() = std::move(state);
  }
  return mission;
}

}  // namespace

FleetMissionStore::FleetMissionStore(const std::string& path) : db_(path, create_schema) {}

std::string FleetMissionStore::create_fleet_mission(const std::string& fleet_id,
                                                    const std::string& mission_name,
                                                    std::uint32_t repeat_count,
                                                    const std::vector<WardMissionPlan>& plans) {
  const std::lock_guard lock(mutex_);
  std::string id = clock_.make_id("fleet-mission");
  const std::uint64_t created_at_ms = system_now_ms();
  SqliteTransaction transaction(db_);
  {
    // The inner block, here and in the store's other transactions, destroys the prepared
    // statements before commit() runs.
    auto insert = db_.prepare(
        "INSERT INTO fleet_missions (fleet_mission_id, fleet_id, mission_name, repeat_count,"
        " status, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind_text(1, id);
    insert.bind_text(2, fleet_id);
    insert.bind_text(3, mission_name);
    insert.bind_int64(4, repeat_count);
    insert.bind_int(5, kFleetActive);
    insert.bind_int64(6, static_cast<std::int64_t>(created_at_ms));
    insert.run();
    // The header row has to be inserted first, because plan and state rows reference its id.
    insert_plans(db_, id, plans);
  }
  transaction.commit();
  return id;
}

// Deletes and reinserts instead of merging: a ward missing from plans loses its rows, and one that
// stays loses its old mission_id, so a late outcome of the earlier upload no longer matches in
// apply_upload_outcome. Whether wards are still flying is not checked here;
// handle_update_fleet_mission_routes does that before it calls.
FleetMissionStore::ErrorText FleetMissionStore::update_ward_plans(
    const std::string& fleet_mission_id, const std::string& mission_name,
    std::uint32_t repeat_count, const std::vector<WardMissionPlan>& plans) {
  const std::lock_guard lock(mutex_);
  // Tested before the transaction opens, so an unknown id returns without starting one.
  if (!mission_exists(db_, fleet_mission_id)) return unknown_mission(fleet_mission_id);
  SqliteTransaction transaction(db_);
  {
    auto update = db_.prepare(
        "UPDATE fleet_missions SET mission_name = ?1, repeat_count = ?2, status = ?3"
        " WHERE fleet_mission_id = ?4");
    update.bind_text(1, mission_name);
    update.bind_int64(2, repeat_count);
    update.bind_int(3, kFleetActive);
    update.bind_text(4, fleet_mission_id);
    update.run();
    auto delete_plans =
        db_.prepare("DELETE FROM fleet_mission_ward_plans WHERE fleet_mission_id = ?1");
    delete_plans.bind_text(1, fleet_mission_id);
    delete_plans.run();
    auto delete_states =
        db_.prepare("DELETE FROM fleet_mission_ward_states WHERE fleet_mission_id = ?1");
    delete_states.bind_text(1, fleet_mission_id);
    delete_states.run();
    // The old rows must be gone by now, since a ward present in both the old and the new plans
    // would otherwise violate the primary keys.
    insert_plans(db_, fleet_mission_id, plans);
  }
  transaction.commit();
  return std::nullopt;
}

// Overwrites the status whatever it was, unlike finalize_stop. SQLite counts a matched row as
// changed even when the value stays the same, so zero changes means that the id is unknown.
FleetMissionStore::ErrorText FleetMissionStore::set_status(
    const std::string& fleet_mission_id, veltraxon::v1::FleetMissionStatus status) {
  const std::lock_guard lock(mutex_);
  auto update = db_.prepare("UPDATE fleet_missions SET status = ?1 WHERE fleet_mission_id = ?2");
  update.bind_int(1, static_cast<int>(status));
  update.bind_text(2, fleet_mission_id);
  update.run();
  if (db_.changes() == 0) return unknown_mission(fleet_mission_id);
  return std::nullopt;
}

// Overwrites status, message and mission_id without testing the old status, unlike
// transition_ward_state. The caller must therefore pass a complete state: handle_command_outcome
// reads the stored one and alters only status and message, which keeps the mission_id.
FleetMissionStore::ErrorText FleetMissionStore::update_ward_state(
    const std::string& fleet_mission_id, const WardMissionState& state) {
  const std::lock_guard lock(mutex_);
  auto update = db_.prepare(
      "UPDATE fleet_mission_ward_states SET status = ?1, message = ?2, mission_id = ?3"
      " WHERE fleet_mission_id = ?4 AND ward_id = ?5");
  update.bind_int(1, static_cast<int>(state.status()));
  update.bind_text(2, state.message());
  update.bind_text(3, state.mission_id());
  update.bind_text(4, fleet_mission_id);
  update.bind_text(5, state.ward_id());
  update.run();
  if (db_.changes() == 0) {
    return "unknown fleet_mission_id/ward_id: " + fleet_mission_id + "/" + state.ward_id();
  }
  return std::nullopt;
}

FleetMissionStore::ErrorText FleetMissionStore::delete_fleet_mission(
    const std::string& fleet_mission_id) {
  const std::lock_guard lock(mutex_);
  auto remove = db_.prepare("DELETE FROM fleet_missions WHERE fleet_mission_id = ?1");
  remove.bind_text(1, fleet_mission_id);
  remove.run();
  // SQLite leaves cascaded deletes out of this count, so it reflects the header row alone: 1 when
  // the mission existed, 0 when it did not.
  if (db_.changes() == 0) return unknown_mission(fleet_mission_id);
  return std::nullopt;
}

std::optional<FleetMission> FleetMissionStore::get_fleet_mission(
    const std::string& fleet_mission_id) const {
  const std::lock_guard lock(mutex_);
  auto query = db_.prepare(
      "SELECT fleet_id, mission_name, repeat_count, status, created_at_ms FROM fleet_missions"
      " WHERE fleet_mission_id = ?1");
  query.bind_text(1, fleet_mission_id);
  if (!query.step()) return std::nullopt;
  // The header columns are copied out before the load runs its own queries on the same connection.
  return load_fleet_mission_locked(db_, fleet_mission_id, read_header(query, 0));
}

namespace {

// The id breaks ties within one millisecond so the order is stable from call to call.
constexpr const char* kListOrder = " ORDER BY created_at_ms, fleet_mission_id";

// A mission of the list, from a row of fleet_mission_id then the header's columns; none, with an
// error line, when its plans do not parse.
std::optional<FleetMission> listed_locked(SqliteConnection& db, SqliteStatement& row) {
  const std::string id = row.column_text(0);
  try {
    return load_fleet_mission_locked(db, id, read_header(row, 1));
  } catch (const CorruptPlanError& error) {
    // Only CorruptPlanError is absorbed here. An SQLite failure still propagates, so a failing
    // database is not mistaken for a shorter list.
    spdlog::error("skipping fleet mission '{}' in the list: {}", log_text(id), log_text(error.what()));
    return std::nullopt;
  }
}

// The column order is a contract with listed_locked: the id at 0, then the five columns
// read_header expects from 1 on. The text ends after the table name so that callers can append a
// WHERE or an ORDER BY.
constexpr const char* kListColumns =
    "SELECT fleet_mission_id, fleet_id, mission_name, repeat_count, status, created_at_ms FROM fleet_missions";

}  // namespace

std::vector<FleetMission> FleetMissionStore::list_fleet_missions() const {
  const std::lock_guard lock(mutex_);
  std::vector<FleetMission> missions;
  auto query = db_.prepare(std::string(kListColumns) + kListOrder);
  // This SELECT stays open while listed_locked runs further SELECTs on the same connection, which
  // SQLite allows; holding mutex_ keeps this store's writers out until the loop ends.
  while (query.step()) {
    if (auto mission = listed_locked(db_, query)) {
      missions.push_back(std::move(*mission));
    }
  }
  return missions;
}

// No plan is read here, so the ids include missions whose plans do not parse; listed_fleet_mission
// later gives nullopt for those.
std::vector<std::string> FleetMissionStore::fleet_mission_ids() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  auto query = db_.prepare(std::string("SELECT fleet_mission_id FROM fleet_missions") + kListOrder);
  while (query.step()) {
    ids.push_back(query.column_text(0));
  }
  return ids;
}

// The mutex is held for one mission at a time, so other calls can get in while a long snapshot is
// being read. Unlike get_fleet_mission, a plan that does not parse is logged and gives nullopt
// instead of throwing.
std::optional<FleetMission> FleetMissionStore::listed_fleet_mission(const std::string& fleet_mission_id) const {
  const std::lock_guard lock(mutex_);
  auto query = db_.prepare(std::string(kListColumns) + " WHERE fleet_mission_id = ?1");
  query.bind_text(1, fleet_mission_id);
  if (!query.step()) return std::nullopt;
  return listed_locked(db_, query);
}

// nullopt means an unknown mission, while an empty vector means a mission without wards.
// unsettled_refusal depends on the difference: it refuses the first and lets the second pass.
std::optional<std::vector<WardMissionState>> FleetMissionStore::get_ward_states(
    const std::string& fleet_mission_id) const {
  const std::lock_guard lock(mutex_);
  if (!mission_exists(db_, fleet_mission_id)) return std::nullopt;
  return read_states(db_, fleet_mission_id);
}

// nullopt covers both an unknown mission and a ward that has no part in it.
std::optional<WardMissionState> FleetMissionStore::get_ward_state(
    const std::string& fleet_mission_id, const std::string& ward_id) const {
  const std::lock_guard lock(mutex_);
  auto query = db_.prepare(
      "SELECT status, message, mission_id FROM fleet_mission_ward_states"
      " WHERE fleet_mission_id = ?1 AND ward_id = ?2");
  query.bind_text(1, fleet_mission_id);
  query.bind_text(2, ward_id);
  if (!query.step()) return std::nullopt;
  WardMissionState state;
  state.set_ward_id(ward_id);
  state.set_status(static_cast<veltraxon::v1::WardMissionStatus>(query.column_int(0)));
  state.set_message(query.column_text(1));
  state.set_mission_id(query.column_text(2));
  return state;
}

// Test and write are one UPDATE, so an upload and a stop cannot both win the ward. If begin_stop
// has already made it STOPPED, no row matches, the result is false and dispatch_plans skips the
// upload. If the claim comes first, begin_stop's settling step finds no UNSPECIFIED row and leaves
// the ward UPLOADING.
bool FleetMissionStore::claim_for_upload(const std::string& fleet_mission_id,
                                         const std::string& ward_id, const std::string& mission_id) {
  const std::lock_guard lock(mutex_);
  auto update = db_.prepare(
      "UPDATE fleet_mission_ward_states SET status = ?1, message = '', mission_id = ?2"
      " WHERE fleet_mission_id = ?3 AND ward_id = ?4 AND status = ?5");
  update.bind_int(1, kWardUploading);
  update.bind_text(2, mission_id);
  update.bind_text(3, fleet_mission_id);
  update.bind_text(4, ward_id);
  update.bind_int(5, kWardUnspecified);
  update.run();
  return db_.changes() > 0;
}

// to_command is what the caller read earlier and may be out of date, so each row is compared again
// as it is written. A ward read as UPLOADING that has become ACTIVE since then matches no row, is
// missing from the returned stopping list, and its caller must drop the command prepared for it.
FleetMissionStore::StopStart FleetMissionStore::begin_stop(
    const std::string& fleet_mission_id, const std::vector<WardMissionState>& to_command,
    const std::vector<std::string>& never_uploaded) {
  const std::lock_guard lock(mutex_);
  StopStart started;
  SqliteTransaction transaction(db_);
  {
    auto stopping = db_.prepare(
        "UPDATE fleet_mission_ward_states SET status = ?1, message = ''"
        " WHERE fleet_mission_id = ?2 AND ward_id = ?3 AND status = ?4 AND mission_id = ?5");
    for (const auto& state : to_command) {
      stopping.reset();
      stopping.bind_int(1, kWardStopping);
      stopping.bind_text(2, fleet_mission_id);
      stopping.bind_text(3, state.ward_id());
      // A ward read as STOPPING also matches. SQLite counts the row as changed although its status
      // stays the same, so the ward is returned and gets a new command.
      stopping.bind_int(4, static_cast<int>(state.status()));
      stopping.bind_text(5, state.mission_id());
      stopping.run();
      // The count belongs to the latest write on the connection, so it has to be read before the
      // next run().
      if (db_.changes() > 0) started.stopping.push_back(state.ward_id());
    }
    auto settle = db_.prepare(
        "UPDATE fleet_mission_ward_states SET status = ?1, message = ?2"
        " WHERE fleet_mission_id = ?3 AND ward_id = ?4 AND status = ?5");
    for (const auto& ward_id : never_uploaded) {
      settle.reset();
      settle.bind_int(1, kWardStopped);
      settle.bind_text(2, "stopped before its upload");
      settle.bind_text(3, fleet_mission_id);
      settle.bind_text(4, ward_id);
      settle.bind_int(5, kWardUnspecified);
      settle.run();
      // The primary key allows at most one match, so each pass adds 0 or 1. With two wards, one of
      // them claimed for upload in the meantime, settled ends at 1.
      started.settled += static_cast<std::size_t>(db_.changes());
    }
    // When no ward changed, the fleet status is left alone, so a stop request for a mission
    // already STOPPED does not reopen it as STOPPING.
    if (!started.stopping.empty() || started.settled > 0) {
      auto status = db_.prepare("UPDATE fleet_missions SET status = ?1 WHERE fleet_mission_id = ?2");
      status.bind_int(1, kFleetStopping);
      status.bind_text(2, fleet_mission_id);
      status.run();
    }
  }
  transaction.commit();
  return started;
}

// state supplies the new status and message, and also the ward and mission id to match; the stored
// mission_id is not rewritten. A ward that has moved on from from_status keeps its newer state.
bool FleetMissionStore::transition_ward_state(const std::string& fleet_mission_id,
                                              const WardMissionState& state,
                                              veltraxon::v1::WardMissionStatus from_status) {
  const std::lock_guard lock(mutex_);
  auto update = db_.prepare(
      "UPDATE fleet_mission_ward_states SET status = ?1, message = ?2"
      " WHERE fleet_mission_id = ?3 AND ward_id = ?4 AND status = ?5 AND mission_id = ?6");
  update.bind_int(1, static_cast<int>(state.status()));
  update.bind_text(2, state.message());
  update.bind_text(3, fleet_mission_id);
  update.bind_text(4, state.ward_id());
  update.bind_int(5, static_cast<int>(from_status));
  update.bind_text(6, state.mission_id());
  update.run();
  return db_.changes() > 0;
}

// An upload outcome names only the ward and its own mission id, so the fleet mission has to be
// looked up. Requiring UPLOADING means that a late success cannot turn a ward back to ACTIVE after
// begin_stop has made it STOPPING.
std::optional<std::string> FleetMissionStore::apply_upload_outcome(const std::string& ward_id,
                                                                   const std::string& mission_id,
                                                                   bool ok,
                                                                   const std::string& message) {
  const std::lock_guard lock(mutex_);
  auto find = db_.prepare(
      "SELECT s.fleet_mission_id FROM fleet_mission_ward_states AS s"
      " JOIN fleet_missions AS m ON m.fleet_mission_id = s.fleet_mission_id"
      " WHERE s.ward_id = ?1 AND s.mission_id = ?2 AND s.status = ?3"
      " ORDER BY m.created_at_ms, m.fleet_mission_id LIMIT 1");
  find.bind_text(1, ward_id);
  find.bind_text(2, mission_id);
  find.bind_int(3, kWardUploading);
  if (!find.step()) return std::nullopt;
  std::string fleet_mission_id = find.column_text(0);

  // The status is not tested again, because mutex_ has been held since the lookup found the ward
  // UPLOADING.
  auto update = db_.prepare(
      "UPDATE fleet_mission_ward_states SET status = ?1, message = ?2"
      " WHERE fleet_mission_id = ?3 AND ward_id = ?4");
  update.bind_int(1, ok ? kWardActive : kWardRejected);
  update.bind_text(2, ok ? std::string() : message);
  update.bind_text(3, fleet_mission_id);
  update.bind_text(4, ward_id);
  update.run();
  return fleet_mission_id;
}

// Can be called after every ward outcome, as it changes nothing until the last ward settles. With
// one ward STOPPED and one STOPPING the subquery finds a row and the update is skipped; once the
// second is STOPPED too, the subquery is empty and the mission becomes STOPPED. A repeated call no
// longer matches STOPPING and returns false.
bool FleetMissionStore::finalize_stop(const std::string& fleet_mission_id) {
  const std::lock_guard lock(mutex_);
  auto update = db_.prepare(
      "UPDATE fleet_missions SET status = ?1 WHERE fleet_mission_id = ?2 AND status = ?3"
      " AND NOT EXISTS (SELECT 1 FROM fleet_mission_ward_states AS s"
      "  WHERE s.fleet_mission_id = ?2 AND s.status NOT IN (?4, ?5))");
  update.bind_int(1, kFleetStopped);
  update.bind_text(2, fleet_mission_id);
  update.bind_int(3, kFleetStopping);
  update.bind_int(4, kWardRejected);
  update.bind_int(5, kWardStopped);
  update.run();
  return db_.changes() > 0;
}

// Treats every open ward state in the file as a leftover, so it must run before this process
// starts any upload or stop. The FleetMissions constructor calls it for that reason.
int FleetMissionStore::settle_interrupted() {
  const std::lock_guard lock(mutex_);
  int changed = 0;
  SqliteTransaction transaction(db_);
  {
    auto reset_state = db_.prepare(
        "UPDATE fleet_mission_ward_states SET status = ?1, message = ?2 WHERE status = ?3");
    // ACTIVE keeps the ward open to another stop request, whereas STOPPED would record a stop that
    // nothing confirmed.
    reset_state.bind_int(1, kWardActive);
    reset_state.bind_text(2, "stop interrupted by gateway restart");
    reset_state.bind_int(3, kWardStopping);
    reset_state.run();
    changed += db_.changes();
    // REJECTED counts as settled, so a mission whose uploads were cut off can be edited or removed
    // without a stop first.
    for (const int interrupted_upload : {kWardUploading, kWardUnspecified}) {
      reset_state.reset();
      reset_state.bind_int(1, kWardRejected);
      reset_state.bind_text(2, "upload interrupted by gateway restart");
      reset_state.bind_int(3, interrupted_upload);
      reset_state.run();
      changed += db_.changes();
    }

    // Has to follow the ward updates, since it judges their result. A STOPPING mission with one
    // STOPPED and one UPLOADING ward ends STOPPED, because the second was just made REJECTED. If
    // the second ward was STOPPING it is ACTIVE now, and the mission stays STOPPING.
    auto finalize = db_.prepare(
        "UPDATE fleet_missions SET status = ?1 WHERE status = ?2"
        " AND NOT EXISTS (SELECT 1 FROM fleet_mission_ward_states AS s"
        "  WHERE s.fleet_mission_id = fleet_missions.fleet_mission_id"
        "  AND s.status NOT IN (?3, ?4))");
    finalize.bind_int(1, kFleetStopped);
    finalize.bind_int(2, kFleetStopping);
    finalize.bind_int(3, kWardRejected);
    finalize.bind_int(4, kWardStopped);
    finalize.run();
  }
  transaction.commit();
  return changed;
}

}  // namespace veltraxon::gateway
