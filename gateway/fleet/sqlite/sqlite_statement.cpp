/*
 * Wraps one prepared SQLite statement and turns SQLite's error codes into std::runtime_error. A
 * caller binds values, steps through the rows or calls run() for a write, and resets before using
 * the statement again. The object owns the statement handle, while the connection must stay open
 * as long as the statement exists.
 */
#include "sqlite_statement.h"

#include <climits>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>

namespace veltraxon::gateway {
namespace {

// SQLite takes these lengths as int. A larger size would be cut by the cast, possibly to a
// negative number, which SQLite reads as "up to the terminator".
int checked_size(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::runtime_error("statement failed: value of " + std::to_string(bytes.size()) +
                             " bytes is too large to bind");
  }
  return static_cast<int>(bytes.size());
}

// string_view of an empty std::string may carry a null pointer, which SQLite reads as NULL.
const char* non_null(std::string_view bytes) { return bytes.data() != nullptr ? bytes.data() : ""; }

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) {
  const int rc = sqlite3_prepare_v2(db, sql.data(), checked_size(sql), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // The destructor does not run when a constructor throws, so the handle is released here;
    // finalizing null does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw std::runtime_error(std::string("failed to prepare statement: ") + sqlite3_errmsg(db));
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

// The source is left with null, so its destructor does not finalize the handle a second time.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

// The message is read from the statement's own connection, so it must be fetched before another
// call there replaces it.
void SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) {
    throw std::runtime_error(std::string("statement failed: ") +
                             sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
}

// Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's
// text may go away before step().
void SqliteStatement::bind_text(int index, std::string_view text) {
  check_bind(
      sqlite3_bind_text(stmt_, index, non_null(text), checked_size(text), SQLITE_TRANSIENT));
}

void SqliteStatement::bind_blob(int index, std::string_view bytes) {
  if (bytes.empty()) {
    // Binding a null pointer as a blob would store NULL; this keeps empty bytes a blob of length
    // 0.
    check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return;
  }
  check_bind(sqlite3_bind_blob(stmt_, index, bytes.data(), checked_size(bytes), SQLITE_TRANSIENT));
}

void SqliteStatement::bind_int(int index, int value) {
  check_bind(sqlite3_bind_int(stmt_, index, value));
}

void SqliteStatement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
}

void SqliteStatement::bind_double(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
}

void SqliteStatement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index)); }

void SqliteStatement::bind_optional_double(int index, std::optional<double> value) {
  if (value) {
    bind_double(index, *value);
  } else {
    bind_null(index);
  }
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw std::runtime_error(std::string("statement failed: ") +
                           sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

// For statements that yield no rows. The write has run once this returns, but the statement needs
// reset() before new values can be bound.
void SqliteStatement::run() {
  if (step()) {
    throw std::runtime_error("statement failed: a write returned rows");
  }
}

void SqliteStatement::reset() {
  // The result repeats the last step's error, which step() has already reported.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings. Clearing them makes a parameter that is not bound again NULL
  // instead of the previous row's value.
  sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SqliteStatement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // Asked after the text, because fetching the text may convert the value and change its length.
  // Using the length keeps zero bytes inside the text. NULL and empty text both come back empty;
  // column_is_null tells them apart.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || size <= 0) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::string SqliteStatement::column_blob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (blob == nullptr || size <= 0) return {};
  return {static_cast<const char*>(blob), static_cast<std::size_t>(size)};
}

// Columns are numbered from 0, unlike parameters. A NULL reads as 0, here and in the other number
// getters.
std::int64_t SqliteStatement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

int SqliteStatement::column_int(int column) const { return sqlite3_column_int(stmt_, column); }

double SqliteStatement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

}  // namespace veltraxon::gateway
