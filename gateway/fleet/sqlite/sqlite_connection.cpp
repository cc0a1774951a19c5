#include "sqlite_connection.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "log_text.h"

namespace veltraxon::gateway {
namespace {

constexpr int kBusyTimeoutMs = 3000;

// Table names with their column names, in the order the tables were made.
using Tables = std::vector<std::pair<std::string, std::set<std::string>>>;

// SQLite's own error for a file it cannot read as a database.
class DamagedDatabase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_damage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Runs a query whose rows are one text column each. Damage is thrown as DamagedDatabase, any other
// failure (I/O, a lock held elsewhere) as std::runtime_error.
std::vector<std::string> text_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  std::vector<std::string> rows;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    const std::string message = sqlite3_errmsg(db);
    if (is_damage(sqlite3_extended_errcode(db))) {
      throw DamagedDatabase(message);
    }
    throw std::runtime_error("checking the database failed: " + message);
  }
  return rows;
}

// An SQL text literal.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The tables of the open database (SQLite's own left out) with their columns.
Tables tables_of(sqlite3* db) {
  Tables tables;
  for (const auto& table : text_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                         "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid")) {
    const auto columns =
        text_rows(db, "SELECT name FROM pragma_table_info(" + literal(table) + ")");
    tables.emplace_back(table, std::set<std::string>(columns.begin(), columns.end()));
  }
  return tables;
}

std::string join(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    out += out.empty() ? name : ", " + name;
  }
  return out;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Renames path to aside when it exists; true when something was moved.
bool move_if_present(const std::filesystem::path& path, const std::filesystem::path& aside) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    return false;
  }
  std::filesystem::rename(path, aside, error);
  if (error) {
    throw std::runtime_error("failed to keep unusable database '" + path.string() + "' aside as '" +
                             aside.string() + "': " + error.message());
  }
  return true;
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) { open(path); }

SqliteConnection::SqliteConnection(const std::string& path, const Schema& schema) {
  open(path);
  try {
    if (const auto problem = unusable_for(schema)) {
      close();
      const std::string aside = path + ".unreadable-" + std::to_string(now_ms());
      move_if_present(path, aside);
      // The journal and log files belong to the old file: left here, SQLite would play them into
      // the fresh one.
      for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        move_if_present(path + suffix, aside + suffix);
      }
      spdlog::error("database '{}' is unusable ({}); kept it aside as '{}' and started a fresh one",
                    log_text(path), log_text(*problem), log_text(aside));
      open(path);
    }
    create_schema(schema);
  } catch (...) {
    close();
    throw;
  }
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : "unknown error";
    sqlite3_close(db);
    throw std::runtime_error("failed to open '" + path + "': " + message);
  }
  db_ = db;
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA foreign_keys = ON");
  } catch (...) {
    close();
    throw;
  }
}

void SqliteConnection::close() noexcept {
  sqlite3_close(db_);
  db_ = nullptr;
}

std::optional<std::string> SqliteConnection::unusable_for(const Schema& schema) {
  std::map<std::string, std::set<std::string>> present;
  try {
    const auto check = text_rows(db_, "PRAGMA quick_check");
    if (check != std::vector<std::string>{"ok"}) {
      return "quick check: " + (check.empty() ? std::string("no answer") : check.front());
    }
    for (auto& [table, columns] : tables_of(db_)) {
      present.emplace(table, std::move(columns));
    }
  } catch (const DamagedDatabase& damage) {
    return damage.what();
  }
  if (present.empty()) {
    return std::nullopt;  // new or empty: the schema is made next
  }

  // What the schema makes, read back from a scratch database.
  SqliteConnection reference(":memory:");
  schema(reference);
  for (const auto& [table, columns] : tables_of(reference.db_)) {
    const auto found = present.find(table);
    if (found == present.end()) {
      return "no table " + table;
    }
    std::set<std::string> missing;
    for (const auto& column : columns) {
      if (!found->second.contains(column)) missing.insert(column);
    }
    if (!missing.empty()) {
      return "table " + table + " has no column " + join(missing);
    }
  }
  return std::nullopt;
}

void SqliteConnection::create_schema(const Schema& schema) {
  // All tables or none: a half-made schema would look like someone else's database next time.
  exec("BEGIN");
  try {
    schema(*this);
    exec("COMMIT");
  } catch (...) {
    exec_ignoring_errors("ROLLBACK");
    throw;
  }
}

void SqliteConnection::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("sqlite exec failed: " + message);
  }
}

void SqliteConnection::exec_ignoring_errors(const char* sql) noexcept {
  sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) { return {db_, sql}; }

int SqliteConnection::changes() const { return sqlite3_changes(db_); }

}  // namespace veltraxon::gateway
