#pragma once
// The physical limit of storing one event, for the benchmarks of the
// measurement database and of the event road: one row of the raw-event
// shape inserted in its own exclusive transaction, through the same SQLite
// layer as the store.

#include <cstdlib>

#include "foundation/Value.h"
#include "sqlite/Connection.h"
#include "sqlite/Transaction.h"

namespace bench {

// The raw-event table with the store's columns and no index.
inline void createBareRawEventsTable(sqlite::Connection& connection) {
  if (!connection.exec("CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
                       "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)",
                       nullptr)) {
    std::abort();
  }
}

// One row in one exclusive transaction; aborts on any failure.
inline void insertBareRawEvent(sqlite::Connection& connection, const ns::Data& data, double timestamp) {
  sqlite::Transaction transaction(connection);
  if (!transaction.begin(sqlite::Transaction::Kind::Exclusive, nullptr)) std::abort();
  sqlite::Statement insert = connection.cached(
      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, ?, ?, ?)",
      nullptr);
  if (!insert || !insert.bindText(1, "level_up") || !insert.bindDouble(2, timestamp) || !insert.bindInteger(3, 42) ||
      !insert.bindBlob(4, data) || !insert.bindInteger(5, 0) || !insert.run(nullptr)) {
    std::abort();
  }
  insert = sqlite::Statement();
  if (!transaction.commit(nullptr)) std::abort();
}

}  // namespace bench
