/*
 * Runs the snapshot database against a real file: a test opens it, fills tables, performs an
 * operation and compares what the tables then hold, mostly as one line of text. Times are written
 * relative to kStart, so expected rows read as offsets in seconds. A second, plain SQLite
 * connection to the same path plants what the database would not write itself: undecodable blobs,
 * a trigger, a lock, other table layouts. Where reports are counted, MonitorReports is made after
 * the preparation, so that it sees just the operation under test.
 */
#include "measurement/storage/ANMEDatabase.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "foundation/FileManager.h"
#include "measurement/storage/ANMETestSupport.h"
#include "sqlite/SqliteTestSupport.h"

namespace {

using anme_test::flagValue;
using anme_test::ids;
using anme_test::kStart;
using anme_test::snapshot;
using core_test::MonitorReports;

// Adds helpers for writing and reading rows to the base fixture. The readers fetch raw rows and
// decode them here, because the database's own fetch removes an unreadable row, and looking at a
// table must not change it.
class ANMEDatabaseTest : public anme_test::ExperimentsTest {
 protected:
  // A failed opening is recorded and null is returned: the fatal ASSERT macros work only in
  // functions that return void.
  std::shared_ptr<ANMEDatabase> open() {
    auto database = ANMEDatabase::initWithPath(databasePath());
    EXPECT_TRUE(database);
    return database;
  }

  // A fatal failure in here ends this helper, not the calling test. Activated and launched rows
  // are put without a mark; for pending rows the mark decides whether start-up may activate them.
  static void put(ANMEDatabase& database, const std::string& table, const std::shared_ptr<ANMESnapshot>& s,
                  double timestamp, std::optional<bool> mark = std::nullopt) {
    ns::Error error;
    ASSERT_TRUE(database.upsertSnapshot(s->proto(), table, timestamp, mark, &error)) << error.description();
  }

  // "<sdk>:[ids]@<seconds after kStart>" per row, in rowid order.
  static std::string text(ANMEDatabase& database, const std::string& table) {
    std::ostringstream out;
    // The default of six digits would print -259199.5 as -259200 and -2592000 in exponent form, so
    // the expected texts could not match.
    out << std::setprecision(12);
    const auto rows = database.allDataTypesFromTableWithName(table, ANMEDatabaseTableLimit, nullptr).value();
    for (const auto& row : rows) {
      const auto s = ANMESnapshotFromRecord(row);
      if (!s) {
        // An undecodable row leaves a trace in the text, so an expected text without one also
        // proves that the row was removed.
        out << "<unreadable> ";
        continue;
      }
      out << s->SDKName() << ":[";
      const auto list = ids(s);
      for (std::size_t i = 0; i < list.size(); ++i) out << (i ? "," : "") << list[i];
      out << "]@" << s->timestamp() - kStart << " ";
    }
    return out.str();
  }

  // Null when the SDK has no readable row, so a comparison with an expected value also fails when
  // the row is missing.
  static ns::Value flagIn(ANMEDatabase& database, const std::string& table, const std::string& sdk,
                          const std::string& name) {
    const auto rows = database.allDataTypesFromTableWithName(table, ANMEDatabaseTableLimit, nullptr).value();
    for (const auto& row : rows) {
      const auto s = ANMESnapshotFromRecord(row);
      if (s && s->SDKName() == sdk) return flagValue(s, name);
    }
    return {};
  }

  // A row whose blob is no snapshot, written from outside the database.
  void putUnreadable(const std::string& table, const std::string& sdk, double timestamp, std::int64_t mark) {
    sqlite::Connection c;
    sqlitetest::openOrFail(c, databasePath());
    ns::Error e;
    // SQLite cannot bind a table name, hence the concatenation. Without a column list the values
    // must follow the table's order: name, blob, time, mark. Each byte of the blob has its
    // continuation bit set, so as protobuf it is a varint that never ends.
    auto s = c.prepare("INSERT INTO " + table + " VALUES (?, x'ffffff', ?, ?)", &e);
    ASSERT_TRUE(s.bindText(1, sdk) && s.bindDouble(2, timestamp) && s.bindInteger(3, mark));
    ASSERT_TRUE(s.run(&e)) << e.description();
  }
};

// Activating a pending snapshot against an SDK that already has activated
// (experiment 3) and launched rows: the launched row changes only with a new
// launched experiment; the activated row holds exactly the new running
// experiments, and goes when there are none. Another SDK is untouched.
TEST_F(ANMEDatabaseTest, ActivationReplacesTheLaunchedAndActivatedRowsOfItsSDK) {
  // activated and launched are whole tables in the form text() gives. launchedValue is flag "f" in
  // the launched row of "sdk"; together with the row's time it tells a rewritten row from an
  // untouched one.
  struct Case {
    const char* name;
    anme_test::Experiments pending;
    std::string activated;
    std::string launched;
    const char* launchedValue;
  };
  // Traced for {0, 5, 7}: experiment 0 replaces the launched row, 5 and 7 together replace the
  // activated row that held 3, and both get time 0. With {5, 7} the launched row keeps "old" and
  // its time -100. With {} the activated row of "sdk" goes and nothing takes its place.
  const Case cases[] = {
      {"{0}", {{0, {{"f", ns::Value("new")}}}}, "other:[3]@-100 ", "other:[0]@-100 sdk:[0]@0 ", "new"},
      {"{5, 7}", {{5, {{"f", ns::Value(5)}}}, {7, {{"g", ns::Value(7)}}}},
       "other:[3]@-100 sdk:[5,7]@0 ", "other:[0]@-100 sdk:[0]@-100 ", "old"},
      {"{0, 5, 7}", {{0, {{"f", ns::Value("new")}}}, {5, {{"f", ns::Value(5)}}}, {7, {}}},
       "other:[3]@-100 sdk:[5,7]@0 ", "other:[0]@-100 sdk:[0]@0 ", "new"},
      {"{}", {}, "other:[3]@-100 ", "other:[0]@-100 sdk:[0]@-100 ", "old"},
  };
  for (const Case& c : cases) {
    auto database = open();
    // Both SDKs start with equal rows, so a statement that forgot to filter by SDK would show up
    // in the rows of "other".
    for (const char* sdk : {"other", "sdk"}) {
      put(*database, ANMEActivatedSnapshotTableName, snapshot(sdk, {{3, {{"f", ns::Value("running")}}}}), kStart - 100);
      put(*database, ANMELaunchedSnapshotTableName, snapshot(sdk, {{0, {{"f", ns::Value("old")}}}}), kStart - 100);
    }
    // This pending row must outlive the activation: only the row of the activated SDK is used up.
    put(*database, ANMEPendingSnapshotTableName, snapshot("other", {{9, {}}}), kStart - 10, false);
    const auto pending = snapshot("sdk", c.pending);
    put(*database, ANMEPendingSnapshotTableName, pending, kStart - 10, false);

    ns::Error error;
    // The snapshot was stored at -10, but the new rows are expected at 0: the time passed here
    // counts, not that of the pending row.
    ASSERT_TRUE(database->activateSnapshot(pending, kStart, &error)) << c.name << error.description();
    EXPECT_EQ(text(*database, ANMEActivatedSnapshotTableName), c.activated) << c.name;
    EXPECT_EQ(text(*database, ANMELaunchedSnapshotTableName), c.launched) << c.name;
    EXPECT_EQ(flagIn(*database, ANMELaunchedSnapshotTableName, "sdk", "f"), ns::Value(c.launchedValue)) << c.name;
    EXPECT_EQ(text(*database, ANMEPendingSnapshotTableName), "other:[9]@-10 ") << c.name;
    // Removes the file, so that the next case starts with empty tables and not with the rows of
    // this one.
    database->closeAndDelete();
  }
  ns::Error error;
  // A null snapshot is refused with code 1. The temporary database lives until the end of the full
  // expression, long enough for the call.
  EXPECT_FALSE(open()->activateSnapshot(nullptr, kStart, &error));
  EXPECT_EQ(error.code, 1);
}

TEST_F(ANMEDatabaseTest, StartUpActivatesUnmarkedPendingRowsAtTheirOwnTimeAndRemovesUnreadableOnes) {
  auto database = open();
  // Four kinds of pending row: "a" is unmarked and mixes launched with running, "b" is marked, "c"
  // is unreadable, "d" is unmarked with a running experiment only. So "a" ends up in both other
  // tables at -50, and "d" in the activated one at -20.
  put(*database, ANMEPendingSnapshotTableName, snapshot("a", {{0, {{"f", ns::Value(1)}}}, {5, {}}}), kStart - 50, false);
  put(*database, ANMEPendingSnapshotTableName, snapshot("b", {{6, {}}}), kStart - 40, true);
  putUnreadable(ANMEPendingSnapshotTableName, "c", kStart - 30, 0);
  put(*database, ANMEPendingSnapshotTableName, snapshot("d", {{8, {}}}), kStart - 20, false);

  MonitorReports reports;
  ns::Error error;
  // The test supplies the transaction around the call, so that the rows leave one table and appear
  // in the others together.
  ASSERT_TRUE(database->performTransaction([&] { return database->activatePendingSnapshotsAutomatically(&error); }))
      << error.description();
  EXPECT_EQ(text(*database, ANMEActivatedSnapshotTableName), "a:[5]@-50 d:[8]@-20 ");
  EXPECT_EQ(text(*database, ANMELaunchedSnapshotTableName), "a:[0]@-50 ");
  // The SDK that activates snapshots itself keeps its pending row; the unreadable one is gone.
  EXPECT_EQ(text(*database, ANMEPendingSnapshotTableName), "b:[6]@-40 ");
  // Fatal, because the next line indexes the first report.
  ASSERT_EQ(reports.withCode(810008).size(), 1u);
  EXPECT_EQ(reports.withCode(810008)[0].contexts[0], ns::Value(ANMEPendingSnapshotTableName));
}

// Deletion at start takes rows at most the time to live old; later and
// future rows stay (the status, which counts both ways, is the manager's).
TEST_F(ANMEDatabaseTest, StaleActivatedRowsAreThoseAtMostTheTimeToLiveOld) {
  auto database = open();
  // The time to live is 259200 seconds, as the expected texts show. A row of exactly that age is
  // deleted like the older one; half a second less, at -259199.5, and it stays. The deletion is
  // given no time, so these results need the database's clock to stand at kStart.
  put(*database, ANMEActivatedSnapshotTableName, snapshot("exactly", {{1, {}}}), kStart - ANMEFlagTimeToLiveInSeconds);
  put(*database, ANMEActivatedSnapshotTableName, snapshot("older", {{1, {}}}), kStart - ANMEFlagTimeToLiveInSeconds - 1);
  put(*database, ANMEActivatedSnapshotTableName, snapshot("younger", {{1, {}}}),
      kStart - ANMEFlagTimeToLiveInSeconds + 0.5);
  put(*database, ANMEActivatedSnapshotTableName, snapshot("future", {{1, {}}}), kStart + 2 * ANMEFlagTimeToLiveInSeconds);
  // Ten times the time to live, and still kept: age does not matter in the launched table.
  put(*database, ANMELaunchedSnapshotTableName, snapshot("launched", {{0, {}}}), kStart - 10 * ANMEFlagTimeToLiveInSeconds);
  ns::Error error;
  ASSERT_TRUE(database->deleteStaleActivatedSnapshots(&error)) << error.description();
  EXPECT_EQ(text(*database, ANMEActivatedSnapshotTableName), "younger:[1]@-259199.5 future:[1]@518400 ");
  EXPECT_EQ(text(*database, ANMELaunchedSnapshotTableName), "launched:[0]@-2592000 ");
}

TEST_F(ANMEDatabaseTest, AnUnreadableRowIsRemovedAndTheOthersAreRead) {
  auto database = open();
  put(*database, ANMEActivatedSnapshotTableName, snapshot("a", {{1, {}}}), kStart);
  putUnreadable(ANMEActivatedSnapshotTableName, "b", kStart, 0);
  put(*database, ANMEActivatedSnapshotTableName, snapshot("c", {{2, {}}}), kStart);
  MonitorReports reports;
  ns::Error error;
  // The fetch itself does the cleaning: it succeeds, returns the two readable rows without a gap
  // between them, reports once and leaves the table without "b".
  const auto read = database->fetchAllActivatedSnapshots(&error);
  ASSERT_TRUE(read) << error.description();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1]->SDKName(), "c");
  EXPECT_EQ(reports.withCode(810008).size(), 1u);
  EXPECT_EQ(text(*database, ANMEActivatedSnapshotTableName), "a:[1]@0 c:[2]@0 ");
}

TEST_F(ANMEDatabaseTest, PendingSnapshotsAreStoredWithTheirTimeAndMark) {
  auto database = open();
  // Mark and time are set on the snapshot itself, since this call takes them from there and not as
  // arguments. "b" keeps what the helper gave it: no mark, and a time equal to kStart.
  auto marked = snapshot("a", {{1, {}}});
  marked->setManuallyActivated(true);
  marked->setTimestamp(kStart - 5);
  ns::Error error;
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("b", {{2, {}}}), marked}, &error));
  // Stored again: the row is replaced whole.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("b", {{3, {}}})}, &error));
  // "b" was stored first but comes second: replacing a row gives it a new place at the end, and
  // rows are read in the order they were written.
  const auto read = database->fetchAllPendingSnapshots(&error).value();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->SDKName(), "a");
  EXPECT_TRUE(read[0]->manuallyActivated());
  EXPECT_EQ(read[0]->timestamp(), kStart - 5);
  EXPECT_EQ(ids(read[1]), (std::vector<std::int32_t>{3}));
  EXPECT_FALSE(read[1]->manuallyActivated());

  // An empty name is an invalid argument, code 1, just as a null snapshot is.
  EXPECT_FALSE(database->deleteActivatedExperimentsOfSDKName("", &error));
  EXPECT_EQ(error.code, 1);
  ASSERT_TRUE(database->deletePendingExperimentsOfSDKName("a", &error));
  EXPECT_EQ(text(*database, ANMEPendingSnapshotTableName), "b:[3]@0 ");
}

// A list of pending snapshots is stored whole or not at all: a refused row
// (here by a trigger planted from outside) takes the rows before it along.
TEST_F(ANMEDatabaseTest, PendingSnapshotsAreStoredInOneTransaction) {
  auto database = open();
  ns::Error error;
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({snapshot("kept", {{1, {}}})}, &error));
  {
    // A trigger belongs to the database file, not to the connection, so it still acts on the open
    // database after this one has closed.
    sqlite::Connection c;
    sqlitetest::openOrFail(c, databasePath());
    sqlitetest::execOrFail(c, "CREATE TRIGGER refuse BEFORE INSERT ON pending_snapshot_table "
                              "WHEN NEW.sdk_name = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // By the time the trigger aborts, "a" has been inserted and "kept" replaced with experiment 3.
  // The rollback has to undo both: "a" is gone and "kept" holds 1 again.
  EXPECT_FALSE(database->upsertPendingExperimentSnapshots(
      {snapshot("a", {{2, {}}}), snapshot("kept", {{3, {}}}), snapshot("refused", {{4, {}}})}, &error));
  EXPECT_NE(error.description().find("refused"), std::string::npos) << error.description();
  EXPECT_EQ(text(*database, ANMEPendingSnapshotTableName), "kept:[1]@0 ");
}

// A table keeps the rows written last: at most ANMEMaxStoredSnapshotsPerTable,
// and none behind ANMEMaxStoredSnapshotBytesPerTable bytes written after it;
// a row written again counts as new. Storing pending snapshots prunes their
// table; a start prunes all three.
TEST_F(ANMEDatabaseTest, TablesKeepTheSnapshotsWrittenLastWithinTheirBound) {
  auto database = open();
  ns::Error error;
  ANMESnapshotList many;
  // Fills the table exactly to its bound, so this first store removes nothing.
  for (std::int64_t i = 0; i < ANMEMaxStoredSnapshotsPerTable; ++i) {
    many.push_back(snapshot("s" + std::to_string(i), {}));
  }
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots(many, &error)) << error.description();
  MonitorReports reports;
  // "s0" written again, then three new ones: "s1" to "s3" were written longest ago.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots(
      {snapshot("s0", {{1, {}}}), snapshot("n1", {}), snapshot("n2", {}), snapshot("n3", {})}, &error));
  // With a bound of N the table briefly holds N + 3 rows, because "s0" was replaced, not added.
  // The three oldest go, which makes "s4" the first. The last four are "s0", "n1", "n2", "n3", so
  // "s0" stands at size - 4. The one report carries the number of removed rows as its second
  // context.
  auto pending = database->fetchAllPendingSnapshots(&error).value();
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(ANMEMaxStoredSnapshotsPerTable));
  EXPECT_EQ(pending.front()->SDKName(), "s4");
  EXPECT_EQ(pending[pending.size() - 4]->SDKName(), "s0");
  EXPECT_EQ(pending.back()->SDKName(), "n3");
  ASSERT_EQ(reports.withCode(810010).size(), 1u);
  EXPECT_EQ(reports.withCode(810010)[0].contexts.at(1), ns::Value(std::int64_t{3}));

  // By bytes: rows of a third of the bound each. The newest row stays even
  // when it alone is larger than the bound.
  const auto large = [](const std::string& name, std::size_t bytes) {
    anme_test::FlagValues flags;
    for (std::size_t i = 0; i * 65536 < bytes; ++i) {
      const std::size_t length = std::min<std::size_t>(65536, bytes - i * 65536);
      flags.emplace_back("f" + std::to_string(i), ns::Value(std::string(length, 'x')));
    }
    return snapshot(name, {{1, flags}});
  };
  const std::size_t third = ANMEMaxStoredSnapshotBytesPerTable / 3;
  for (const char* name : {"b1", "b2", "b3", "b4"}) {
    put(*database, ANMELaunchedSnapshotTableName, large(name, third), kStart);
  }
  // What counts is the bytes written after a row, without its own. "b2" has two thirds of the
  // bound behind it and stays; "b1" has three rows behind it, which their encoding lifts just over
  // the bound, and goes.
  ASSERT_TRUE(database->pruneAllSnapshotTables(&error)) << error.description();
  EXPECT_EQ(text(*database, ANMELaunchedSnapshotTableName), "b2:[1]@0 b3:[1]@0 b4:[1]@0 ");
  // Nothing was written after "huge", so it stays despite its size, while the older rows now have
  // twice the bound behind them.
  put(*database, ANMELaunchedSnapshotTableName, large("huge", 2 * ANMEMaxStoredSnapshotBytesPerTable), kStart);
  ASSERT_TRUE(database->pruneAllSnapshotTables(&error)) << error.description();
  EXPECT_EQ(text(*database, ANMELaunchedSnapshotTableName), "huge:[1]@0 ");
}

// Tables unlike their description make the file useless: it is moved aside,
// and the same opening makes it anew. A lock another connection holds only fails the
// opening: the snapshots stay.
TEST_F(ANMEDatabaseTest, OnlyAnIncompatibleFileIsMovedAsideWhenTheTablesFailTheirCheck) {
  // SQLite creates a file but no folder, and here a plain connection comes before the database, so
  // the folder has to exist first.
  const std::string folder = databasePath().substr(0, databasePath().rfind('/'));
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(folder, true, nullptr));
  {
    sqlite::Connection c;
    sqlitetest::openOrFail(c, databasePath());
    // This table has the layout the database expects. The others are missing, so opening has to
    // write in order to create them.
    sqlitetest::execOrFail(c, "CREATE TABLE pending_snapshot_table (sdk_name TEXT NOT NULL PRIMARY KEY, "
                              "snapshotProto BLOB NOT NULL, timestamp REAL NOT NULL, manually_activated INTEGER)");
    // The blob is a readable snapshot without experiments, and the time equals kStart: the row
    // later reads as "kept:[]@0".
    sqlitetest::execOrFail(c, "INSERT INTO pending_snapshot_table VALUES ('kept', x'0a046b657074', 1700000000, 0)");
    sqlite::Connection holder;
    sqlitetest::openOrFail(holder, databasePath());
    // An immediate transaction takes the write lock at once and holds it until the rollback. Other
    // connections can read but not write, so the opening fails though nothing is wrong with the
    // file.
    sqlitetest::execOrFail(holder, "BEGIN IMMEDIATE");
    MonitorReports reports;
    EXPECT_FALSE(ANMEDatabase::initWithPath(databasePath()));
    // The same code is reported for a lock and for wrong tables; what tells them apart is whether
    // the file stays in place.
    EXPECT_EQ(reports.withCode(810002).size(), 1u);
    EXPECT_TRUE(ns::FileManager::fileExistsAtPath(databasePath()));
    sqlitetest::execOrFail(holder, "ROLLBACK");
  }
  auto database = open();
  EXPECT_EQ(text(*database, ANMEPendingSnapshotTableName), "kept:[]@0 ");
  // Lets go of the database before another connection changes its tables.
  database.reset();

  {
    sqlite::Connection c;
    sqlitetest::openOrFail(c, databasePath());
    // Only one of the three tables gets a foreign layout, which is enough to reject the whole
    // file.
    sqlitetest::execOrFail(c, "DROP TABLE launched_snapshot_table");
    sqlitetest::execOrFail(c, "CREATE TABLE launched_snapshot_table (sdk_name TEXT NOT NULL PRIMARY KEY, "
                              "payload BLOB NOT NULL)");
  }
  MonitorReports reports;
  database = open();
  EXPECT_EQ(reports.withCode(810002).size(), 1u);
  EXPECT_EQ(text(*database, ANMEPendingSnapshotTableName), "") << "a fresh file at once";
  // The empty table alone would not tell a moved file from a lost one; the row counted in the file
  // set aside does.
  sqlite::Connection copy;
  sqlitetest::openOrFail(copy, databasePath() + ".corrupt");
  EXPECT_EQ(sqlitetest::integers(copy, "SELECT count(*) FROM pending_snapshot_table"), std::vector<std::int64_t>{1})
      << "the old file is kept aside";
  EXPECT_FALSE(ANMEDatabase::initWithPath(""));
}

// After reset() the store is still open and usable, only empty. After closeAndDelete() there is
// neither store nor file, and a fetch fails with code 2, distinct from code 1 for a bad argument.
TEST_F(ANMEDatabaseTest, ResetEmptiesTheTablesAndClearAndDeleteLeavesNoStore) {
  auto database = open();
  put(*database, ANMEActivatedSnapshotTableName, snapshot("a", {{1, {}}}), kStart);
  database->reset();
  ASSERT_TRUE(database->sqliteStore());
  EXPECT_EQ(text(*database, ANMEActivatedSnapshotTableName), "");
  database->closeAndDelete();
  EXPECT_FALSE(database->sqliteStore());
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(databasePath()));
  ns::Error error;
  EXPECT_FALSE(database->fetchAllActivatedSnapshots(&error));
  EXPECT_EQ(error.code, 2);
}

}  // namespace
