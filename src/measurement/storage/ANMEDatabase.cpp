/*
 * Stores experiment snapshots in three tables of one shape and moves them from pending to launched
 * and activated. Fetched snapshots enter through upsertPendingExperimentSnapshots; activation
 * splits each into a launched and an activated row and then removes the pending one. The
 * operations share one store pointer, which is empty until the opening succeeds and again after
 * closeAndDelete; store() turns that state into an error. Activation and the pruning of all tables
 * take several steps without opening a transaction themselves, so a caller that needs them whole
 * runs them inside performTransaction.
 */
#include "measurement/storage/ANMEDatabase.h"

#include "foundation/Date.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEMonitor.h"

namespace {

// The tables are described by objects never destroyed: the experiments worker
// queue may still be opening the database while the process exits.
const VUZColumnInfo& snapshotColumns() {
  // One description serves all three tables, so manually_activated has to accept NULL: launched
  // and activated rows are written without it.
  static const VUZColumnInfo& columns = *new const VUZColumnInfo{
      {"sdk_name", "TEXT NOT NULL PRIMARY KEY"},
      {"snapshotProto", "BLOB NOT NULL"},
      {"timestamp", "REAL NOT NULL"},
      {"manually_activated", "INTEGER"},
  };
  return columns;
}

const std::vector<std::string>& tableNames() {
  // ensureAllTables walks this list, so a table left out of it would not be created at opening.
  static const std::vector<std::string>& names = *new const std::vector<std::string>{
      ANMEPendingSnapshotTableName, ANMEActivatedSnapshotTableName, ANMELaunchedSnapshotTableName};
  return names;
}

}  // namespace

std::shared_ptr<ANMEDatabase> ANMEDatabase::initWithPath(const std::string& path) {
  if (path.empty()) {
    ANMESharedMonitor().logWithLevel(1, 810000, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  auto database = std::make_shared<ANMEDatabase>(Token{});
  // A failed opening drops the object, so a caller of initWithPath gets either a database with an
  // open store or null.
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  return database;
}

VUZSqliteStore* ANMEDatabase::store(ns::Error* error) const {
  // The pointer returned is not owning: it is good only while sqliteStore_ keeps the same store,
  // so callers fetch it anew in each operation.
  if (!sqliteStore_) VUZSetError(error, 2, "Database is not open");
  return sqliteStore_.get();
}

bool ANMEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The path is kept even when the opening fails, so that a later reset or closeAndDelete still
  // knows which file is meant.
  databasePath_ = databasePath;
  // A file moved aside for its tables is replaced in the same start, once.
  TablesOutcome outcome = openStoreWithTables(context);
  // If the second try also ends in MovedAside, the answer is false; there is no third try, so a
  // file that keeps failing cannot loop here.
  if (outcome == TablesOutcome::MovedAside) outcome = openStoreWithTables(context);
  return outcome == TablesOutcome::Ready;
}

ANMEDatabase::TablesOutcome ANMEDatabase::openStoreWithTables(const std::string& context) {
  auto& monitor = ANMESharedMonitor();
  ns::Error openError;
  sqliteStore_ = VUZSqliteStore::initWithDatabasePath(databasePath_, &openError);
  if (!sqliteStore_) {
    monitor.logWithLevel(1, 810001, "Failed to open database (" + context + ")", openError);
    return TablesOutcome::Failed;
  }
  ns::Error tablesError;
  if (ensureAllTables(&tablesError)) return TablesOutcome::Ready;

  monitor.logWithLevel(1, 810002, "Failed to create or validate required database tables (" + context + ")");
  // The member is emptied before the file is dealt with, so no operation can reach a store about
  // to close. The local reference keeps the store alive for closeAfterFailedTables.
  const std::shared_ptr<VUZSqliteStore> failed = std::move(sqliteStore_);
  sqliteStore_.reset();
  // The tables' error goes along because it tells a schema mismatch from a passing failure. Only
  // MovedAside leads the caller to open again; NotMoved is reported and then counts as Failed.
  const auto outcome = failed->closeAfterFailedTables(tablesError);
  if (outcome == VUZSqliteStore::FailedTablesOutcome::NotMoved) {
    monitor.logWithLevel(4, 810003,
                         "Failed to delete old database file after failed validation. Error (" + context + ")");
  }
  return outcome == VUZSqliteStore::FailedTablesOutcome::MovedAside ? TablesOutcome::MovedAside
                                                                    : TablesOutcome::Failed;
}

bool ANMEDatabase::ensureAllTables(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  bool ensured = true;
  // The loop goes on after a failure so that each bad table gets its report. If the first table
  // fails on a busy lock and the third on a mismatch, the error answered is the mismatch.
  for (const std::string& table : tableNames()) {
    ns::Error tableError;
    if (!s->ensureTableWithName(table, snapshotColumns(), {}, &tableError)) {
      ANMESharedMonitor().logWithLevel(1, 810004, "Failed to ensure table. Table, error", table, tableError);
      // The first failure is the one answered; a schema mismatch wins, since it decides the file's fate.
      if (error && (ensured || (tableError.domain == VUZErrorDomain && tableError.code == 2))) *error = tableError;
      ensured = false;
    }
  }
  return ensured;
}

void ANMEDatabase::closeAndDelete() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  std::shared_ptr<VUZSqliteStore> old = std::move(sqliteStore_);
  sqliteStore_.reset();
  // A database that failed to open is deleted through a store of its own,
  // which holds the file's lock while the files go.
  if (!old && !databasePath_.empty()) old = VUZSqliteStore::initWithDatabasePath(databasePath_, nullptr);
  // Nothing is returned, so this report is the only sign of a failed deletion. It also covers an
  // empty path and a file that could not be opened for deleting.
  if (!old || !old->closeAndDeleteDatabase()) {
    ANMESharedMonitor().logWithLevel(4, 810005, "Failed to delete database data");
  }
}

void ANMEDatabase::reset() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The path is copied because initializeDatabaseResourcesWithContext assigns its argument to
  // databasePath_.
  const std::string path = databasePath_;
  closeAndDelete();
  // The opening is tried whatever became of the deletion. If it fails, the object stays without a
  // store and later operations fail through store() until another reset succeeds.
  if (path.empty() || !initializeDatabaseResourcesWithContext("Reset", path)) {
    ANMESharedMonitor().logWithLevel(1, 810006, "Cannot re-initialize the database");
  }
}

bool ANMEDatabase::performTransaction(const std::function<bool()>& block) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  ns::Error error;
  VUZSqliteStore* s = store(&error);
  // Without a store the block is not run, and the report carries the error set by store(). An
  // error met inside the block is not passed on here; a block that needs it has to keep it itself.
  if (!s || !s->performTransactionWithError(&error, block)) {
    ANMESharedMonitor().logWithLevel(1, 810007, "Transaction failed. " + error.localizedDescription());
    return false;
  }
  return true;
}

// ---- Reading ----------------------------------------------------------------

std::optional<std::vector<VUZRecord>> ANMEDatabase::allDataTypesFromTableWithName(const std::string& tableName,
                                                                                  std::int64_t tableLimit,
                                                                                  ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return std::nullopt;
  // A table name cannot be bound as a parameter, so it is joined into the SQL text: pass only the
  // table name constants. The rowid is asked for by name because * leaves it out, and
  // removeUnreadableRows needs it.
  return s->recordsForQuery("SELECT rowid, * FROM " + tableName + " ORDER BY rowid LIMIT " + std::to_string(tableLimit),
                            {}, error);
}

void ANMEDatabase::removeUnreadableRows(const std::string& tableName, const std::vector<std::int64_t>& rowIDs) {
  for (std::int64_t rowID : rowIDs) {
    ANMESharedMonitor().logWithLevel(2, 810008, "Removed an unreadable snapshot row. Table, rowid", tableName, rowID);
    ns::Error error;
    // Removal is best effort: a failure is reported but does not spoil the read, whose good rows
    // are still returned.
    if (sqliteStore_ && !sqliteStore_->deleteRecordFromTableWithName(tableName, "rowid", ns::Value(rowID), &error)) {
      // Left where it is; it is skipped again at the next read.
      ANMESharedMonitor().logWithLevel(2, 810009, "Cannot remove an unreadable snapshot row. Table, rowid, error",
                                       tableName, rowID, error);
    }
  }
}

std::optional<ANMESnapshotList> ANMEDatabase::fetchAllSnapshots(const std::string& tableName, ns::Error* error) {
  const auto rows = allDataTypesFromTableWithName(tableName, ANMEDatabaseTableLimit, error);
  // None means the read failed; an empty table gives an empty list instead.
  if (!rows) return std::nullopt;
  ANMESnapshotRecords records = ANMESnapshotsFromRecords(*rows);
  removeUnreadableRows(tableName, records.unreadableRowIDs);
  // The list is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(records.snapshots);
}

std::optional<ANMESnapshotList> ANMEDatabase::fetchAllActivatedSnapshots(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return fetchAllSnapshots(ANMEActivatedSnapshotTableName, error);
}

std::optional<ANMESnapshotList> ANMEDatabase::fetchAllPendingSnapshots(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return fetchAllSnapshots(ANMEPendingSnapshotTableName, error);
}

std::optional<ANMESnapshotList> ANMEDatabase::fetchAllLaunchedSnapshots(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return fetchAllSnapshots(ANMELaunchedSnapshotTableName, error);
}

// ---- Writing ----------------------------------------------------------------

bool ANMEDatabase::upsertSnapshot(const std::shared_ptr<ANMPBSnapshot>& snapshot, const std::string& tableName,
                                  double timestamp, std::optional<bool> manuallyActivated, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!snapshot) {
    VUZSetError(error, 1, "Received nil snapshot");
    return false;
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // The snapshot is encoded before the record is built, so one that cannot be encoded leaves the
  // SDK's old row as it was.
  const auto bytes = snapshot->protoBuffer();
  if (!bytes) {
    VUZSetError(error, 1, "Cannot encode the snapshot");
    return false;
  }
  VUZRecord record;
  const auto name = NANOGetString(snapshot, ANMPBSnapshotField::sdk_name);
  // A snapshot without a name puts a null here, which the NOT NULL column does not accept.
  record["sdk_name"] = name ? ns::Value(*name) : ns::Value();
  record["timestamp"] = ns::Value(timestamp);
  record["snapshotProto"] = ns::Value(*bytes);
  // True is stored as 1 and false as 0. With no mark the column is left out, and as the row is
  // replaced whole, a mark from the old row does not survive.
  if (manuallyActivated) record["manually_activated"] = ns::Value(static_cast<std::int64_t>(*manuallyActivated));
  return s->upsertRecord(record, tableName, error);
}

bool ANMEDatabase::upsertPendingExperimentSnapshots(const ANMESnapshotList& snapshots, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The whole list is checked before the transaction starts, because the loop inside it
  // dereferences each entry.
  for (const auto& snapshot : snapshots) {
    if (!snapshot) {
      VUZSetError(error, 1, "Received nil pending snapshot");
      return false;
    }
  }
  // An empty list succeeds without touching the store, so it neither needs an open database nor
  // prunes the table.
  if (snapshots.empty()) return true;
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // One transaction for the whole list: one write to the disk, not one per
  // snapshot, and a list that is stored whole or not at all.
  ns::Error stepError;
  const bool stored = s->performTransactionWithError(error, [&] {
    // When a list names the same SDK twice, the later snapshot replaces the earlier, since
    // sdk_name is the key.
    for (const auto& snapshot : snapshots) {
      if (!upsertSnapshot(snapshot->proto(), ANMEPendingSnapshotTableName, snapshot->timestamp(),
                          snapshot->manuallyActivated(), &stepError)) {
        return false;
      }
    }
    // Pruning belongs to the same transaction, so a commit leaves the table within its bound, and
    // a failed pruning takes the new rows back too.
    return pruneSnapshotTable(ANMEPendingSnapshotTableName, &stepError);
  });
  // The step's own error says more than the transaction's, so it wins whenever a step has set one.
  if (!stored && error && !stepError.domain.empty()) *error = stepError;
  return stored;
}

bool ANMEDatabase::pruneSnapshotTable(const std::string& tableName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // A replaced row gets a new rowid, so rowid order is the order of the last
  // writes. A row goes when more rows, or more bytes, than the bound were
  // written after it: the newest row always stays.
  const std::string condition =
      "rowid IN (SELECT rowid FROM (SELECT rowid, ROW_NUMBER() OVER newest AS position, "
      "SUM(length(snapshotProto)) OVER newest - length(snapshotProto) AS newerBytes FROM " +
      tableName + " WINDOW newest AS (ORDER BY rowid DESC)) WHERE position > ? OR newerBytes >= ?)";
  // Rows are numbered and summed from the newest back. With 1001 small rows the oldest has
  // position 1001, above 1000, and goes. With rows of 600, 500 and 10 KB, newest first, newerBytes
  // is 0, 614400 and 1126400: the third reaches the bound of 1048576 and goes, while the second
  // stays although the total with it is over.
  const auto removed = s->deleteRecordsFromTableWithName(
      tableName, condition,
      ns::Array{ns::Value(ANMEMaxStoredSnapshotsPerTable), ns::Value(ANMEMaxStoredSnapshotBytesPerTable)}, error);
  if (!removed) return false;
  if (*removed > 0) {
    ANMESharedMonitor().logWithLevel(2, 810010,
                                     "Removed the snapshots stored longest ago beyond the bound. Table, rows",
                                     tableName, *removed);
  }
  return true;
}

bool ANMEDatabase::pruneAllSnapshotTables(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The first failure stops the chain; tables pruned before it stay pruned unless the caller's
  // transaction is rolled back.
  return pruneSnapshotTable(ANMEPendingSnapshotTableName, error) &&
         pruneSnapshotTable(ANMEActivatedSnapshotTableName, error) &&
         pruneSnapshotTable(ANMELaunchedSnapshotTableName, error);
}

bool ANMEDatabase::activateSnapshot(const std::shared_ptr<ANMESnapshot>& snapshot, double timestamp, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!snapshot) {
    VUZSetError(error, 1, "Received nil pending snapshot");
    return false;
  }
  const std::string& name = snapshot->SDKName();
  std::shared_ptr<ANMEExperiment> launched;
  std::vector<std::shared_ptr<ANMEExperiment>> activated;
  // Experiments are split by ID: with ANMELaunchedExperimentID at 0, the IDs 0, 7 and 9 give a
  // launched row holding 0 and an activated row holding 7 and 9. If several carry the launched ID,
  // the last one is kept.
  for (const auto& experiment : snapshot->experiments()) {
    if (experiment->experimentID() == ANMELaunchedExperimentID) {
      launched = experiment;
    } else {
      activated.push_back(experiment);
    }
  }
  // A snapshot without a launched experiment leaves the SDK's launched row as it is, unlike the
  // activated row below, which is then removed.
  if (launched) {
    const auto launchedSnapshot = ANMESnapshot::initWithSDKName(name, {launched});
    if (!launchedSnapshot ||
        !upsertSnapshot(launchedSnapshot->proto(), ANMELaunchedSnapshotTableName, timestamp, std::nullopt, error)) {
      return false;
    }
  }
  if (activated.empty()) {
    // Memory now holds no running experiment for the SDK: neither may the file.
    if (!deleteExperimentsOfSDKName(name, ANMEActivatedSnapshotTableName, error)) return false;
  } else {
    // The remaining experiments go into one new snapshot, because the table has a single row per
    // SDK and the upsert replaces it.
    const auto activatedSnapshot = ANMESnapshot::initWithSDKName(name, activated);
    if (!activatedSnapshot ||
        !upsertSnapshot(activatedSnapshot->proto(), ANMEActivatedSnapshotTableName, timestamp, std::nullopt, error)) {
      return false;
    }
  }
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // The time limit spares a snapshot fetched meanwhile: activating at time 100 removes a pending
  // row of 100 but leaves one of 150. Success asks only that the deletion ran, so finding no
  // pending row is fine.
  return s
      ->deleteRecordsFromTableWithName(ANMEPendingSnapshotTableName, "sdk_name = ? AND timestamp <= ?",
                                       ns::Array{ns::Value(name), ns::Value(timestamp)}, error)
      .has_value();
}

bool ANMEDatabase::activatePendingSnapshotsAutomatically(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // NOT binds looser than = in SQLite, so the condition reads NOT (manually_activated = 1). A mark
  // of 0 is selected and 1 is passed over; so is NULL, since the comparison then gives NULL. The
  // rows are all read before the loop starts, so the deletions in it do not disturb the query.
  const auto rows = s->recordsForQuery(
      "SELECT rowid,* FROM " + std::string(ANMEPendingSnapshotTableName) + " WHERE NOT manually_activated = ? ORDER BY rowid",
      ns::Array{ns::Value(true)}, error);
  if (!rows) return false;
  std::vector<std::int64_t> unreadable;
  for (const VUZRecord& row : *rows) {
    const auto rowID = row.find("rowid");
    // The rowid is needed twice: to delete the row after activation, or to name it among the
    // unreadable ones. -1 stands in when the record has no integer rowid.
    const std::int64_t id = rowID != row.end() && rowID->second.isInteger() ? rowID->second.asInteger() : -1;
    const auto snapshot = ANMESnapshotFromRecord(row);
    if (!snapshot) {
      unreadable.push_back(id);
      continue;
    }
    // A failure here ends the run with the earlier rows already activated, so the caller's
    // transaction has to undo them if all or nothing is wanted.
    if (!activateSnapshot(snapshot, snapshot->timestamp(), error)) return false;
    // The row itself goes, also when its time is later than the one stored in it says.
    if (!s->deleteRecordFromTableWithName(ANMEPendingSnapshotTableName, "rowid", ns::Value(id), error)) return false;
  }
  // Unreadable rows go only after the readable ones are activated. A run that fails earlier leaves
  // them for the next one, and a failed removal does not change the answer.
  removeUnreadableRows(ANMEPendingSnapshotTableName, unreadable);
  return true;
}

bool ANMEDatabase::deleteStaleActivatedSnapshots(ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // The limit itself counts as stale: with the clock at 1000000 it is 1000000 - 259200 = 740800,
  // so a row of 740800 is removed and one of 740801 stays.
  const double limit = ns::Clock::now() - ANMEFlagTimeToLiveInSeconds;
  return s
      ->deleteRecordsFromTableWithName(ANMEActivatedSnapshotTableName, "timestamp <= ?", ns::Array{ns::Value(limit)},
                                       error)
      .has_value();
}

bool ANMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // An empty name is answered as a bad argument before the store is asked for, so this error comes
  // back even when the database is closed.
  if (SDKName.empty()) {
    VUZSetError(error, 1, "Received empty SDK Name");
    return false;
  }
  return deleteExperimentsOfSDKName(SDKName, ANMEActivatedSnapshotTableName, error);
}

bool ANMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return deleteExperimentsOfSDKName(SDKName, ANMEPendingSnapshotTableName, error);
}

bool ANMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return deleteExperimentsOfSDKName(SDKName, ANMELaunchedSnapshotTableName, error);
}

bool ANMEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& tableName,
                                              ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  VUZSqliteStore* s = store(error);
  if (!s) return false;
  // The name is the table's key, so at most one row goes.
  return s->deleteRecordFromTableWithName(tableName, "sdk_name", ns::Value(SDKName), error);
}
