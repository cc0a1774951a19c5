#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace veltraxon::gateway {

// One prepared statement, finalized when the object goes. Parameters are numbered from 1, columns
// from 0, as in SQLite. Text and blobs are bound with their full size and copied by SQLite, so a
// value holding NUL bytes is kept whole and the caller's buffer need not outlive the bind.
class SqliteStatement {
 public:
  // Throws "failed to prepare statement: " and SQLite's message.
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;

  void bind_text(int index, std::string_view text);
  // An empty value is bound as a zero-length blob, never as NULL.
  void bind_blob(int index, std::string_view bytes);
  void bind_int(int index, int value);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_null(int index);
  void bind_optional_double(int index, std::optional<double> value);

  // One step: true for a row, false when the statement is done. Any other result throws
  // "statement failed: " and SQLite's message.
  bool step();
  // A write: steps once and expects it to finish.
  void run();
  // Ready for new bindings and another run.
  void reset();

  bool column_is_null(int column) const;
  // A NULL column reads as the empty text or blob.
  std::string column_text(int column) const;
  std::string column_blob(int column) const;
  std::int64_t column_int64(int column) const;
  int column_int(int column) const;
  double column_double(int column) const;

 private:
  void check_bind(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace veltraxon::gateway
