/*
 * Exercises the measurement database end to end with gtest: opening and repairing the file,
 * generic row operations, the metadata row and daily counters, reads kept inside a transaction,
 * and the converters between stored and in-memory forms. Database tests start with db_ already
 * open on path(). Those that reopen the file reset db_ first, change the file through a plain
 * SQLite connection or byte edits, and then call open() again. Failures show up in two places, the
 * ns::Error a call fills in and the codes a MonitorReports gathers, so a MonitorReports is
 * declared before the step that should report. Table-driven tests run their cases in one loop
 * against shared state, which the loop has to put back between cases.
 */
#include "measurement/storage/VUZDatabase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/FileManager.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEDatabase.h"
#include "measurement/storage/DatabaseTestSupport.h"
#include "measurement/storage/VUZAppMetadata.h"
#include "sqlite/DatabaseFiles.h"
#include "sqlite/SqliteTestSupport.h"

namespace {

using core_test::MonitorReports;
using database_test::DatabaseTest;
using database_test::describe;

// ---- Schema and opening -----------------------------------------------------------

TEST_F(DatabaseTest, AFreshStartMakesFourteenTablesAndOneZeroMetadataRowAndASecondStartWritesNothing) {
  // The comparison is exact, column order included, so adding, dropping or moving a column in the
  // schema has to be matched here.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app_metadata",
       {"last_bundle_index", "last_bundle_end_timestamp", "last_bundle_start_timestamp", "day",
        "daily_conversions_count", "daily_events_count", "daily_public_events_count", "daily_error_events_count",
        "remote_config_data", "remote_config_timestamp", "daily_real_time_conversion_events_count",
        "last_delivery_index", "daily_real_time_dcu_events_count", "last_diagnostics_signal_upload_timestamp"}},
      {"raw_events_metadata", {"metadata_fingerprint", "metadata"}},
      {"raw_events", {"name", "timestamp", "metadata_fingerprint", "data", "is_realtime"}},
      {"events",
       {"name", "lifetime_count", "current_bundle_count", "last_fire_timestamp", "last_bundled_timestamp",
        "last_sampled_complex_event_id", "last_sampling_rate", "last_exempt_from_sampling", "last_bundled_day",
        "current_session_count"}},
      {"user_attributes", {"name", "set_timestamp", "value", "origin"}},
      {"queue", {"data", "bundle_end_timestamp", "is_realtime", "retry_count", "events_count"}},
      {"event_filters", {"audience_id", "filter_id", "event_name", "data", "session_scoped"}},
      {"property_filters", {"audience_id", "filter_id", "property_name", "data", "session_scoped"}},
      {"audience_filter_values", {"audience_id", "current_results", "previous_results"}},
      {"purchase_transactions", {"fingerprint"}},
      {"subscriptions", {"subscription_id"}},
      {"conditional_properties",
       {"name", "origin", "value", "creation_timestamp", "active", "trigger_timeout", "triggered_timestamp",
        "time_to_live", "trigger_event_name", "timed_out_event", "triggered_event", "expired_event"}},
      {"odm_values", {"name", "set_timestamp", "value"}},
      {"diagnostics_signals", {"signal_name", "metadata", "count", "last_increment_timestamp"}},
  };
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& row : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string table = row.at("name").asString();
    // If the columns cannot be read, the table gets an empty list, so the map comparison fails and
    // names the table instead of the test dereferencing an empty optional.
    found[table] = db_->sqliteStore()->columnsForTableWithName(table, nullptr).value_or(std::vector<std::string>{});
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(db_->sqliteStore()->columnInfoForTableWithName("raw_events", nullptr)->at("timestamp"), "REAL");

  const auto metadata = rows("SELECT rowid AS rowid, * FROM app_metadata");
  ASSERT_EQ(metadata.size(), 1u);
  // The rowid matters because the daily-counter update finds its row by it:
  // AnUpdateTellsAMissingRowFromARefusedOne moves the row to rowid 2 and the update then reports
  // that the item doesn't exist.
  EXPECT_EQ(metadata[0].at("rowid"), ns::Value(1));
  EXPECT_EQ(metadata[0].at("last_bundle_index"), ns::Value(0));
  EXPECT_EQ(metadata[0].at("last_delivery_index"), ns::Value(0));
  EXPECT_EQ(metadata[0].at("last_bundle_end_timestamp"), ns::Value(0.0));
  // A fresh row stores no day at all. dailyCounts() fills the gap with the current day, which
  // DailyCountsReadTodayOnAFreshRowAndTheStoredDayAfterwards relies on.
  EXPECT_EQ(metadata[0].at("day"), ns::Value());

  // Both snapshots are taken with the database closed, so they compare settled files and not one
  // that an open connection may still change.
  db_.reset();
  const std::string before = sqlitetest::fileBytes(path());
  auto again = open();
  ASSERT_TRUE(again);
  again.reset();
  EXPECT_EQ(sqlitetest::fileBytes(path()), before) << "a second start must not write to the file";
}

TEST_F(DatabaseTest, AnOldFileGetsARealTimestampColumnAndItsMissingColumnsWhichReadAsDefaults) {
  // The fixture's own file has the current schema, so it is closed and deleted to let an old
  // layout be built by hand at the same path.
  db_.reset();
  ASSERT_TRUE(sqlite::removeDatabaseFiles(path(), nullptr));
  {
    sqlite::Connection c;
    sqlitetest::openOrFail(c, path());
    // This layout differs in two ways: raw_events declares timestamp as INTEGER, and all three
    // tables lack later columns, such as is_realtime, day and last_sampling_rate. The metadata row
    // is given rowid 1 explicitly, and the values 41, 9 and 1699999999.5 are recognisable
    // afterwards as data carried over and not defaults.
    sqlitetest::execOrFail(c,
                           "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
                           "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
                           "INSERT INTO raw_events VALUES ('_e', 1700000000, 7, x'01'), ('_s', 1700000001, 7, x'02');"
                           "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, "
                           "last_bundle_end_timestamp REAL NOT NULL);"
                           "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) "
                           "VALUES (1, 41, 1699999999.5);"
                           "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
                           "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
                           "INSERT INTO events VALUES ('_e', 9, 2, 1699999000.0);");
  }
  db_ = open();
  ASSERT_TRUE(db_);
  EXPECT_EQ(db_->sqliteStore()->columnInfoForTableWithName("raw_events", nullptr)->at("timestamp"), "REAL");
  // typeof looks at the value itself, so the test shows that the existing rows now read as reals,
  // and not just that the column was declared anew. Ordering by rowid also checks that the rows
  // kept their order.
  const auto raw = rows("SELECT name, timestamp, typeof(timestamp) AS type FROM raw_events ORDER BY rowid");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[1].at("name"), ns::Value("_s"));
  EXPECT_EQ(raw[1].at("timestamp"), ns::Value(1700000001.0));
  EXPECT_EQ(raw[1].at("type"), ns::Value("real"));

  const auto metadata = db_->queryAppMetadata(nullptr);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastBundleIndex(), 41);
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), 0.0);
  EXPECT_EQ(metadata->lastBundleEndTimestamp(), 1699999999.5);
  const auto counts = db_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  // The old table had no day column, so there is no stored day to answer with and the counters
  // come back for today, at zero.
  EXPECT_EQ(counts->day(), db_->currentDay());
  EXPECT_EQ(counts->allEventsCount(), 0);

  const auto aggregates = db_->eventAggregatesWithName("_e", nullptr);
  ASSERT_TRUE(aggregates);
  EXPECT_EQ(aggregates->lifetimeCount(), 9);
  // Defaults are not uniformly zero: an event from before the column existed reads a sampling rate
  // of 1, while its session count reads 0 and its complex event ID reads null.
  EXPECT_EQ(aggregates->lastSamplingRate(), 1);
  EXPECT_EQ(aggregates->currentSessionCount(), 0);
  EXPECT_TRUE(aggregates->lastSampledComplexEventID().isNull());
}

// A wrong table layout is treated like damage: the whole file is moved aside, other tables
// included, and a new one is made within the same open() call.
TEST_F(DatabaseTest, TablesUnlikeTheirDescriptionMoveTheFileAsideAndAFreshOneOpensAtOnce) {
  // This row marks the old file. It must be gone from the new database and present in the copy,
  // which tells a move from a deletion or a repair in place.
  exec("INSERT INTO subscriptions VALUES ('kept only in the copy')");
  exec("DROP TABLE queue");
  // The replacement queue has a shard column the schema does not know and lacks is_realtime,
  // retry_count and events_count.
  exec("CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, shard INTEGER NOT NULL)");
  db_.reset();

  MonitorReports reports;
  ns::Error error;
  db_ = open(&error);
  ASSERT_TRUE(db_) << describe(error);
  // Code 12002 also appears in the next test, where the file stays in place, so it does not by
  // itself mean a move. Code 34024 is the one that goes with moving a file aside, and the tests
  // with a held file check that it is absent.
  EXPECT_EQ(reports.withCode(12002).size(), 1u);
  EXPECT_EQ(reports.withCode(34024).size(), 1u);
  EXPECT_TRUE(reports.withCode(12003).empty());
  EXPECT_EQ(count("subscriptions"), 0);
  // Five is the number of columns listed for queue in the schema test, against three in the table
  // made above.
  EXPECT_EQ(db_->sqliteStore()->columnsForTableWithName("queue", nullptr)->size(), 5u) << "made as described";

  sqlite::Connection copy;
  sqlitetest::openOrFail(copy, path() + ".corrupt");
  EXPECT_EQ(sqlitetest::integers(copy, "SELECT count(*) FROM subscriptions"), std::vector<std::int64_t>{1});
}

TEST_F(DatabaseTest, TablesThatCannotBeMadeForAPassingReasonKeepTheFileAndItsData) {
  // The call answers an optional bool. value_or(false) makes a failed call and a refused duplicate
  // both stop the test here.
  ASSERT_TRUE(db_->insertIfNotDuplicateSubscriptionID("kept", nullptr).value_or(false));
  // The dropped table forces the next start to write. With all tables in place a start writes
  // nothing, and the lock taken below would not get in its way.
  exec("DROP TABLE odm_values");
  db_.reset();
  {
    // Another process writes: the missing table cannot be made while it holds the lock.
    sqlitetest::LockHolder holder(path(), "BEGIN IMMEDIATE");
    ASSERT_TRUE(holder.held());
    MonitorReports reports;
    ns::Error error;
    // The failed start must be reported through the error and must leave the file where it was,
    // since a lock held by someone else says nothing about the file's condition.
    EXPECT_FALSE(open(&error));
    EXPECT_EQ(error.code, 3) << describe(error);
    EXPECT_EQ(reports.withCode(12002).size(), 1u);
    EXPECT_TRUE(ns::FileManager::fileExistsAtPath(path()));
  }
  // The holder went out of scope with the block above, so this start can take the write lock and
  // make odm_values again.
  db_ = open();
  ASSERT_TRUE(db_);
  EXPECT_EQ(count("subscriptions"), 1) << "the data outlived the failed start";
  EXPECT_EQ(count("odm_values"), 0);
}

// Every kind of damage moves the file aside as "<file>.corrupt" (with a
// report) and a fresh database takes its place in the same start. A file that
// is only held by another process (the store's lock, or SQLite's own) is
// never moved: the start fails and the rows are there for the next one.
TEST_F(DatabaseTest, ADamagedFileIsMovedAsideAndReplacedAtOnceWhileAHeldOneStays) {
  ASSERT_TRUE(db_->insertIfNotDuplicateSubscriptionID("old", nullptr).value_or(false));
  db_.reset();
  // These bytes are the sound file that each round starts from. They are read after db_ is closed
  // and already contain the "old" row.
  const std::string sound = sqlitetest::fileBytes(path());
  // Clears the copy from the previous round as well as the database, so that a ".corrupt" file
  // found afterwards can come only from the current round. Call it with db_ closed, because it
  // replaces the file underneath.
  const auto restore = [&] {
    ASSERT_TRUE(sqlite::removeDatabaseFiles(path() + ".corrupt", nullptr));
    ASSERT_TRUE(sqlite::removeDatabaseFiles(path(), nullptr));
    sqlitetest::writeFileBytes(path(), sound);
  };

  for (const auto& damage : sqlitetest::fileDamages()) {
    SCOPED_TRACE(damage.name);
    restore();
    sqlitetest::editFile(path(), damage.apply);
    // Taken before open(), because afterwards path() holds the fresh database and the damaged
    // bytes are expected under ".corrupt".
    const std::string damaged = sqlitetest::fileBytes(path());
    MonitorReports reports;
    ns::Error error;
    db_ = open(&error);
    ASSERT_TRUE(db_) << describe(error);
    EXPECT_EQ(reports.withCode(34024).size(), 1u);
    // Comparing inside EXPECT_TRUE keeps gtest from printing two whole binary files when they
    // differ.
    EXPECT_TRUE(sqlitetest::fileBytes(path() + ".corrupt") == damaged) << "the copy is the damaged file";
    EXPECT_EQ(count("subscriptions"), 0);
    // Comparing the optional with true rejects both an empty answer and a false one.
    EXPECT_EQ(db_->insertIfNotDuplicateSubscriptionID("new", nullptr), true) << "writable at once";
    // The next round deletes and rewrites the file, so the connection must be gone first.
    db_.reset();
  }

  // Each hold returns its lock as a shared_ptr<void>, so that a bare file descriptor and a
  // LockHolder can be released in the same way, by letting the pointer go.
  struct Held {
    const char* name;
    std::function<std::shared_ptr<void>()> hold;
  };
  const Held held[] = {
      {"locked: another process's store holds the lock file",
       [&] {
         // flock locks belong to the open file description. A second open() of the same lock file
         // therefore conflicts with the store even inside one process, which lets this stand in
         // for another process.
         const int fd = ::open((path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         // A shared_ptr runs its deleter even when the pointer it owns is null, so dropping it
         // closes the descriptor, and that releases the flock.
         return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
       }},
      {"busy: another connection holds an exclusive lock",
       [&] {
         // BEGIN EXCLUSIVE shuts out readers as well as writers in rollback-journal mode, so even
         // a start with nothing to write is stopped.
         auto holder = std::make_shared<sqlitetest::LockHolder>(path(), "BEGIN EXCLUSIVE");
         EXPECT_TRUE(holder->held());
         return std::shared_ptr<void>(holder);
       }},
  };
  for (const Held& h : held) {
    SCOPED_TRACE(h.name);
    restore();
    {
      // The holder must outlive the failed open() and be gone before the second one, which is what
      // the inner block is for.
      const auto holder = h.hold();
      MonitorReports reports;
      EXPECT_FALSE(open());
      EXPECT_TRUE(reports.withCode(34024).empty());
    }
    EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path() + ".corrupt"));
    EXPECT_TRUE(sqlitetest::fileBytes(path()) == sound) << "the file is untouched";
    db_ = open();
    ASSERT_TRUE(db_);
    EXPECT_EQ(count("subscriptions"), 1) << "the rows stay";
    db_.reset();
  }
}

// Both measurement databases keep every file the user's alone and their
// folders closed to others, whatever the umask: when they are made, when an
// older version left them wider, and for the journal, the write-ahead log,
// the lock and the copy of a damaged file.
TEST_F(DatabaseTest, EveryFileAndFolderOfBothDatabasesIsTheUsersAloneWhateverTheUmask) {
  // Removing the upper folder makes the code create both folders and all files again under the
  // umask set below. The fixture made the first ones under a different umask.
  db_.reset();
  const std::string measurementFolder = ns::FileManager::deletingLastPathComponent(path());
  const std::string rarureFolder = ns::FileManager::deletingLastPathComponent(measurementFolder);
  ASSERT_TRUE(ns::FileManager::removeItemAtPath(rarureFolder, nullptr));
  // With a umask of 0 nothing is masked off, so 0600 and 0700 below can come only from modes the
  // code asks for or sets itself.
  const sqlitetest::ScopedUmask openToAll(0);
  const std::string experimentsPath = VUZFilePathForDatabaseName(ANMEDatabaseFileName);
  // Each database's own way to write inside a transaction, with a check run while it is open.
  struct Database {
    std::string path;
    // duringWrite runs while the transaction is open because SQLite's rollback journal normally
    // exists only until the transaction ends.
    std::function<bool(const std::function<void()>& duringWrite)> openAndWrite;
  };
  const Database databases[] = {
      {path(),
       [&](const std::function<void()>& duringWrite) {
         db_ = open();
         if (!db_) return false;
         const bool written = db_->performTransaction([&] {
           // has_value() accepts a duplicate as well as a new row: in the write-ahead-log round
           // the "s" committed by the first round is still there.
           const bool inserted = db_->insertIfNotDuplicateSubscriptionID("s", nullptr).has_value();
           duringWrite();
           return inserted;
         });
         // Closing here leaves the file free for the mode changes and byte edits that follow
         // between calls.
         db_.reset();
         return written;
       }},
      {experimentsPath,
       [&](const std::function<void()>& duringWrite) {
         const auto experiments = ANMEDatabase::initWithPath(experimentsPath);
         return experiments && experiments->performTransaction([&] {
           // The row is written before duringWrite runs, so that the journal already exists when
           // its mode is checked.
           const bool written = experiments->sqliteStore()->upsertRecord(
               {{"sdk_name", "s"}, {"snapshotProto", ns::Data{1}}, {"timestamp", 1.0}}, ANMEPendingSnapshotTableName,
               nullptr);
           duringWrite();
           return written;
         });
       }},
  };
  // Checks the given file and both folders each time, so a step that widens a folder is caught
  // even when the file itself is right.
  const auto expectPrivate = [&](const std::string& file) {
    EXPECT_EQ(sqlitetest::modeOf(file), 0600) << file;
    EXPECT_EQ(sqlitetest::modeOf(rarureFolder), 0700);
    EXPECT_EQ(sqlitetest::modeOf(measurementFolder), 0700);
  };
  for (const Database& d : databases) {
    SCOPED_TRACE(d.path);
    // Made afresh.
    ASSERT_TRUE(d.openAndWrite([&] { expectPrivate(d.path + "-journal"); }));
    expectPrivate(d.path);
    expectPrivate(d.path + ".lock");

    // Left wider by an older version, in write-ahead-log mode.
    {
      // Write-ahead-log mode is recorded in the database file and outlasts this connection, so the
      // next start finds the file already in that mode.
      sqlite::Connection c;
      sqlitetest::openOrFail(c, d.path);
      ns::Error e;
      ASSERT_TRUE(c.enableWriteAheadLog(&e)) << describe(e);
    }
    // Files and folders alike are opened up to 0777, so the next start has to narrow existing
    // items and cannot pass by creating new ones with the right mode.
    for (const std::string& item : {d.path, d.path + ".lock", measurementFolder, rarureFolder}) {
      ASSERT_EQ(chmod(item.c_str(), 0777), 0);
    }
    // The "-wal" and "-shm" files are there while the connection is open and usually vanish when
    // the last one closes, so they too are checked from inside the transaction.
    ASSERT_TRUE(d.openAndWrite([&] {
      expectPrivate(d.path + "-wal");
      expectPrivate(d.path + "-shm");
    }));
    expectPrivate(d.path);
    expectPrivate(d.path + ".lock");

    // Damaged: the copy keeps the rows, for the user alone.
    sqlitetest::editFile(d.path, [](std::string& bytes) { bytes[0] = 'X'; });
    // The overwritten first byte spoils the header by which SQLite recognises its files. The mode
    // is widened too, so that the copy would end up at 0666 if the move merely kept it.
    ASSERT_EQ(chmod(d.path.c_str(), 0666), 0);
    ASSERT_TRUE(d.openAndWrite([] {}));
    expectPrivate(d.path + ".corrupt");
    expectPrivate(d.path);
    // The database is sound this time and nothing is moved. The start must still narrow a copy
    // left over from an earlier one.
    ASSERT_EQ(chmod((d.path + ".corrupt").c_str(), 0644), 0);
    ASSERT_TRUE(d.openAndWrite([] {}));
    expectPrivate(d.path + ".corrupt");
  }
}

// After a reset the same open connection goes on being used, without a reopen.
TEST_F(DatabaseTest, ResetEmptiesEveryTableAndLeavesAFreshMetadataRow) {
  ASSERT_TRUE(db_->insertIfNotDuplicatePurchaseFingerprint("p1", nullptr).value_or(false));
  auto metadata = db_->queryAppMetadata(nullptr);
  metadata->increaseLastBundleIndex(12);
  ASSERT_TRUE(db_->updateAppMetadata(metadata, nullptr));

  ns::Error error;
  ASSERT_TRUE(db_->reset(&error)) << describe(error);
  EXPECT_EQ(count("purchase_transactions"), 0);
  EXPECT_EQ(db_->queryAppMetadata(nullptr)->lastBundleIndex(), 0);
  // "p1" was recorded before the reset, so accepting it as new shows that the duplicate check has
  // forgotten it too.
  EXPECT_TRUE(db_->insertIfNotDuplicatePurchaseFingerprint("p1", nullptr).value_or(false)) << "usable afterwards";
}

// Checks both directions of nesting: a failing outer block discards what an inner block had
// finished, while a failing inner block leaves the outer block's work alone.
TEST_F(DatabaseTest, TransactionsKeepAllOrNothingAndReportAFailure) {
  MonitorReports reports;
  EXPECT_FALSE(db_->performTransaction([&] {
    db_->insertIfNotDuplicateSubscriptionID("a", nullptr);
    // A nested transaction's work goes with the outer one.
    EXPECT_TRUE(db_->performTransaction([&] { return db_->insertIfNotDuplicateSubscriptionID("b", nullptr) == true; }));
    return false;
  }));
  EXPECT_EQ(count("subscriptions"), 0);
  // One report for two blocks: the inner one succeeded and stays silent, although its row is lost
  // with the outer block.
  ASSERT_EQ(reports.withCode(12056).size(), 1u);
  EXPECT_EQ(reports.withCode(12056)[0].message, "Transaction failed. Transaction failed");

  // "a" can go in again because the first attempt was rolled back. The inner block then loses "b"
  // alone, which leaves a count of 1.
  EXPECT_TRUE(db_->performTransaction([&] {
    db_->insertIfNotDuplicateSubscriptionID("a", nullptr);
    EXPECT_FALSE(db_->performTransaction([&] {
      db_->insertIfNotDuplicateSubscriptionID("b", nullptr);
      return false;
    }));
    return true;
  }));
  EXPECT_EQ(count("subscriptions"), 1) << "only the inner block was undone";
}

// ---- Generic operations -----------------------------------------------------------

TEST_F(DatabaseTest, UpsertsAreRefusedForANewKeyAtTheCapAndReplaceAnExistingOne) {
  // rowsBefore rows named n0, n1 and so on are in the table first. existingKey picks n0 for the
  // upsert, otherwise the key is "new".
  struct Case {
    const char* name;
    int rowsBefore;
    std::int64_t limit;
    bool existingKey;
    bool allowed;
  };
  // The cap limits new keys and not the table as it stands: with 10 rows and a limit of 10, "new"
  // is refused but n0 is rewritten, and a table already at 12 still accepts n0. Of the negative
  // limits, -1 means no cap, while -2 refuses like 0, so a caller must pass exactly -1.
  const Case cases[] = {
      {"below the cap", 9, 10, false, true},
      {"new key at the cap", 10, 10, false, false},
      {"existing key at the cap", 10, 10, true, true},
      {"existing key over the cap", 12, 10, true, true},
      {"no cap", 50, -1, false, true},
      {"limit 0", 0, 0, false, false},
      {"other negative limit", 0, -2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM odm_values");
    for (int i = 0; i < c.rowsBefore; ++i) {
      exec("INSERT INTO odm_values VALUES ('n" + std::to_string(i) + "', 1.0, 'v')");
    }
    const std::string key = c.existingKey ? "n0" : "new";
    ns::Error error;
    const bool written = db_->upsertDataType({{"name", key}, {"set_timestamp", 2.0}, {"value", "w"}}, "odm_values",
                                             "name", ns::Value(key), c.limit, &error);
    EXPECT_EQ(written, c.allowed) << describe(error);
    // The count rises by one just for an allowed new key: 9 becomes 10 below the cap, and 50
    // becomes 51 without one. The case with 12 rows stays at 12, so the excess is not trimmed
    // either.
    EXPECT_EQ(count("odm_values"), c.rowsBefore + (c.allowed && !c.existingKey ? 1 : 0)) << "nothing evicted";
    if (!c.allowed) {
      EXPECT_EQ(error.code, 2);
      EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
    } else {
      EXPECT_EQ(rows("SELECT value FROM odm_values WHERE name = ?", {key}).at(0).at("value"), ns::Value("w"));
    }
  }
}

// In SQLite an INTEGER PRIMARY KEY column is another name for the rowid, so both entries read 77.
// With a separate rowid the first row would read 1.
TEST_F(DatabaseTest, RowsOfTablesKeyedByAnIntegerCarryTheirRowID) {
  exec("INSERT INTO audience_filter_values VALUES (77, x'01', NULL)");
  const auto records = db_->dataTypesFromTableWithName(
      "audience_filter_values", "audience_id", ns::Value(77), nullptr,
      [](const VUZRecord& row, ns::Error*) { return ns::Value(row); });
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].asDictionary().at("rowid"), ns::Value(77));
  EXPECT_EQ((*records)[0].asDictionary().at("audience_id"), ns::Value(77));
}

TEST_F(DatabaseTest, GenericOperationsRefuseBadArguments) {
  // Hands each row back unchanged, so that the cases which pass it fail because of their other
  // arguments and not during conversion.
  const VUZCreateDataTypeBlock keep = [](const VUZRecord& row, ns::Error*) { return ns::Value(row); };
  struct Case {
    const char* name;
    std::function<bool(ns::Error*)> call;
    std::int64_t code;
    const char* text;
  };
  // The codes are part of what callers see and do not follow one pattern: an empty record is code
  // 2 for an insert but code 1 for an upsert or an update, and a null block is code 1 when reading
  // all rows but code 2 when reading by column.
  const Case cases[] = {
      {"all without a block", [&](ns::Error* e) { return db_->allDataTypesFromTableWithName("events", -1, e, {}).has_value(); },
       1, "Received nil block to get all data types"},
      {"read without a table", [&](ns::Error* e) { return db_->dataTypesFromTableWithName("", "name", ns::Value("x"), e, keep).has_value(); },
       1, "Received empty table name to create data type from table"},
      {"read without a column", [&](ns::Error* e) { return db_->dataTypesFromTableWithName("events", "", ns::Value("x"), e, keep).has_value(); },
       1, "Received empty column name to create data type from table"},
      {"read without a value", [&](ns::Error* e) { return db_->dataTypesFromTableWithName("events", "name", ns::Value(), e, keep).has_value(); },
       1, "Received nil column value to create data type from table"},
      {"read without a block", [&](ns::Error* e) { return db_->dataTypesFromTableWithName("events", "name", ns::Value("x"), e, {}).has_value(); },
       2, "Received nil block to create data type from table"},
      {"read that converts nothing",
       [&](ns::Error* e) {
         // The row has to exist, so that the failure comes from a block that converts nothing and
         // not from a lookup that finds nothing.
         db_->insertIfNotDuplicateSubscriptionID("s", nullptr);
         return db_->dataTypesFromTableWithName("subscriptions", "subscription_id", ns::Value("s"), e,
                                                [](const VUZRecord&, ns::Error*) { return ns::Value(); })
             .has_value();
       },
       2, "Failed to initialize data types from dictionaries"},
      {"insert without a table", [&](ns::Error* e) { return db_->insertDataType({{"a", 1}}, "", e); }, 1,
       "Received empty table name for inserting"},
      {"insert of nothing", [&](ns::Error* e) { return db_->insertDataType({}, "events", e); }, 2,
       "Failed to insert empty record"},
      {"upsert of nothing", [&](ns::Error* e) { return db_->upsertDataType({}, "events", "name", ns::Value("x"), -1, e); },
       1, "Received empty data type to upsert"},
      {"upsert without a table", [&](ns::Error* e) { return db_->upsertDataType({{"a", 1}}, "", "name", ns::Value("x"), -1, e); },
       1, "Received empty table name for checking upsert"},
      {"update of nothing", [&](ns::Error* e) { return db_->updateDataType({}, "events", "name", ns::Value("x"), e); },
       1, "Received empty data type to update"},
      {"update without a table", [&](ns::Error* e) { return db_->updateDataType({{"a", 1}}, "", "name", ns::Value("x"), e); },
       1, "Received empty table name for updating"},
      {"update of a missing row",
       [&](ns::Error* e) { return db_->updateDataType({{"lifetime_count", 1}}, "events", "name", ns::Value("x"), e); },
       2, "Failed to update record. Item doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error.domain, VUZErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
}

// An update learns from its own change count whether its row is there: a
// missing row must still read as such, and an update refused for another
// reason must not.
TEST_F(DatabaseTest, AnUpdateTellsAMissingRowFromARefusedOne) {
  // hide makes the update find no row and restore brings it back, so the same update runs against
  // a row that is absent, refused and finally accepted.
  struct Case {
    const char* name;
    std::string table, hide, restore;
    std::function<bool(ns::Error*)> update;
  };
  // The record is hidden by deleting it, the counters by moving their row to rowid 2. In the
  // second case the table still has a row, so a check that merely asked whether the table was
  // empty would miss it.
  const Case cases[] = {
      {"a record", "events", "DELETE FROM events WHERE name = 'x'",
       "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('x', 1, 1, 5.0)",
       [&](ns::Error* e) { return db_->updateDataType({{"lifetime_count", 9}}, "events", "name", ns::Value("x"), e); }},
      {"the daily counters", "app_metadata", "UPDATE app_metadata SET rowid = 2", "UPDATE app_metadata SET rowid = 1",
       [&](ns::Error* e) { return db_->updateDailyCounts(VUZDailyCounts::initWithDay(5, 1, 2, 3, 4, 5, 6), e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.hide);
    ns::Error missing;
    EXPECT_FALSE(c.update(&missing));
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.localizedDescription(), "Failed to update record. Item doesn't exist");

    exec(c.restore);
    // SQLite fires triggers for each affected row, so the row must be back before this one can
    // refuse the update.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON " + c.table + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ns::Error refused;
    EXPECT_FALSE(c.update(&refused));
    // Code 3 marks a failure from SQLite, whose own message is carried along in the description,
    // while code 2 above means the statement ran and changed nothing.
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.localizedDescription().find("refused"), std::string::npos) << refused.localizedDescription();
    // The last update could not pass with the trigger in place, and the next case creates one
    // under the same name.
    exec("DROP TRIGGER refuse");

    ns::Error none;
    EXPECT_TRUE(c.update(&none)) << describe(none);
    EXPECT_EQ(count(c.table), 1);
  }
}

// ---- Application metadata -------------------------------------------------------

// Records report through the shared monitor: each test runs as a fresh process would.
class VUZAppMetadataTest : public core_test::MeasurementCoreTest {};

TEST_F(VUZAppMetadataTest, TheBundleIndexWrapsAtTheTopOfItsRangeAndTheDeliveryIndexStartsAgainAtZero) {
  // The delivery cases reuse this type and leave n at 0, because incrementLastDeliveryIndex()
  // takes no amount.
  struct Case {
    const char* name;
    std::int32_t start;
    std::int64_t n;
    std::int32_t expected;
    bool reported;
  };
  // Landing exactly on INT32_MAX is still ordinary. In the three cases that go past it, the
  // expected index equals n - 1 cut to 32 bits: 5 gives 4, 1 gives 0, and INT64_MAX gives -2. Each
  // of them is reported once with code 4001.
  const Case bundleCases[] = {
      {"ordinary", 0, 1, 1, false},
      {"lands on the maximum", INT32_MAX - 5, 5, INT32_MAX, false},
      {"two past the maximum", INT32_MAX - 2, 5, 4, true},
      {"one past the maximum", INT32_MAX, 1, 0, true},
      {"an increment past the 64-bit range", 1, INT64_MAX, -2, true},
  };
  for (const Case& c : bundleCases) {
    SCOPED_TRACE(c.name);
    MonitorReports reports;
    auto metadata = VUZAppMetadata::initWithLastBundleIndex(c.start, 0.0, 0.0);
    ASSERT_TRUE(metadata);
    metadata->increaseLastBundleIndex(c.n);
    EXPECT_EQ(metadata->lastBundleIndex(), c.expected);
    EXPECT_EQ(reports.withCode(4001).size(), c.reported ? 1u : 0u);
  }
  // At INT32_MAX the index goes back to 0. From -1 it reaches 0 by plain addition and is reported
  // as well, so the report goes with arriving at zero and not just with running past the maximum.
  const Case deliveryCases[] = {
      {"ordinary", 5, 0, 6, false},
      {"at the maximum", INT32_MAX, 0, 0, true},
      {"from -1 lands on zero", -1, 0, 0, true},
  };
  for (const Case& c : deliveryCases) {
    SCOPED_TRACE(c.name);
    MonitorReports reports;
    auto metadata = VUZAppMetadata::initWithLastBundleIndex(0, c.start, 0.0, 0.0, 0.0);
    metadata->incrementLastDeliveryIndex();
    EXPECT_EQ(metadata->lastDeliveryIndex(), c.expected);
    EXPECT_EQ(reports.withCode(4002).size(), c.reported ? 1u : 0u);
  }
  MonitorReports reports;
  // A negative bundle index gives no object at all, whereas the cases above start from a delivery
  // index of -1 and do get one.
  EXPECT_FALSE(VUZAppMetadata::initWithLastBundleIndex(-1, 0.0, 0.0));
  EXPECT_EQ(reports.withCode(4000).size(), 1u);
}

TEST_F(VUZAppMetadataTest, CountersStartEachDayAtZeroAndWrapAsThirtyTwoBitIntegers) {
  using Op = std::function<void(VUZDailyCounts&)>;
  // An increment naming a day other than the stored one clears all counters before it adds: day 10
  // with {5, 9, 7, 3, 2, 1} becomes day 11 with a single event. Within a day the counters wrap:
  // INT32_MAX plus 1 is INT32_MIN, and plus 2 is INT32_MIN + 1.
  struct Case {
    const char* name;
    std::vector<std::int32_t> before;  // day, conversions, all, public, error, realtime, dcu
    Op op;
    std::vector<std::int32_t> after;
  };
  // The last argument is the number of events and defaults to one. It is added to the all and
  // public counts, but a conversion counts once: with 4 events, conversions go from 2 to 3 while
  // the other two go from 5 to 9.
  const Case cases[] = {
      {"public conversion", {10, 0, 0, 0, 0, 0, 0}, [](VUZDailyCounts& c) { c.incrementCountsForCurrentDay(10, true, true); },
       {10, 1, 1, 1, 0, 0, 0}},
      {"conversion counts once for n events", {10, 2, 5, 5, 0, 0, 0},
       [](VUZDailyCounts& c) { c.incrementCountsForCurrentDay(10, true, true, 4); }, {10, 3, 9, 9, 0, 0, 0}},
      {"internal event", {10, 0, 3, 1, 0, 0, 0}, [](VUZDailyCounts& c) { c.incrementCountsForCurrentDay(10, false, false); },
       {10, 0, 4, 1, 0, 0, 0}},
      {"a new day starts from zero", {10, 5, 9, 7, 3, 2, 1},
       [](VUZDailyCounts& c) { c.incrementCountsForCurrentDay(11, false, false); }, {11, 0, 1, 0, 0, 0, 0}},
      {"error event", {10, 0, 3, 0, 1, 0, 0}, [](VUZDailyCounts& c) { c.incrementErrorEventsCountForCurrentDay(10); },
       {10, 0, 4, 0, 2, 0, 0}},
      {"realtime on a new day", {9, 0, 3, 0, 0, 4, 4}, [](VUZDailyCounts& c) { c.incrementRealtimeCountsForCurrentDay(10); },
       {10, 0, 0, 0, 0, 1, 0}},
      {"dcu realtime", {10, 0, 0, 0, 0, 0, 6}, [](VUZDailyCounts& c) { c.incrementDCURealtimeCountsForCurrentDay(10); },
       {10, 0, 0, 0, 0, 0, 7}},
      {"all events wrap", {10, INT32_MAX, INT32_MAX, INT32_MAX - 1, 0, 0, 0},
       [](VUZDailyCounts& c) { c.incrementCountsForCurrentDay(10, true, true, 2); },
       {10, INT32_MIN, INT32_MIN + 1, INT32_MIN, 0, 0, 0}},
      {"error and realtime wrap", {10, 0, 0, 0, INT32_MAX, INT32_MAX, 0},
       [](VUZDailyCounts& c) {
         // Both calls name the stored day, so nothing is cleared between them. The error call also
         // raises the count of all events, from 0 to 1, whereas the realtime call touches its own
         // counter alone.
         c.incrementErrorEventsCountForCurrentDay(10);
         c.incrementRealtimeCountsForCurrentDay(10);
       },
       {10, 0, 1, 0, INT32_MIN, INT32_MIN, 0}},
      {"decrement at zero", {10, 0, 0, 0, 0, 0, 0}, [](VUZDailyCounts& c) { c.decrementAllEventsCount(); },
       {10, 0, 0, 0, 0, 0, 0}},
      {"decrement of a negative (wrapped) count", {10, 0, INT32_MIN, 0, 0, 0, 0},
       [](VUZDailyCounts& c) { c.decrementAllEventsCount(); }, {10, 0, 0, 0, 0, 0, 0}},
      {"decrement", {10, 0, 5, 0, 0, 0, 0}, [](VUZDailyCounts& c) { c.decrementAllEventsCount(); }, {10, 0, 4, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& b = c.before;
    auto counts = VUZDailyCounts::initWithDay(b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
    // The decrement cases stop at zero: 5 becomes 4, 0 stays 0, and a count that had wrapped to
    // INT32_MIN is brought up to 0 instead of being lowered further.
    c.op(*counts);
    // The extra parentheses keep the preprocessor from taking the commas in the braces as
    // separators between macro arguments.
    EXPECT_EQ((std::vector<std::int32_t>{counts->day(), counts->conversionsCount(), counts->allEventsCount(),
                                         counts->publicEventsCount(), counts->errorEventsCount(),
                                         counts->realtimeCount(), counts->dcuRealtimeCount()}),
              c.after);
  }
}

TEST_F(DatabaseTest, DailyCountsReadTodayOnAFreshRowAndTheStoredDayAfterwards) {
  const double offset = VUZPersistedConfig::sharedInstance()->midnightOffset();
  // Days are numbered from a midnight shifted by the offset. With an offset of 3600, second 89999
  // is still day 0 and second 90000 begins day 1, since (90000 - 3600) / 86400 is exactly 1.
  const auto today = static_cast<std::int32_t>(std::floor((database_test::kNow - offset) / 86400.0));
  EXPECT_EQ(db_->currentDay(), today);

  auto counts = db_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), today);
  EXPECT_EQ(counts->allEventsCount(), 0);

  // The day differs from the one just read, so the counters restart at zero before 7 public events
  // are added. Any day other than the stored one has this effect, an earlier one included.
  counts->incrementCountsForCurrentDay(today - 3, true, false, 7);
  ASSERT_TRUE(db_->updateDailyCounts(counts, nullptr));
  // Moving the clock on a day must not change the answer: a read does not roll the counters over,
  // the next increment does.
  ns::Clock::advance(86400);
  const auto stored = db_->dailyCounts(nullptr);
  EXPECT_EQ(stored->day(), today - 3) << "the stored day is answered as stored";
  EXPECT_EQ(stored->publicEventsCount(), 7);
  EXPECT_EQ(stored->allEventsCount(), 7);
}

TEST_F(DatabaseTest, TheBookkeepingAndTheDailyCountersAreWrittenApart) {
  // One row of app_metadata carries the bundle bookkeeping, the daily counters and the remote
  // configuration. The counters and configuration are written first, so an update of the
  // bookkeeping that replaced the whole row would wipe them.
  ASSERT_TRUE(db_->updateDailyCounts(VUZDailyCounts::initWithDay(5, 1, 2, 3, 4, 5, 6), nullptr));
  auto config = ANMPBMeasurementConfig::initWithMessageInfo();
  NANOSetString(config, ANMPBMeasurementConfigField::ziv_app_id, "1:1:ios:a");
  ASSERT_TRUE(db_->updateRemoteConfig(config, nullptr));

  auto metadata = VUZAppMetadata::initWithLastBundleIndex(7, 3, 10.5, 20.25, 30.0);
  ns::Error error;
  ASSERT_TRUE(db_->updateAppMetadata(metadata, &error)) << describe(error);
  const auto read = db_->queryAppMetadata(nullptr);
  // Comparing descriptions covers the fields they print in one step, for the metadata here and for
  // the counters below.
  EXPECT_EQ(read->description(), metadata->description());
  EXPECT_EQ(db_->dailyCounts(nullptr)->description(), VUZDailyCounts::initWithDay(5, 1, 2, 3, 4, 5, 6)->description());
  EXPECT_TRUE(db_->queryMeasurementConfigWithError(nullptr)) << "the configuration stays";
  EXPECT_EQ(count("app_metadata"), 1);
}

// ---- Reads kept inside a transaction ----------------------------------------------

// What every stored event reads is kept inside a transaction; each way its
// table can change underneath (a savepoint rolled back, SQL run through the
// store, a table emptied at once, another connection between transactions)
// must show at the next read.
class KeptReadsTest : public DatabaseTest {
 protected:
  // The base SetUp() has to run first because the writes need db_ open. Tests then start from one
  // event counted today, one property named "_sid" and no row for "level_up".
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(db_->updateDailyCounts(counts(1), nullptr));
    ASSERT_TRUE(db_->updateUserAttribute(property("_sid"), nullptr));
  }
  std::shared_ptr<VUZDailyCounts> counts(std::int32_t events) {
    return VUZDailyCounts::initWithDay(db_->currentDay(), 0, events, events, 0, 0, 0);
  }
  static std::shared_ptr<VUZUserAttribute> property(const std::string& name) {
    return VUZUserAttribute::initWithOrigin("app", name, VUZValue::initWithInt64(1), database_test::kNow);
  }
  // Answers -1 when nothing could be read, which tells a failed read from a count of 0.
  std::int32_t events() {
    const auto read = db_->dailyCounts(nullptr);
    return read ? read->allEventsCount() : -1;
  }
  // Here -1 is an expected answer: it means that no aggregates are stored for "level_up" yet.
  std::int32_t lifetime() {
    const auto read = db_->eventAggregatesWithName("level_up", nullptr);
    return read ? read->lifetimeCount() : -1;
  }
  std::vector<std::string> properties() {
    std::vector<std::string> names;
    for (const auto& read : db_->userAttributesIncludingInternal(true, nullptr).value_or(
             std::vector<std::shared_ptr<VUZUserAttribute>>{})) {
      names.push_back(read->name());
    }
    return names;
  }
  // Goes straight to the store and around the database's own update methods, so whatever is kept
  // has to notice the change by itself.
  void execute(const std::string& sql) {
    ns::Error e;
    ASSERT_TRUE(db_->sqliteStore()->executeSQL(sql, &e)) << describe(e);
  }
  using Names = std::vector<std::string>;
};

TEST_F(KeptReadsTest, ASavepointRolledBackTakesItsWritesOutOfWhatIsKept) {
  EXPECT_TRUE(db_->performTransaction([&] {
    // These first reads fill what is kept. Without them the reads further down would go to the
    // tables anyway and prove nothing.
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(lifetime(), -1);
    EXPECT_EQ(properties(), Names{"_sid"});
    EXPECT_FALSE(db_->performTransaction([&] {
      // The three writes change a row, add one and delete one, so the rollback has to undo each
      // kind of change. updateEventAggregates() creates the row here, as lifetime() answered -1
      // just before.
      EXPECT_TRUE(db_->updateDailyCounts(counts(2), nullptr));
      EXPECT_TRUE(db_->updateEventAggregates(VUZEventAggregates::initWithName("level_up", 3, 0, 0, 0), nullptr));
      EXPECT_TRUE(db_->deleteUserAttributeWithName("_sid", nullptr));
      EXPECT_EQ(events(), 2);
      EXPECT_EQ(lifetime(), 3);
      EXPECT_EQ(properties(), Names{});
      return false;
    }));
    EXPECT_EQ(events(), 1) << "the update kept as written was rolled back";
    // The absence of a row has to come back too: -1 here, after 3 was read inside the inner block.
    EXPECT_EQ(lifetime(), -1);
    EXPECT_EQ(properties(), Names{"_sid"});
    return true;
  }));
}

TEST_F(KeptReadsTest, SQLRunThroughTheStoreShowsAtTheNextRead) {
  EXPECT_TRUE(db_->performTransaction([&] {
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(lifetime(), -1);
    EXPECT_EQ(properties(), Names{"_sid"});
    execute("UPDATE app_metadata SET daily_events_count = 5");
    execute("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
            "VALUES ('level_up', 4, 0, 0)");
    // Emptied at once: SQLite reports no row deleted one by one.
    ns::Error e;
    EXPECT_TRUE(db_->sqliteStore()->deleteAllRecordsFromTableWithName("user_attributes", &e)) << describe(e);
    // The three reads cover an update, an insert and a table emptied at once. If kept properties
    // were dropped on row-by-row notices alone, "_sid" would still be listed here.
    EXPECT_EQ(events(), 5);
    EXPECT_EQ(lifetime(), 4);
    EXPECT_EQ(properties(), Names{});
    return true;
  }));
}

TEST_F(KeptReadsTest, AnotherConnectionsWriteBetweenTransactionsShows) {
  // This transaction fills what is kept and then ends, so the next one must read afresh.
  EXPECT_TRUE(db_->performTransaction([&] {
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(properties(), Names{"_sid"});
    return true;
  }));
  sqlite::Connection other;
  sqlitetest::openOrFail(other, path(), 1000);
  // Changes made through another connection do not reach this connection's own change notices, so
  // what was kept cannot be carried over from one transaction to the next.
  sqlitetest::execOrFail(other, "UPDATE app_metadata SET daily_events_count = 6; DELETE FROM user_attributes");
  EXPECT_TRUE(db_->performTransaction([&] {
    EXPECT_EQ(events(), 6);
    EXPECT_EQ(properties(), Names{});
    return true;
  }));
  // Outside a transaction nothing is kept.
  sqlitetest::execOrFail(other, "UPDATE app_metadata SET daily_events_count = 7");
  // The last transaction read 6, so the 7 shows that this read went to the table.
  EXPECT_EQ(events(), 7);
}

// ---- Converters -----------------------------------------------------------------

TEST_F(VUZAppMetadataTest, ValuesAreStoredAsTextOrNumbersOfTheirKind) {
  EXPECT_EQ(VUZObjectFromValue(VUZValue::initWithString(ns::Value("x"))), ns::Value("x"));
  EXPECT_EQ(VUZObjectFromValue(VUZValue::initWithDouble(0.5)), ns::Value(0.5));
  EXPECT_EQ(VUZObjectFromValue(VUZValue::initWithInt64(-3)), ns::Value(-3));
  // A null value object turns into a null column value instead of failing.
  EXPECT_EQ(VUZObjectFromValue(nullptr), ns::Value());
}

TEST_F(DatabaseTest, StoredEventBytesReadBackOrSayWhyNot) {
  const auto original = database_test::event("_e", {{"a", database_test::int64Value(1)}});
  // The event goes through the same bytes that would be stored, and the descriptions on both sides
  // are compared to show that name and parameters survived.
  const auto bytes = ANMNSDataFromEvent(original);
  ASSERT_TRUE(bytes);
  const auto back = VUZEventFromNSData(ns::Value(*bytes), nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->description(), original->description());

  // Has a name but no origin, so its bytes parse as a proto and fail one step later, when the
  // event itself is built.
  auto noOrigin = ANMPBEvent::initWithMessageInfo();
  NANOSetString(noOrigin, ANMPBEventField::name, "_e");
  struct Case {
    const char* name;
    ns::Value data;
    const char* text;
  };
  // Each case gets one stage further: the first is stopped by the type check, the second by the
  // proto parser and the third when the event is built. All three share code 2, so the text alone
  // tells a caller which stage failed.
  const Case cases[] = {
      {"not data", ns::Value("text"), "Failed to convert data to an event. Data must be a NSData instance"},
      {"not an event", ns::Value(ns::Data{0xff, 0xff, 0xff}), "Failed to parse event from data"},
      {"no origin", ns::Value(*noOrigin->protoBuffer()), "Failed to initialize event from proto data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(VUZEventFromNSData(c.data, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
}

}  // namespace
