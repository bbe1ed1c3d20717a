// The measurement database: schema, opening and reset, transactions, the
// generic record operations with the table caps, the application-metadata
// row and the converters. The tables' own operations live in
// VUZDatabaseRawEvents.cpp, VUZDatabaseTables.cpp and VUZDatabaseAggregates.cpp.
#include "measurement/storage/VUZDatabase.h"

#include <cmath>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZValue.h"
#include "measurement/storage/VUZAppMetadata.h"
#include "measurement/storage/VUZDatabaseInternal.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZPersistentDictionary.h"
#include "foundation/NoDestroy.h"

namespace {

// One table as ensureAllTables hands it to the store. No add-on column in this schema is NOT NULL:
// SQLite refuses to add such a column to an existing table without a non-null default. Rows
// written before the column was added therefore hold NULL there, and readers must expect it.
struct TableDescription {
  std::string name;
  VUZColumnInfo elementary;
  VUZColumnInfo addOn;
  VUZModifyColumnInfo modify;
};

// Never destroyed: the worker queue may still be opening the database while
// the process exits.
const std::vector<TableDescription>& schema() {
  // A composite key is written as a pseudo column, with the store's primary key marker as its name
  // and the column list as its type. app_metadata declares no key at all, so its one row is
  // addressed by SQLite's own rowid.
  static const std::vector<TableDescription>& tables = *new const std::vector<TableDescription>{
      {"app_metadata",
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"},
        {"last_diagnostics_signal_upload_timestamp", "REAL"}},
       {}},
      {"raw_events_metadata",
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      // "timestamp" was an integer once; every file ends with a REAL column.
      {"raw_events",
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {"events",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {"user_attributes",
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {"queue",
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}, {"events_count", "INTEGER"}},
       {}},
      {"event_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {std::string(VUZSqliteStorePrimaryKeyColumn), "(audience_id, filter_id)"}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"property_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {std::string(VUZSqliteStorePrimaryKeyColumn), "(audience_id, filter_id)"}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"audience_filter_values",
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"}, {"current_results", "BLOB"}, {"previous_results", "BLOB"}},
       {},
       {}},
      {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"conditional_properties",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {"odm_values",
       {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "TEXT NOT NULL"}},
       {},
       {}},
      {"diagnostics_signals",
       {{"signal_name", "TEXT NOT NULL"},
        {"metadata", "TEXT NOT NULL"},
        {"count", "INTEGER NOT NULL"},
        {"last_increment_timestamp", "REAL NOT NULL"},
        {std::string(VUZSqliteStorePrimaryKeyColumn), "(signal_name, metadata)"}},
       {},
       {}},
  };
  return tables;
}

// The one row of the metadata table.
constexpr char kMetadataRowID[] = "1";

}  // namespace

// ---- Shared helpers (VUZDatabaseInternal.h) -------------------------------------

namespace vuz_database {

// Keeps the low 32 bits of a stored integer instead of clamping it: 4294967297 (2^32 + 1) reads as
// 1, and 2147483648 as -2147483648. Anything that is not a number gives the fallback.
std::int32_t int32FromValue(const ns::Value& value, std::int32_t fallback) {
  if (!value.isNumber()) return fallback;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(VUZInt64FromNumber(value))));
}

// The fallback is an ordinary path, not only an error path: an add-on column is NULL in rows
// written before it existed.
double doubleFromValue(const ns::Value& value, double fallback) {
  return value.isNumber() ? value.numberAsDouble() : fallback;
}

// A column the row lacks reads as null. The reference points into `row` or at the one null that is
// never destroyed, so it is good for as long as `row` lives and is not changed.
const ns::Value& column(const VUZRecord& row, const std::string& name) {
  static const ns::Value& null = ns::neverDestroyed<ns::Value>(ns::Value{});
  const auto found = row.find(name);
  return found == row.end() ? null : found->second;
}

// A linear search over the names given to readFirstRow. As with column(), a name that was not
// asked for gives null, so a misspelt one reads like an empty column.
const ns::Value& VUZRowValues::operator[](std::string_view name) const {
  static const ns::Value& null = ns::neverDestroyed<ns::Value>(ns::Value{});
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return values_[i];
  }
  return null;
}

// Gives true with `row` filled, false when nothing matched, and none on failure. Values are paired
// with `names` by position, so `names` must follow the order of the query's select list. Only the
// first row is stepped to.
std::optional<bool> readFirstRow(VUZSqliteStore& store, const std::string& query, const ns::Array& parameters,
                                 std::span<const std::string_view> names, VUZRowValues& row, ns::Error* error) {
  // The loop below writes values_ by index with no check of its own, so a longer list has to be
  // refused before anything is read.
  if (names.size() > VUZRowValues::kMaxColumns) {
    VUZSetError(error, 1, "Received too many columns to read");
    return std::nullopt;
  }
  sqlite::Statement statement = store.statementForQuery(query, parameters, error);
  if (!statement) return std::nullopt;
  ns::Error cause;
  switch (statement.step(&cause)) {
    // No match is an answer, not an error, and leaves `row` untouched. Callers must compare the
    // result with true; testing only that there is a result would take this case for a row.
    case sqlite::Step::Done: return false;
    case sqlite::Step::Error: store.setDatabaseError(error, "query records", &cause); return std::nullopt;
    case sqlite::Step::Row: break;
  }
  row.names_ = names;
  row.readWhole_ = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<ns::Value> value = VUZSqliteStore::valueAtColumn(static_cast<int>(i), statement);
    // A column that cannot be read costs only itself: it becomes null, the others are still read,
    // and the cleared readWhole_ keeps dailyCounts from holding on to the numbers.
    if (!value) {
      VUZMeasurementMonitor().logWithLevel(4, 34004, "Value is nil for column", std::string(names[i]));
      row.readWhole_ = false;
      row.values_[i] = ns::Value();
    } else {
      row.values_[i] = std::move(*value);
    }
  }
  return true;
}

// Hands a callee's error on to the caller. An empty domain means the callee failed without filling
// its error, and then the fallback code and text are used, so a caller that passed an error object
// never gets a blank one.
void passError(ns::Error* error, const ns::Error& cause, std::int64_t fallbackCode, std::string_view fallback) {
  if (!error) return;
  if (cause.domain.empty()) {
    VUZSetError(error, fallbackCode, fallback);
  } else {
    *error = cause;
  }
}

// Makes one statement parameter per row ID, in the given order and with duplicates kept, so the
// statement needs exactly as many placeholders as there are IDs. An empty list gives an empty
// array.
ns::Array boundRowIDs(const std::vector<std::int64_t>& rowIDs) {
  ns::Array values;
  values.reserve(rowIDs.size());
  for (std::int64_t id : rowIDs) values.emplace_back(id);
  return values;
}

}  // namespace vuz_database

using namespace vuz_database;

// ---- Lifecycle ----------------------------------------------------------------

VUZDatabase::VUZDatabase(std::shared_ptr<VUZPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {}

// Unlike the table operations, this setter and its getter make no queue check; both go through the
// holder's set() and get().
void VUZDatabase::setRemoteSettings(std::shared_ptr<VUZRemoteSettings> settings) {
  remoteSettings_.set(std::move(settings));
}

std::shared_ptr<VUZRemoteSettings> VUZDatabase::remoteSettings() const { return remoteSettings_.get(); }

VUZDatabase::~VUZDatabase() = default;

// The constructor only stores the configuration; the file is opened by the initialize call below.
// A database is returned only once its tables are ensured and its metadata row is there, and on
// failure the half-made object is dropped, so callers never hold one that did not open here.
std::shared_ptr<VUZDatabase> VUZDatabase::initWithDatabaseName(const std::string& name,
                                                               std::shared_ptr<VUZPersistedConfig> persistedConfig,
                                                               ns::Error* error) {
  if (name.empty()) {
    VUZSetError(error, 1, "Received empty database name in init");
    return nullptr;
  }
  std::shared_ptr<VUZDatabase> database(new VUZDatabase(std::move(persistedConfig)));
  if (!database->initializeDatabaseResourcesWithContext("Init", VUZFilePathForDatabaseName(name), error)) {
    return nullptr;
  }
  return database;
}

// Lends the open store, or gives null with code 2 when there is none. The pointer must not be kept
// past the operation: reset() and a reopening replace the store it belongs to.
VUZSqliteStore* VUZDatabase::store(ns::Error* error) {
  if (!sqliteStore_) VUZSetError(error, 2, "Database is not open");
  return sqliteStore_.get();
}

// None without an open connection or outside a transaction. dailyCounts and updateDailyCounts rely
// on this: with no generation they neither use nor store kept counts, so outside a transaction the
// row itself is read each time.
std::optional<std::uint64_t> VUZDatabase::generationOfTableInTransaction(std::string_view tableName) const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  sqlite::Connection* connection = sqliteStore_ ? sqliteStore_->sqliteHandle() : nullptr;
  if (!connection || !connection->inTransaction()) return std::nullopt;
  return connection->tableGeneration(tableName);
}

void VUZDatabase::closeForShutdown() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The member is emptied before the close begins, so from here on store() answers "Database is
  // not open" instead of lending a store that is closing. A second call finds null and does
  // nothing.
  const std::shared_ptr<VUZSqliteStore> store = std::move(sqliteStore_);
  sqliteStore_.reset();
  if (store) store->closeDatabase();
}

bool VUZDatabase::initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                                         ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Stored before anything can fail, because reset() needs the path to reach the file of a
  // database that did not open.
  databasePath_ = databasePath;
  // A file moved aside for its tables is replaced in the same start, once:
  // the engine gets a database now rather than at the next start.
  TablesOutcome outcome = openStoreWithTables(context, error);
  // A second MovedAside counts as a failure, so there are never more than two tries. `error` can
  // still hold the first try's cause when the second succeeds: go by the return value.
  if (outcome == TablesOutcome::MovedAside) outcome = openStoreWithTables(context, error);
  if (outcome != TablesOutcome::Ready) return false;
  if (!initializeAppMetadata()) {
    VUZMeasurementMonitor().logWithLevel(1, 12004, "Failed to initialize App Metadata table (" + context + ")");
    // Unlike a failure of the tables, this one does not ask the store to move the file aside: the
    // store is closed and dropped, and a later open tries the same path again.
    const std::shared_ptr<VUZSqliteStore> failed = std::move(sqliteStore_);
    sqliteStore_.reset();
    failed->closeDatabase();
    VUZSetError(error, 2, "Failed to initialize App Metadata table (" + context + ")");
    return false;
  }
  return true;
}

// Makes one try at the stored path. Ready leaves sqliteStore_ open with every table ensured; the
// other two outcomes leave it null. MovedAside tells the caller that the failed file is out of the
// way, so another try can start on a new one.
VUZDatabase::TablesOutcome VUZDatabase::openStoreWithTables(const std::string& context, ns::Error* error) {
  auto& monitor = VUZMeasurementMonitor();
  sqliteStore_ = VUZSqliteStore::initWithDatabasePath(databasePath_, error);
  if (!sqliteStore_) return TablesOutcome::Failed;

  // Kept apart from `error` because the store needs the cause further down, even when the caller
  // passed no error object.
  ns::Error tablesError;
  if (ensureAllTables(&tablesError)) return TablesOutcome::Ready;
  monitor.logWithLevel(1, 12002, "Failed to create or validate required database tables (" + context + ")");
  passError(error, tablesError, 2, "Failed to create or validate required database tables");
  // The store goes first: no store is kept on a file that may be gone.
  const std::shared_ptr<VUZSqliteStore> failed = std::move(sqliteStore_);
  sqliteStore_.reset();
  // The store decides from the cause what becomes of the file. Only MovedAside is worth another
  // try; every other outcome goes back to the caller as Failed, and NotMoved is reported as well.
  const auto outcome = failed->closeAfterFailedTables(tablesError);
  if (outcome == VUZSqliteStore::FailedTablesOutcome::NotMoved) {
    monitor.logWithLevel(4, 12003,
                         "Failed to delete old database file after failed validation. Error (" + context + ")");
  }
  return outcome == VUZSqliteStore::FailedTablesOutcome::MovedAside ? TablesOutcome::MovedAside
                                                                    : TablesOutcome::Failed;
}

bool VUZDatabase::ensureAllTables() { return ensureAllTables(nullptr); }

bool VUZDatabase::ensureAllTables(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Tables are ensured in schema order and the first failure ends the pass, so the tables after it
  // are not looked at and the indexes below are not touched. `error` then holds that table's own
  // cause.
  for (const TableDescription& table : schema()) {
    ns::Error tableError;
    if (!s->ensureTableWithName(table.name, table.elementary, table.addOn, table.modify, &tableError)) {
      VUZMeasurementMonitor().logWithLevel(1, 12047, "Failed to ensure table. Table, error", table.name, tableError);
      if (error) *error = tableError;
      return false;
    }
  }
  // Only speed depends on these indexes, so a file that cannot take one is
  // used without it.
  static const char* const kRawEventIndexes[] = {
      // Bundling reads one template's rows and asks whether any are left:
      // without it each of those walks every row behind the run (on 100,000
      // rows, some 100 ms per bundle instead of 15).
      "CREATE INDEX IF NOT EXISTS raw_events_metadata_fingerprint ON raw_events (metadata_fingerprint)",
      // The upload schedule asks whether any row is real-time: without it the
      // question walks every stored row. It holds the real-time rows alone, so
      // other inserts do not pay it.
      "CREATE INDEX IF NOT EXISTS raw_events_realtime ON raw_events (is_realtime) WHERE is_realtime = 1",
      // Files made before kept an index on the event time for the schedule's
      // newest time. The schedule now keeps that time from the events it
      // stores and asks the table only after raw events were written
      // elsewhere (a bundling pass), while the index cost every stored event
      // one more page to write and sync.
      "DROP INDEX IF EXISTS raw_events_timestamp",
  };
  // IF NOT EXISTS and IF EXISTS let these statements run at every open and do nothing once their
  // work is done. A failure is only reported, at level 4, and the loop goes on, so one refused
  // statement does not keep the others from running.
  for (const char* sql : kRawEventIndexes) {
    ns::Error indexError;
    if (!s->executeSQL(sql, &indexError)) {
      VUZMeasurementMonitor().logWithLevel(4, 12063, "Failed to create an index of the raw events. Index, error",
                                           std::string(sql), indexError);
    }
  }
  return true;
}

// Makes sure that the metadata row exists, with the query and the write in one transaction. A row
// that reads is left as it is, so the bundle indices and the daily counters survive a reopening.
bool VUZDatabase::initializeAppMetadata() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return performTransaction([&] {
    ns::Error error;
    if (queryAppMetadata(&error)) return true;
    // An empty domain means the query ran and found no row. Any other error, such as code 1, ends
    // the transaction here: writing zeros over a row that merely could not be queried would lose
    // its indices.
    if (!error.domain.empty() && error.code != 2) {
      VUZMeasurementMonitor().logWithLevel(1, 12005, "Failed to query app metadata");
      return false;
    }
    // No row yet (a row that is there but does not read is also code 2, and
    // the upsert below replaces it).
    const auto metadata = VUZAppMetadata::initWithLastBundleIndex(0, 0, 0.0, 0.0, 0.0);
    const auto row = VUZDictionaryFromAppMetadata(metadata, &error);
    // The cap of 1 admits the row when the table is empty or already holds this rowid. A table
    // that holds only some other row is refused as full.
    if (!row || !upsertDataType(*row, "app_metadata", "rowid", kMetadataRowID, 1, &error)) {
      VUZMeasurementMonitor().logWithLevel(1, 12006, "Unable to update the app metadata. Error", error);
      return false;
    }
    return true;
  });
}

// Deletes the database files and opens a new database at the same path; true only when both steps
// worked. The new metadata row starts again from zero indices and timestamps.
bool VUZDatabase::reset(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  std::shared_ptr<VUZSqliteStore> old = sqliteStore_;
  // A database that failed to open is reset through a store of its own,
  // which holds the file's lock while the files go.
  if (!old && !databasePath_.empty()) old = VUZSqliteStore::initWithDatabasePath(databasePath_, nullptr);
  // The member must not lead to the old store while its files go; `old` keeps the store alive for
  // the rest of the call.
  sqliteStore_.reset();
  if (!old || !old->closeAndDeleteDatabase()) {
    // The result tells whether the data was deleted, not whether the database is usable: this path
    // returns false even when the reopening below succeeds. That reopening is given no error
    // object, so the failed deletion stays in `error`. Having neither a store nor a path also ends
    // here.
    VUZSetError(error, 2, "Failed to delete database data");
    // The store has let go of its connection whatever happened: open the
    // file again as it is.
    if (!databasePath_.empty()) initializeDatabaseResourcesWithContext("Reset", databasePath_, nullptr);
    return false;
  }
  return initializeDatabaseResourcesWithContext("Reset", databasePath_, error);
}

// Runs `block` in a transaction of the store. A store that is not open is reported just like a
// failed transaction (level 1, 12056), and then the block does not run at all, so callers cannot
// count on its side effects.
bool VUZDatabase::performTransaction(const std::function<bool()>& block) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  ns::Error error;
  VUZSqliteStore* s = store(&error);
  if (!s || !s->performTransactionWithError(&error, block)) {
    VUZMeasurementMonitor().logWithLevel(1, 12056, "Transaction failed. " + error.localizedDescription());
    return false;
  }
  return true;
}

// With any choice but Always, a transaction that never reached its block fails silently, while one
// that failed after the block had started is still reported. A store that is not open therefore
// gives false without a report.
bool VUZDatabase::performTransaction(VUZTransactionFailureReport report, const std::function<bool()>& block) {
  if (report == VUZTransactionFailureReport::Always) return performTransaction(block);
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  ns::Error error;
  bool began = false;
  VUZSqliteStore* s = store(&error);
  if (!s || !s->performTransactionWithError(&error, [&] {
        // Set from inside, since the store's plain false does not tell whether the block was ever
        // called.
        began = true;
        return block();
      })) {
    if (began) VUZMeasurementMonitor().logWithLevel(1, 12056, "Transaction failed. " + error.localizedDescription());
    return false;
  }
  return true;
}

// ---- Generic record operations --------------------------------------------------

std::optional<ns::Array> VUZDatabase::allDataTypesFromTableWithName(const std::string& tableName,
                                                                    std::int64_t tableLimit, ns::Error* error,
                                                                    const VUZCreateDataTypeBlock& block) {
  // Reads at most tableLimit rows, lowest rowid first, and turns each into a record through
  // `block`. SQLite takes a negative LIMIT as no limit, so -1 reads the whole table. The table
  // name becomes part of the SQL text, as a name cannot be bound, so it must be one from the
  // schema.
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!block) {
    VUZSetError(error, 1, "Received nil block to get all data types");
    return std::nullopt;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // "rowid AS rowid": a table whose key is an INTEGER PRIMARY KEY would
  // otherwise name the row ID after its key column.
  const auto rows = s->recordsForQuery("SELECT rowid AS rowid, * FROM " + tableName + " ORDER BY rowid LIMIT " +
                                           std::to_string(tableLimit),
                                       {}, error);
  if (!rows) return std::nullopt;
  ns::Array records;
  for (const VUZRecord& row : *rows) {
    // The block gets no error object, and a row it answers with null is skipped. The result can
    // thus be shorter than the table, or empty although the table has rows;
    // dataTypesFromTableWithName treats that last case as an error.
    ns::Value record = block(row, nullptr);
    if (!record.isNull()) records.push_back(std::move(record));
  }
  return records;
}

std::optional<ns::Array> VUZDatabase::dataTypesFromTableWithName(const std::string& tableName,
                                                                 const std::string& columnName,
                                                                 const ns::Value& columnValue, ns::Error* error,
                                                                 const VUZCreateDataTypeBlock& block) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (tableName.empty()) {
    VUZSetError(error, 1, "Received empty table name to create data type from table");
    return std::nullopt;
  }
  if (columnName.empty()) {
    VUZSetError(error, 1, "Received empty column name to create data type from table");
    return std::nullopt;
  }
  // In SQL "= NULL" matches nothing, so a null would come back as an empty result and look like a
  // missing row. It is refused instead.
  if (columnValue.isNull()) {
    VUZSetError(error, 1, "Received nil column value to create data type from table");
    return std::nullopt;
  }
  if (!block) {
    VUZSetError(error, 2, "Received nil block to create data type from table");
    return std::nullopt;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  const auto rows = s->recordsForQuery(
      "SELECT rowid AS rowid, * FROM " + tableName + " WHERE " + columnName + " = ?", {columnValue}, error);
  if (!rows) return std::nullopt;
  ns::Array records;
  ns::Error blockError;
  for (const VUZRecord& row : *rows) {
    ns::Value record = block(row, &blockError);
    if (!record.isNull()) records.push_back(std::move(record));
  }
  // No matching row is a valid, empty answer. Rows of which none converted are an error with code
  // 2, which initializeAppMetadata relies on to replace an unreadable row. When only some convert,
  // those are returned and the rest are dropped without an error.
  if (!rows->empty() && records.empty()) {
    VUZSetError(error, 2, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return records;
}

bool VUZDatabase::insertDataType(const VUZRecord& dataType, const std::string& tableName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (tableName.empty()) {
    VUZSetError(error, 1, "Received empty table name for inserting");
    return false;
  }
  if (dataType.empty()) {
    VUZSetError(error, 2, "Failed to insert empty record");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  ns::Error cause;
  // The same store call as in upsertDataType; the difference is that no table cap is checked here,
  // so a caller that needs one must use the other method.
  if (!s->upsertRecord(dataType, tableName, &cause)) {
    passError(error, cause, 1, "Failed to insert record of unexpected type");
    return false;
  }
  return true;
}

bool VUZDatabase::upsertDataType(const VUZRecord& dataType, const std::string& tableName,
                                 const std::string& columnName, const ns::Value& columnValue,
                                 std::int64_t tableLimit, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (dataType.empty()) {
    VUZSetError(error, 1, "Received empty data type to upsert");
    return false;
  }
  if (tableName.empty()) {
    VUZSetError(error, 1, "Received empty table name for checking upsert");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Without a cap the counts cannot change the answer.
  if (tableLimit != -1) {
    // A row that exists may be rewritten even in a full table, so the key is counted first. With a
    // limit of 3 and 3 rows, rewriting one of them passes and a fourth is refused with code 2. A
    // limit of 0, or a negative one other than -1, admits no new row.
    const auto existing = s->rowCountForTableWithName(tableName, columnName, columnValue, error);
    if (!existing) return false;
    // The whole table is counted only for a new key. For an existing one the first count just
    // fills the variable, and the test below never compares it with the limit.
    const auto all = *existing > 0 ? existing : s->rowCountForTableWithName(tableName, error);
    if (!all) return false;
    const bool allowed = *existing > 0 || (tableLimit >= 1 && *all < tableLimit);
    if (!allowed) {
      VUZSetError(error, 2, "Failed to insert data type. Table is full");
      return false;
    }
  }
  ns::Error cause;
  // The row written takes its key from dataType; columnName and columnValue served only the count
  // above. The two must name the same row, or the cap is checked for one row and another is
  // written.
  if (!s->upsertRecord(dataType, tableName, &cause)) {
    passError(error, cause, 1, "Failed to insert record of unexpected type");
    return false;
  }
  return true;
}

bool VUZDatabase::updateDataType(const VUZRecord& dataType, const std::string& tableName,
                                 const std::string& columnName, const ns::Value& columnValue, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (dataType.empty()) {
    VUZSetError(error, 1, "Received empty data type to update");
    return false;
  }
  if (tableName.empty()) {
    VUZSetError(error, 1, "Received empty table name for updating");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Held back from the caller until updatedExistingRow has settled whether the update itself
  // failed or the row is missing.
  ns::Error updateError;
  const bool updated = s->updateRecord(dataType, tableName, columnName, columnValue, &updateError);
  return updatedExistingRow(*s, updated, updateError, tableName, columnName, columnValue, error);
}

bool VUZDatabase::updatedExistingRow(VUZSqliteStore& s, bool updated, const ns::Error& updateError,
                                     const std::string& tableName, const std::string& columnName,
                                     const ns::Value& columnValue, ns::Error* error) {
  // The update itself tells whether the row is there (it changes no row
  // otherwise), which saves counting first on every stored event. Only a
  // failed update asks the count, so that a missing row still reads as such.
  if (updated) {
    // This counts the rows of the connection's latest write, so no other write may come between
    // the update and this call. SQLite counts a matched row even when its values stay the same, so
    // rewriting equal values still reads as found.
    if (s.sqliteHandle()->changes() > 0) return true;
  } else {
    // After a failed update there are three endings: the count fails too and its error stands; the
    // row exists and the update's own error is passed on; or there is no row, and the code falls
    // through to "Item doesn't exist" below.
    const auto count = s.rowCountForTableWithName(tableName, columnName, columnValue, error);
    if (!count) return false;
    if (*count != 0) {
      if (error) *error = updateError;
      return false;
    }
  }
  VUZSetError(error, 2, "Failed to update record. Item doesn't exist");
  return false;
}

// ---- Application metadata -------------------------------------------------------

std::optional<VUZRecord> VUZDictionaryFromAppMetadata(const std::shared_ptr<VUZAppMetadata>& appMetadata,
                                                      ns::Error* error) {
  if (!appMetadata) {
    VUZSetError(error, 3, "Received empty app metadata for getting dictionary representation");
    return std::nullopt;
  }
  // The daily counters and the stored remote configuration share this row but are left out of the
  // record, so writing it does not name their columns. Counters go through updateDailyCounts
  // instead.
  return VUZRecord{{"rowid", kMetadataRowID},
                   {"last_bundle_index", appMetadata->lastBundleIndex()},
                   {"last_delivery_index", appMetadata->lastDeliveryIndex()},
                   {"last_bundle_start_timestamp", appMetadata->lastBundleStartTimestamp()},
                   {"last_bundle_end_timestamp", appMetadata->lastBundleEndTimestamp()},
                   {"last_diagnostics_signal_upload_timestamp", appMetadata->lastDiagnosticsUploadTimestamp()}};
}

// Null has two meanings. With a blank `error` there is no row; with a filled one the read failed
// or the row did not convert. initializeAppMetadata depends on this difference.
std::shared_ptr<VUZAppMetadata> VUZDatabase::queryAppMetadata(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto records = dataTypesFromTableWithName(
      "app_metadata", "rowid", kMetadataRowID, error, [](const VUZRecord& row, ns::Error*) -> ns::Value {
        // NULL columns read as 0. A bundle index that comes out negative, such as a stored
        // 2147483648 read as -2147483648, makes the factory return null, so the whole row counts
        // as not converted.
        return VUZAppMetadata::initWithLastBundleIndex(
            int32FromValue(column(row, "last_bundle_index"), 0), int32FromValue(column(row, "last_delivery_index"), 0),
            doubleFromValue(column(row, "last_bundle_start_timestamp"), 0.0),
            doubleFromValue(column(row, "last_bundle_end_timestamp"), 0.0),
            doubleFromValue(column(row, "last_diagnostics_signal_upload_timestamp"), 0.0));
      });
  if (!records || records->empty()) return nullptr;
  return records->front().ifObject<VUZAppMetadata>();
}

// Changes the existing row only: a missing one gives code 2 and is not created, since that is the
// work of initializeAppMetadata. Null metadata gives code 3 before the table is touched.
bool VUZDatabase::updateAppMetadata(const std::shared_ptr<VUZAppMetadata>& appMetadata, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const auto row = VUZDictionaryFromAppMetadata(appMetadata, error);
  return row && updateDataType(*row, "app_metadata", "rowid", kMetadataRowID, error);
}

std::int32_t VUZDatabase::currentDay() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
  // Days turn at the offset, not at the clock's own multiples of 86400. With an offset of 3600, a
  // clock at 89999 is in day 0 and at 90000 in day 1. floor also keeps times before the offset out
  // of day 0: half a day earlier is day -1, where a plain cast would give 0.
  const double day = std::floor((ns::Clock::now() - offset) / 86400.0);
  // Any clock this side of the year 5,000,000 gives a day in range.
  if (!(day >= INT32_MIN && day <= INT32_MAX)) return 0;
  // The range test above also turns away NaN, so this conversion is always defined.
  return static_cast<std::int32_t>(day);
}

namespace {

constexpr std::string_view kDailyCountsTable = "app_metadata";
// In the order of the SELECT in dailyCounts. readFirstRow pairs names with values by position, so
// a column added, removed or moved in one list needs the same change in the other, or counters are
// read under the wrong names.
constexpr std::string_view kDailyCountColumns[] = {
    "day", "daily_conversions_count", "daily_events_count", "daily_public_events_count", "daily_error_events_count",
    "daily_real_time_conversion_events_count", "daily_real_time_dcu_events_count"};

}  // namespace

// Both run for every stored event, through fixed statements of the app
// metadata row's counter columns (its other columns, the stored remote
// configuration among them, stay on disk), without records.
std::shared_ptr<VUZDailyCounts> VUZDatabase::dailyCounts(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return nullptr;
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kQuery(
      "SELECT day, daily_conversions_count, daily_events_count, daily_public_events_count, daily_error_events_count, "
      "daily_real_time_conversion_events_count, daily_real_time_dcu_events_count FROM app_metadata WHERE rowid = ?");
  const auto generation = generationOfTableInTransaction(kDailyCountsTable);
  // Kept counts answer only inside a transaction and only while the table's generation is the one
  // they were kept under. Any other case goes on to read the row.
  if (generation && keptDailyCounts_ && keptDailyCounts_->generation == *generation) {
    // A new record is made from the kept numbers on each call, so increments a caller makes do not
    // reach the kept ones before updateDailyCounts has written them.
    const auto& kept = keptDailyCounts_->values;
    if (auto counts = VUZDailyCounts::initWithDay(kept[0], kept[1], kept[2], kept[3], kept[4], kept[5], kept[6])) {
      return counts;
    }
  }
  VUZRowValues row;
  const auto found = readFirstRow(*s, *kQuery, {kMetadataRowID}, kDailyCountColumns, row, error);
  // Both a failed read and a missing row end as null; for a missing row nothing here sets `error`,
  // which lets a caller tell the two apart.
  if (found != true) return nullptr;
  // Today (a read of the stored midnight offset) only stands in for a day
  // the row lacks: every stored event reads these counts.
  const ns::Value& storedDay = row["day"];
  // The stored day is passed on even when it is long past: this read does not start a new day.
  // That happens in the record, when an increment is given a different day.
  auto counts = VUZDailyCounts::initWithDay(
      storedDay.isNumber() ? int32FromValue(storedDay, 0) : currentDay(), int32FromValue(row["daily_conversions_count"], 0),
      int32FromValue(row["daily_events_count"], 0), int32FromValue(row["daily_public_events_count"], 0),
      int32FromValue(row["daily_error_events_count"], 0), int32FromValue(row["daily_real_time_conversion_events_count"], 0),
      int32FromValue(row["daily_real_time_dcu_events_count"], 0));
  if (!counts) VUZSetError(error, 2, "Failed to initialize data types from dictionaries");
  // A day made from today, or a value that did not read, is read again next time.
  if (counts && generation && storedDay.isNumber() && row.readWhole()) keepDailyCounts(*generation, *counts);
  return counts;
}

// Copies the numbers rather than holding the record, which its owner may go on changing. The order
// of the seven slots must match the initWithDay call in dailyCounts, which reads them back by
// index.
void VUZDatabase::keepDailyCounts(std::uint64_t generation, const VUZDailyCounts& counts) {
  keptDailyCounts_ = KeptDailyCounts{generation,
                                     {counts.day(), counts.conversionsCount(), counts.allEventsCount(),
                                      counts.publicEventsCount(), counts.errorEventsCount(), counts.realtimeCount(),
                                      counts.dcuRealtimeCount()}};
}

bool VUZDatabase::updateDailyCounts(const std::shared_ptr<VUZDailyCounts>& dailyCounts, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!dailyCounts) {
    VUZSetError(error, 3, "Received empty daily counts for getting dictionary representation");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // Never destroyed: built at first use, after the exit hook that drains the worker queue was registered, so a
  // plain static would be destroyed before that drain runs this statement.
  static const ns::NoDestroy<std::string> kUpdate(
      "UPDATE app_metadata SET day=?,daily_conversions_count=?,daily_events_count=?,daily_public_events_count=?,"
      "daily_error_events_count=?,daily_real_time_conversion_events_count=?,daily_real_time_dcu_events_count=? "
      "WHERE rowid=?");
  ns::Error updateError;
  // The values follow the SET list of the statement one by one, with the row ID last for the
  // WHERE. All seven are written each time, so the record must come from a full read or a reset
  // and not carry only the changed counter.
  sqlite::Statement statement =
      s->statementForQuery(*kUpdate,
                           {dailyCounts->day(), dailyCounts->conversionsCount(), dailyCounts->allEventsCount(),
                            dailyCounts->publicEventsCount(), dailyCounts->errorEventsCount(),
                            dailyCounts->realtimeCount(), dailyCounts->dcuRealtimeCount(), kMetadataRowID},
                           &updateError);
  // When the statement could not be made, this is false and updateError already holds the cause,
  // which the next call needs to tell a failed update from a missing row.
  const bool updated = statement && s->executeSQLStatement(std::move(statement), &updateError);
  if (!updatedExistingRow(*s, updated, updateError, "app_metadata", "rowid", kMetadataRowID, error)) return false;
  // The row now holds these counts (its columns are INTEGER): the next read
  // in this transaction takes them as written, unless anything changes the
  // table first.
  if (const auto generation = generationOfTableInTransaction(kDailyCountsTable)) {
    // The generation is asked for after the update, so it covers this write. A number taken before
    // it would no longer match at the next read, and the kept counts would never be used.
    keepDailyCounts(*generation, *dailyCounts);
  }
  return true;
}

// ---- Converters -----------------------------------------------------------------

ns::Value VUZObjectFromValue(const std::shared_ptr<VUZValue>& value) {
  if (!value) return ns::Value();
  if (value->isString()) return ns::Value(value->stringValue().value_or(""));
  if (value->isDouble()) return ns::Value(value->doubleValue());
  // Neither string nor double, so the value is read as a 64-bit integer. A later kind of value
  // would need its own test above this line.
  return ns::Value(value->int64Value());
}

// Decodes in three steps, each with its own code 2 message: the value must be data, the bytes must
// parse as an ANMPBEvent, and the message must make an event. A null column fails the first step,
// so a caller for whom the event is optional has to test for null beforehand.
std::shared_ptr<VUZEvent> VUZEventFromNSData(const ns::Value& data, ns::Error* error) {
  const ns::Data* bytes = data.ifData();
  if (!bytes) {
    VUZSetError(error, 2, "Failed to convert data to an event. Data must be a NSData instance");
    return nullptr;
  }
  const auto proto = ANMPBEvent::initWithBuffer(*bytes);
  if (!proto) {
    VUZSetError(error, 2, "Failed to parse event from data");
    return nullptr;
  }
  auto event = VUZEvent::initWithEventProto(proto);
  if (!event) VUZSetError(error, 2, "Failed to initialize event from proto data");
  return event;
}

// The way back from VUZEventFromNSData, but without an error object: no event, an event that
// yields no message and a message that does not encode all give none, and the caller cannot tell
// which it was.
std::optional<ns::Data> ANMNSDataFromEvent(const std::shared_ptr<VUZEvent>& event) {
  if (!event) return std::nullopt;
  const auto proto = event->protoEvent();
  return proto ? proto->protoBuffer() : std::nullopt;
}
