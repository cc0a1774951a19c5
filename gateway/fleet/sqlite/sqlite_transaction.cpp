/*
 * Runs BEGIN, COMMIT and ROLLBACK on a borrowed connection; done_ tells the destructor whether a
 * rollback is still due.
 */
#include "sqlite_transaction.h"

namespace veltraxon::gateway {

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection) {
  connection_.exec("BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
  if (!done_) {
    connection_.exec_ignoring_errors("ROLLBACK");
  }
}

void SqliteTransaction::commit() {
  connection_.exec("COMMIT");
  done_ = true;
}

}  // namespace veltraxon::gateway
