#pragma once

#include <functional>
#include <optional>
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
  // Creates a store's tables (CREATE TABLE IF NOT EXISTS ...) on the connection it is given.
  using Schema = std::function<void(SqliteConnection&)>;

  // Opens or creates the file (its folder must exist). Throws "failed to open '<path>': ..." or
  // the error of the foreign-key pragma; nothing stays open after a throw.
  explicit SqliteConnection(const std::string& path);
  // The same for a store's own database, which then holds the schema's tables. A file that is not
  // a database, fails SQLite's quick check, or holds tables but not the schema's tables with their
  // columns, is someone's data the store cannot use: it is moved aside as <path>.unreadable-<ms>
  // (its rollback journal with it) with an error line naming it, and a fresh database is made.
  // Throws when the file cannot be opened, checked (an I/O error, a lock held elsewhere) or moved.
  SqliteConnection(const std::string& path, const Schema& schema);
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
  void open(const std::string& path);
  void close() noexcept;
  // Why the open file cannot serve the schema, or nothing when it can.
  std::optional<std::string> unusable_for(const Schema& schema);
  void create_schema(const Schema& schema);

  sqlite3* db_ = nullptr;
};

}  // namespace veltraxon::gateway
