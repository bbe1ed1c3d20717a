#pragma once
// The experiments database: its own SQLite file (ANMEDatabaseFileName, in the
// measurement folder) with three tables of snapshots, one row per SDK each:
//   pending_snapshot_table    fetched snapshots not yet activated
//   activated_snapshot_table  the running experiments (IDs other than 0)
//   launched_snapshot_table   the launched flags (the experiment of ID 0)
// Columns: sdk_name (the key), snapshotProto (the encoded wire Snapshot),
// timestamp (seconds since 1970) and manually_activated (0 or 1 in the
// pending table, NULL in the other two).
//
// Opening ensures the three tables. Tables unlike their description make the
// file useless: it is moved aside to "<file>.corrupt" (through the store,
// never under a live connection, reported as the store reports a damaged
// file) and a fresh one is made at once. Any other failure (a busy lock, a
// full disk) only fails the opening and keeps the file.
//
// Rows that give no snapshot (bytes that do not decode, no SDK name) are
// removed where they are met, each with a report, so that one such row never
// hides the others or stops activation at every start.
//
// Activation writes the launched experiment (when the snapshot has one) and
// the activated ones; a snapshot without running experiments removes the
// SDK's activated row, so that stopped experiments do not come back.
//
// Errors: operations answer false or none and fill the optional error with
// the store's error, or with code 1 (bad argument) or 2 (bad stored data) of
// the measurement domain. Reports (experiments monitor): 810000 level 1
// "Cannot initialize the database with invalid path", 810001 level 1 "Failed
// to open database (<context>)", 810002 level 1 "Failed to create or validate
// required database tables (<context>)", 810003 level 4 "Failed to delete old
// database file after failed validation. Error (<context>)", 810004 level 1
// "Failed to ensure table. Table, error", 810005 level 4 "Failed to delete
// database data", 810006 level 1 "Cannot re-initialize the database", 810007
// level 1 "Transaction failed. <description>", 810008 level 2 "Removed an
// unreadable snapshot row. Table, rowid", 810009 level 2 "Cannot remove an
// unreadable snapshot row. Table, rowid, error" (it is skipped again later),
// 810010 level 2 "Removed the snapshots stored longest ago beyond the bound.
// Table, rows".
//
// Thread-safety: none of its own. After initWithPath every operation runs on
// the experiments worker queue, multi-step changes inside performTransaction.
// Every public operation checks that (dispatch::SequenceChecker: bound at the
// first, a debug build aborts on any other queue).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/SequenceChecker.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/ANMESnapshot.h"
#include "measurement/storage/VUZSqliteStore.h"

inline constexpr std::string_view ANMEDatabaseFileName = "rarure_experimentation_database.sql";
inline constexpr char ANMEPendingSnapshotTableName[] = "pending_snapshot_table";
inline constexpr char ANMEActivatedSnapshotTableName[] = "activated_snapshot_table";
inline constexpr char ANMELaunchedSnapshotTableName[] = "launched_snapshot_table";
// How long an activated snapshot stays fresh.
inline constexpr double ANMEFlagTimeToLiveInSeconds = 259200;
// The most rows one read of a table returns.
inline constexpr std::int64_t ANMEDatabaseTableLimit = 100000;
// What a table keeps: the rows written last, at most this many, and no row
// behind this many bytes of encoded snapshots written after it. Each SDK has
// one row per table and rewrites it with every snapshot it receives or
// activates; a server that names new SDKs in every reply would otherwise grow
// the file, and what every start reads, without end.
inline constexpr std::int64_t ANMEMaxStoredSnapshotsPerTable = 1000;
inline constexpr std::int64_t ANMEMaxStoredSnapshotBytesPerTable = 1024 * 1024;

using ANMESnapshotList = std::vector<std::shared_ptr<ANMESnapshot>>;

class ANMEDatabase {
  struct Token {};

 public:
  // Opens the file and ensures the tables; null when the path is empty
  // (810000) or the opening failed.
  static std::shared_ptr<ANMEDatabase> initWithPath(const std::string& path);
  explicit ANMEDatabase(Token) {}
  ANMEDatabase(const ANMEDatabase&) = delete;
  ANMEDatabase& operator=(const ANMEDatabase&) = delete;

  // "Init" or "Reset" fill the reports' context.
  bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath);
  bool ensureAllTables(ns::Error* error = nullptr);
  // Closes the store and deletes the file; the object has no store afterwards.
  void closeAndDelete();
  // Deletes the file and opens it afresh at the same path.
  void reset();
  // The block's changes are kept when it answers true and the commit succeeds.
  bool performTransaction(const std::function<bool()>& block);

  std::optional<ANMESnapshotList> fetchAllActivatedSnapshots(ns::Error* error);
  std::optional<ANMESnapshotList> fetchAllPendingSnapshots(ns::Error* error);
  std::optional<ANMESnapshotList> fetchAllLaunchedSnapshots(ns::Error* error);

  // INSERT OR REPLACE of the SDK's row: the row is replaced whole.
  bool upsertSnapshot(const std::shared_ptr<ANMPBSnapshot>& snapshot, const std::string& tableName, double timestamp,
                      std::optional<bool> manuallyActivated, ns::Error* error);
  // Each into the pending table with its time and mark, then the table
  // pruned (pruneSnapshotTable), in one transaction: all are stored or none.
  bool upsertPendingExperimentSnapshots(const ANMESnapshotList& snapshots, ns::Error* error);
  // Removes the rows written longest ago beyond ANMEMaxStoredSnapshotsPerTable
  // rows or ANMEMaxStoredSnapshotBytesPerTable bytes written after them
  // (810010 when some went). pruneAllSnapshotTables does it for the three.
  bool pruneSnapshotTable(const std::string& tableName, ns::Error* error);
  bool pruneAllSnapshotTables(ns::Error* error);
  // Writes the snapshot's launched experiment and its running ones at the
  // time, then removes its SDK's pending rows no later than that time.
  bool activateSnapshot(const std::shared_ptr<ANMESnapshot>& snapshot, double timestamp, ns::Error* error);
  // Activates, each at its own time, every pending row not marked as
  // activated by its SDK, and removes it.
  bool activatePendingSnapshotsAutomatically(ns::Error* error);
  // Removes the activated rows whose time is at most now minus the time to live.
  bool deleteStaleActivatedSnapshots(ns::Error* error);
  // An empty name: code 1 "Received empty SDK Name".
  bool deleteActivatedExperimentsOfSDKName(const std::string& SDKName, ns::Error* error);
  bool deletePendingExperimentsOfSDKName(const std::string& SDKName, ns::Error* error);
  bool deleteLaunchedExperimentSDKName(const std::string& SDKName, ns::Error* error);

  // The rows in rowid order, rowid included.
  std::optional<std::vector<VUZRecord>> allDataTypesFromTableWithName(const std::string& tableName,
                                                                      std::int64_t tableLimit, ns::Error* error);
  bool deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& tableName, ns::Error* error);

  // The open store, or null.
  const std::shared_ptr<VUZSqliteStore>& sqliteStore() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
    return sqliteStore_;
  }

 private:
  enum class TablesOutcome { Ready, Failed, MovedAside };

  VUZSqliteStore* store(ns::Error* error) const;
  // Opens the store and ensures the tables; keeps the store only when Ready.
  TablesOutcome openStoreWithTables(const std::string& context);
  std::optional<ANMESnapshotList> fetchAllSnapshots(const std::string& tableName, ns::Error* error);
  void removeUnreadableRows(const std::string& tableName, const std::vector<std::int64_t>& rowIDs);

  std::string databasePath_;
  std::shared_ptr<VUZSqliteStore> sqliteStore_;
  dispatch::SequenceChecker sequenceChecker_;
};
