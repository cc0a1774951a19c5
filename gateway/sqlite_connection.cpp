/*
 * Owns one SQLite handle from open to close and turns failing results into exceptions, except
 * where errors are ignored on purpose. Statements made by prepare use the same handle.
 */
#include "sqlite_connection.h"

#include <stdexcept>

#include <sqlite3.h>

namespace veltraxon::gateway {
namespace {

constexpr int kBusyTimeoutMs = 3000;

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message belongs to it, so it is
    // copied before the close.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : "unknown error";
    sqlite3_close(db);
    throw std::runtime_error("failed to open '" + path + "': " + message);
  }
  db_ = db;
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA foreign_keys = ON");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handle is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteConnection::~SqliteConnection() { sqlite3_close(db_); }

void SqliteConnection::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "unknown error";
    // SQLite allocated this text; it is copied first, then freed.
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
