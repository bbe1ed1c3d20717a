#pragma once
// The physical limit of storing one event, for the benchmarks of the
// measurement database and of the event road: one row of the raw-event
// shape inserted in its own exclusive transaction, through the same SQLite
// layer as the store. The table is "raw_events" on a file of its own, or
// another name beside the store's tables in the store's own file.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/Value.h"
#include "sqlite/Connection.h"
#include "sqlite/Transaction.h"

namespace bench {

// The raw-event table with the store's columns and no index.
inline void createBareRawEventsTable(sqlite::Connection& connection, std::string_view table = "raw_events") {
  if (!connection.exec("CREATE TABLE " + std::string(table) +
                           " (name TEXT NOT NULL, timestamp REAL NOT NULL, "
                           "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)",
                       nullptr)) {
    std::abort();
  }
}

// The text of the one-row insert into the table (made once, outside the
// measured loop).
inline std::string bareRawEventInsertSQL(std::string_view table) {
  return "INSERT INTO " + std::string(table) +
         " (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, ?, ?, ?)";
}

// One row through `insertSQL` in one exclusive transaction; aborts on any failure.
inline void insertBareRawEvent(sqlite::Connection& connection, const std::string& insertSQL, const ns::Data& data,
                               double timestamp, std::int64_t fingerprint) {
  sqlite::Transaction transaction(connection);
  if (!transaction.begin(sqlite::Transaction::Kind::Exclusive, nullptr)) std::abort();
  sqlite::Statement insert = connection.cached(insertSQL, nullptr);
  if (!insert || !insert.bindText(1, "level_up") || !insert.bindDouble(2, timestamp) ||
      !insert.bindInteger(3, fingerprint) || !insert.bindBlob(4, data) || !insert.bindInteger(5, 0) ||
      !insert.run(nullptr)) {
    std::abort();
  }
  insert = sqlite::Statement();
  if (!transaction.commit(nullptr)) std::abort();
}

// One row into "raw_events".
inline void insertBareRawEvent(sqlite::Connection& connection, const ns::Data& data, double timestamp) {
  static const std::string insertSQL = bareRawEventInsertSQL("raw_events");
  insertBareRawEvent(connection, insertSQL, data, timestamp, 42);
}

}  // namespace bench
