#pragma once

#include <string>
#include <string_view>

#include "sqlite_statement.h"

struct sqlite3;

namespace veltraxon::gateway {

// One open SQLite database file with foreign keys enforced, closed when the object goes. Writers
// wait up to 3 s for a lock another process (the sqlite3 tool, a backup) holds before failing.
// Not thread-safe: each owner serialises its own use.
class SqliteConnection {
 public:
  // Opens or creates the file (its folder must exist). Throws "failed to open '<path>': ..." or
  // the error of the foreign-key pragma; nothing stays open after a throw.
  explicit SqliteConnection(const std::string& path);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs SQL text that takes no parameters (schema, BEGIN, COMMIT). Throws
  // "sqlite exec failed: " and SQLite's message.
  void exec(const char* sql);
  // Runs SQL text and ignores its result (ROLLBACK on an error path).
  void exec_ignoring_errors(const char* sql) noexcept;

  SqliteStatement prepare(std::string_view sql);

  // Rows matched by the last INSERT, UPDATE or DELETE on this connection.
  int changes() const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace veltraxon::gateway
