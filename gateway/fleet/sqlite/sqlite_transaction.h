#pragma once

#include "sqlite_connection.h"

namespace veltraxon::gateway {

// BEGIN on construction; ROLLBACK on destruction unless commit() succeeded. Statements used inside
// the transaction are declared after it, so they are finalized before the rollback runs.
class SqliteTransaction {
 public:
  // Throws the error of BEGIN; nothing is rolled back then.
  explicit SqliteTransaction(SqliteConnection& connection);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // Throws the error of COMMIT; the destructor then rolls back whatever is left.
  void commit();

 private:
  SqliteConnection& connection_;
  bool done_ = false;
};

}  // namespace veltraxon::gateway
