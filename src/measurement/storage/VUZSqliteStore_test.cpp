/*
 * Runs the store against real database files and checks each outcome through return values, the
 * error passed in, the reports collected by MonitorReports, or a second plain SQLite connection to
 * the same file. The tests share one path, held by the fixture, and most reach the store through
 * its open() helper. Blocks in braces matter: leaving one releases the store, so what follows sees
 * what reached the file. Several tests involve another process, which holds a lock, tries to open
 * the same file, or is killed while it writes.
 */
#include "measurement/storage/VUZSqliteStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/FileManager.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/storage/DatabaseTestSupport.h"
#include "measurement/storage/StorageTestSupport.h"
#include "sqlite/DatabaseFiles.h"
#include "sqlite/SqliteTestSupport.h"

namespace {

using core_test::MonitorReports;

using database_test::describe;

// The base fixture is set up first and torn down last, so the path and the time-out exist only
// while the base state does. The path is chosen here but no file is made, which lets a test put a
// damaged, old or locked file there before the first open.
class VUZSqliteStoreTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    path_ = VUZFilePathForDatabaseName("test.sql");
    // A lock another connection holds makes a test wait this long, not the production time-out.
    VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(200);
  }
  void TearDown() override {
    // The time-out is static, so without this reset the short wait would carry over to later tests
    // in the same process.
    VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(std::nullopt);
    MeasurementCoreTest::TearDown();
  }

  // Records a failure but still returns, possibly with null, because gtest's ASSERT macros cannot
  // be used in a function that returns a value. A test that must stop on a failed open asserts on
  // the result itself.
  std::shared_ptr<VUZSqliteStore> open() {
    ns::Error error;
    auto store = VUZSqliteStore::initWithDatabasePath(path_, &error);
    EXPECT_TRUE(store) << describe(error);
    return store;
  }

  // A raw connection to the test file, for looking at it from outside the store.
  std::unique_ptr<sqlite::Connection> raw() {
    auto c = std::make_unique<sqlite::Connection>();
    sqlitetest::openOrFail(*c, path_);
    return c;
  }

  // A failed count gives -1, which no table can hold, so the caller's comparison fails as well
  // instead of passing by chance.
  std::int64_t count(VUZSqliteStore& store, const std::string& table) {
    ns::Error error;
    auto n = store.rowCountForTableWithName(table, &error);
    EXPECT_TRUE(n) << describe(error);
    return n.value_or(-1);
  }

  std::string path_;
};

// Column v is declared BLOB because SQLite then applies no conversion to what is stored in it. A
// column declared TEXT or INTEGER could change the storage class that the value tests look at.
const VUZColumnInfo kValueTable = {{"id", "INTEGER NOT NULL PRIMARY KEY"}, {"v", "BLOB"}};

// ---- Values ---------------------------------------------------------------------

TEST_F(VUZSqliteStoreTest, ValuesReadBackAsTheyWereWrittenFromTheFile) {
  // The written and the read value are kept apart because they can differ: SQLite has no boolean
  // class, so true comes back as the integer 1.
  struct Case {
    const char* name;
    ns::Value written;
    ns::Value read;
    const char* storageClass;
  };
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would return ...992 instead of ...993. The text with a NUL is built with an explicit length of
  // 3, as a plain literal would end after "a".
  const Case cases[] = {
      {"integer", ns::Value(std::int64_t{-9007199254740993}), ns::Value(std::int64_t{-9007199254740993}), "integer"},
      {"double", ns::Value(0.1), ns::Value(0.1), "real"},
      {"bool", ns::Value(true), ns::Value(1), "integer"},
      {"non-ASCII text", ns::Value("Grüße, 世界 🙂"), ns::Value("Grüße, 世界 🙂"), "text"},
      {"text with NUL", ns::Value(std::string("a\0b", 3)), ns::Value(std::string("a\0b", 3)), "text"},
      {"blob", ns::Value(ns::Data{0, 1, 0, 255}), ns::Value(ns::Data{0, 1, 0, 255}), "blob"},
      {"empty blob", ns::Value(ns::Data{}), ns::Value(ns::Data{}), "blob"},
      {"null", ns::Value(), ns::Value(), "null"},
  };
  {
    // This store closes at the end of the block, so the values compared below come from a new
    // connection to the file.
    auto store = open();
    ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
    std::int64_t id = 0;
    // Ids count up from 0 in the order of the cases, so that ORDER BY id makes record i the answer
    // to case i.
    for (const Case& c : cases) {
      ns::Error error;
      EXPECT_TRUE(store->upsertRecord({{"id", id++}, {"v", c.written}}, "t", &error)) << c.name << describe(error);
    }
  }
  auto store = open();
  ns::Error error;
  // typeof() gives the class SQLite really stored, which shows that an empty blob was not turned
  // into NULL and that text was not stored as a blob.
  const auto records = store->recordsForQuery("SELECT id, v, typeof(v) AS class FROM t ORDER BY id", {}, &error);
  ASSERT_TRUE(records) << describe(error);
  ASSERT_EQ(records->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const VUZRecord& r = (*records)[i];
    EXPECT_EQ(r.at("v"), cases[i].read) << cases[i].name;
    EXPECT_EQ(r.at("class"), ns::Value(cases[i].storageClass)) << cases[i].name;
  }
}

TEST_F(VUZSqliteStoreTest, TextThatIsNotUTF8IsLeftOutOfItsRecordAndReported) {
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  // The cast relabels the bytes as text without checking them. 0x41 is "A", but 0xff cannot occur
  // in UTF-8, so the value as a whole cannot be read as a string.
  ASSERT_TRUE(store->executeSQL("INSERT INTO t VALUES (1, CAST(x'41ff' AS TEXT))", nullptr));
  MonitorReports reports;
  const auto records = store->recordsForQuery("SELECT id, v FROM t", {}, nullptr);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // The key v is missing altogether. That differs from a NULL column, which is read back as a key
  // with an empty value.
  EXPECT_EQ((*records)[0], (VUZRecord{{"id", 1}}));
  ASSERT_EQ(reports.withCode(34004).size(), 1u);
  EXPECT_EQ(reports.withCode(34004)[0].contexts, ns::Array{"v"});
}

TEST_F(VUZSqliteStoreTest, AValueOfAnotherKindIsRefusedAndTheOthersAreStillBound) {
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  MonitorReports reports;
  // Code 99 is a marker unlike the codes the store gives in these tests, so finding it again
  // proves that the error was not written to.
  ns::Error untouched(VUZErrorDomain, 99);
  EXPECT_FALSE(store->upsertRecord({{"id", 1}, {"v", ns::Date{5}}}, "t", &untouched));
  EXPECT_EQ(untouched.code, 99) << "an upsert refused before any statement leaves the error alone";
  EXPECT_EQ(reports.withCode(34020).size(), 1u);
  EXPECT_EQ(count(*store, "t"), 0);

  ns::Error error;
  // An update refuses the same kind of value in another way than the upsert: it does fill in the
  // error, and it reports under a different code.
  EXPECT_FALSE(store->updateRecord({{"v", ns::Array{}}}, "t", "id", ns::Value(1), &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(reports.withCode(34021).size(), 1u);

  // The refused value sits between two good ones. bindValues returns false, yet positions one and
  // three are bound, so a false result does not mean that the statement was left untouched.
  sqlite::Statement s = store->prepareSQL("SELECT ?, ?, ?", nullptr);
  EXPECT_FALSE(store->bindValues({1, ns::Date{5}, "after"}, s, &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_NE(error.localizedDescription().find("Database operation \"bind values\" failed"), std::string::npos);
  ASSERT_EQ(s.step(nullptr), sqlite::Step::Row);
  EXPECT_EQ(s.integer(0), 1);
  EXPECT_EQ(s.text(2), "after");
}

// ---- Opening ----------------------------------------------------------------------

// A file that is no sound database is moved aside (kept for a look) and a
// fresh one takes its place.
TEST_F(VUZSqliteStoreTest, ADamagedFileIsMovedAsideAndAFreshDatabaseOpens) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& path) {
         std::string bytes;
         // The fixed seed gives the same 8192 bytes on each run, so a failure can be repeated.
         std::mt19937 random(7);
         for (int i = 0; i < 8192; ++i) bytes += static_cast<char>(random());
         ns::FileManager::writeAtomically(path, bytes, nullptr);
       }},
      {"overwritten page",
       [](const std::string& path) {
         {
           sqlite::Connection c;
           sqlitetest::openOrFail(c, path);
           // UNIQUE adds an index beside the table, and 2000 rows spread both over many pages, so
           // the page overwritten below is one in use. The connection closes before the file is
           // changed from outside.
           sqlitetest::execOrFail(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
           sqlitetest::execOrFail(c,
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                  "INSERT INTO t SELECT i, 'name ' || i FROM n");
         }
         // Opening for both input and output keeps the existing contents; output alone would
         // truncate the file to nothing.
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         // With SQLite's default page size of 4096 this is byte 12388, 100 bytes into the fourth
         // page. The header on the first page stays intact, so the file still looks like a
         // database and the damage shows only when its contents are checked.
         f.seekp(4096 * 3 + 100);
         const std::string garbage(600, '\x5a');
         f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged file is written before a store has had the chance to make the folder, so the
    // folder is made here.
    ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path_), true, nullptr);
    c.damage(path_);
    const auto damaged = ns::FileManager::contentsAtPath(path_, nullptr);
    MonitorReports reports;
    {
      auto store = open();
      ASSERT_TRUE(store);
      // In the second case the damaged file did hold a table t, so its absence shows that a new
      // database was opened and not the old one repaired.
      EXPECT_EQ(store->tableExists("t", nullptr), false);
      ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
      EXPECT_TRUE(store->upsertRecord({{"id", 1}}, "t", nullptr));
    }
    EXPECT_EQ(reports.withCode(34024).size(), 1u);
    // The file moved aside must match the damaged one byte for byte, which is why its contents
    // were read before the open.
    EXPECT_EQ(ns::FileManager::contentsAtPath(path_ + ".corrupt", nullptr), damaged);
    EXPECT_EQ(sqlitetest::integers(*raw(), "SELECT count(*) FROM t"), std::vector<std::int64_t>{1});
    // Both cases use the same path. If the fresh database stayed, the next case's CREATE TABLE t
    // would fail on the table made here.
    ASSERT_TRUE(sqlite::removeDatabaseFiles(path_, nullptr));
  }
}

TEST_F(VUZSqliteStoreTest, ADatabaseLockedByAnotherProcessFailsToOpenAndKeepsItsRows) {
  {
    auto store = open();
    ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
    ASSERT_TRUE(store->upsertRecord({{"id", 1}, {"v", "kept"}}, "t", nullptr));
  }
  const auto before = ns::FileManager::contentsAtPath(path_, nullptr);
  // An exclusive transaction keeps out readers as well as writers, so even the checks made while
  // opening run into the lock. held() is asserted first, or the open could win the race and the
  // test would prove nothing.
  sqlitetest::LockHolder holder(path_, "BEGIN EXCLUSIVE");
  ASSERT_TRUE(holder.held());

  MonitorReports reports;
  ns::Error error;
  EXPECT_FALSE(VUZSqliteStore::initWithDatabasePath(path_, &error));
  EXPECT_EQ(error.code, 3) << describe(error);
  ASSERT_TRUE(error.userInfo.count(ns::NSUnderlyingErrorKey));
  // The SQLite error travels inside the store's own error. It is what tells a lock from damage: a
  // busy database taken for a broken one would be moved aside, and its rows would seem to be gone.
  EXPECT_TRUE(sqlite::isBusy(error.userInfo.at(ns::NSUnderlyingErrorKey).ifObject<ns::ErrorObject>()->error));
  EXPECT_TRUE(reports.withCode(34024).empty());
  EXPECT_EQ(holder.finish(), 0);

  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path_ + ".corrupt"));
  EXPECT_EQ(ns::FileManager::contentsAtPath(path_, nullptr), before);
  auto store = open();
  const auto records = store->recordsForQuery("SELECT v FROM t", {}, nullptr);
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<VUZRecord>{{{"v", "kept"}}}));
}

TEST_F(VUZSqliteStoreTest, OnlyOneProcessOpensTheStore) {
  SKIP_FORKS_UNDER_TSAN();
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  ASSERT_TRUE(store->upsertRecord({{"id", 1}}, "t", nullptr));

  // A local copy lets the lambda hold the string itself instead of a pointer to the fixture.
  const std::string path = path_;
  // The child can hand back only text, so the whole outcome is packed into one line: error code,
  // description and number of 34023 reports. "2 ... 1" below therefore means code 2 and one
  // report.
  const auto attempt = [path] {
    core_test::MonitorReports reports;
    ns::Error error;
    const auto other = VUZSqliteStore::initWithDatabasePath(path, &error);
    if (other) return std::string("opened");
    return std::to_string(error.code) + " " + error.localizedDescription() + " " +
           std::to_string(reports.withCode(34023).size());
  };
  EXPECT_EQ(storage_test::readInChild(attempt), "2 Database is in use by another process 1");
  auto second = open();
  EXPECT_TRUE(second) << "stores of one process share the lock";
  // Closing one of two stores must not give up the lock while the other is still open, so the
  // child is tried again and has to be refused as before.
  second.reset();
  EXPECT_EQ(storage_test::readInChild(attempt), "2 Database is in use by another process 1");

  // Closing is enough to release the lock; the store object itself lives on to the end of the
  // test.
  store->closeDatabase();
  EXPECT_EQ(storage_test::readInChild(attempt), "opened");
  EXPECT_EQ(sqlitetest::integers(*raw(), "SELECT count(*) FROM t"), std::vector<std::int64_t>{1});
}

TEST_F(VUZSqliteStoreTest, OtherFailuresToOpenLeaveThePathAlone) {
  // A folder at the path makes the open fail for a reason that is neither damage nor a lock. The
  // file inside shows afterwards that the folder was neither moved nor replaced.
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(path_, true, nullptr));
  ASSERT_TRUE(ns::FileManager::writeAtomically(path_ + "/inside", std::string("x"), nullptr));
  ns::Error error;
  EXPECT_FALSE(VUZSqliteStore::initWithDatabasePath(path_, &error));
  EXPECT_EQ(error.code, 3);
  // The context starts with the name of the failed operation, 25 characters with its comma. The
  // rest is left out of the comparison.
  EXPECT_EQ(error.userInfo.at(std::string(VUZMonitorContextKey)).asString().substr(0, 25), "initialize sqlite handle,");
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(path_ + "/inside"));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path_ + ".corrupt"));

  // An empty path is refused with code 1, not the code 3 that a failure inside SQLite gives.
  EXPECT_FALSE(VUZSqliteStore::initWithDatabasePath("", &error));
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 1: Received empty database path on init");
}

TEST_F(VUZSqliteStoreTest, MissingFoldersAreMade) {
  // Three levels of folders are missing here, so making just the last one would not be enough.
  path_ = home_.path() + "/a/b/c/test.sql";
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(path_));
  EXPECT_TRUE(ns::FileManager::isExcludedFromBackup(path_));
}

// ---- Closing and resetting --------------------------------------------------------

TEST_F(VUZSqliteStoreTest, AClosedStoreRefusesEveryOperationWithAStateError) {
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  EXPECT_TRUE(store->closeDatabase());
  EXPECT_EQ(store->sqliteHandle(), nullptr);
  // The operations return either a bool or an optional. Wrapping each as a function to bool lets
  // one loop require the same failure and code from them.
  const std::vector<std::pair<const char*, std::function<bool(ns::Error*)>>> operations = {
      {"ensure", [&](ns::Error* e) { return store->ensureTableWithName("t", kValueTable, {}, e); }},
      {"exists", [&](ns::Error* e) { return store->tableExists("t", e).has_value(); }},
      {"count", [&](ns::Error* e) { return store->rowCountForTableWithName("t", e).has_value(); }},
      {"upsert", [&](ns::Error* e) { return store->upsertRecord({{"id", 1}}, "t", e); }},
      {"records", [&](ns::Error* e) { return store->recordsForQuery("SELECT * FROM t", {}, e).has_value(); }},
      {"delete", [&](ns::Error* e) { return store->deleteAllRecordsFromTableWithName("t", e); }},
      {"transaction", [&](ns::Error* e) { return store->performTransactionWithError(e, [] { return true; }); }},
      {"execute", [&](ns::Error* e) { return store->executeSQL("DELETE FROM t", e); }},
  };
  for (const auto& [name, operation] : operations) {
    ns::Error error;
    EXPECT_FALSE(operation(&error)) << name;
    EXPECT_EQ(error.code, 2) << name << ": " << describe(error);
  }
  // Collecting starts after the loop, so the single report counted below belongs to
  // lastErrorMessage, which has no error parameter to fill.
  MonitorReports reports;
  EXPECT_EQ(store->lastErrorMessage(), std::nullopt);
  EXPECT_EQ(reports.withCode(34022).size(), 1u);
}

TEST_F(VUZSqliteStoreTest, ADeleteAfterACrashThatLeftAHotJournalGivesASoundEmptyDatabase) {
  SKIP_FORKS_UNDER_TSAN();
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  ASSERT_TRUE(store->upsertRecord({{"id", 0}, {"v", ns::Data(4000, 1)}}, "t", nullptr));
  // Another process dies inside a large transaction on the file: its journal
  // stays behind, hot, while this store is still open.
  const std::string path = path_;
  // The writer uses a plain connection because a second process cannot open a store while this one
  // holds it. Thousands of 4000-byte rows outgrow SQLite's default page cache, so changed pages
  // reach the file before a commit, and the journal is needed to undo them.
  const auto run = storage_test::killWriter(
      [path](storage_test::WriterProgress& progress) {
        sqlite::Connection c;
        if (!c.open(path, {}, nullptr) || !c.exec("BEGIN IMMEDIATE", nullptr)) return;
        sqlite::Statement insert = c.prepare("INSERT INTO t VALUES (?, randomblob(4000))", nullptr);
        for (int i = 1;; ++i) {
          insert.reset();
          if (!insert.bindInteger(1, i) || !insert.run(nullptr)) return;
          if (i % 100 == 0) progress.acknowledge(i);
        }
      },
      3000);
  ASSERT_TRUE(run.killed);
  // Without a journal left behind, the deletion below would have nothing special to cope with.
  ASSERT_TRUE(ns::FileManager::fileExistsAtPath(path_ + "-journal"));

  EXPECT_TRUE(store->closeAndDeleteDatabase());
  // The journal has to go along with the database. SQLite would otherwise roll a leftover one back
  // into the new file of the same name and damage it.
  for (const std::string& file : sqlite::databaseFiles(path_)) EXPECT_FALSE(ns::FileManager::fileExistsAtPath(file));
  MonitorReports reports;
  auto fresh = open();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->tableExists("t", nullptr), false);
  EXPECT_TRUE(reports.withCode(34024).empty()) << "the new file was sound from the start";
  EXPECT_TRUE(fresh->sqliteHandle()->checkIntegrity(nullptr));
}

// ---- Transactions -----------------------------------------------------------------

TEST_F(VUZSqliteStoreTest, TransactionsKeepAllOrNothingAndNestAsSavepoints) {
  // The two flags are what the outer and inner blocks return, and kept lists the ids that must
  // then be in the file. The outer block adds 1, the inner one adds 2.
  struct Case {
    const char* name;
    bool outer;
    bool inner;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"both keep", true, true, {1, 2}},
      {"inner refuses", true, false, {1}},
      {"outer refuses", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = open();
      ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
      // The database outlives each round of the loop, so rows kept by the previous case are
      // cleared first.
      ASSERT_TRUE(store->deleteAllRecordsFromTableWithName("t", nullptr));
      ns::Error outerError, innerError;
      const bool outer = store->performTransactionWithError(&outerError, [&] {
        if (!store->upsertRecord({{"id", 1}}, "t", nullptr)) return false;
        // The inner result is ignored on purpose: a refused inner transaction undoes row 2 and
        // leaves the outer one free to keep row 1. When the outer block refuses, row 2 goes too,
        // although the inner transaction had succeeded.
        store->performTransactionWithError(&innerError, [&] {
          // The upsert comes before the flag, so a refusing block has really written a row that
          // must be undone.
          return store->upsertRecord({{"id", 2}}, "t", nullptr) && c.inner;
        });
        return c.outer;
      });
      EXPECT_EQ(outer, c.outer);
      if (!c.outer) EXPECT_EQ(describe(outerError), std::string(VUZErrorDomain) + " 3: Transaction failed");
      if (!c.inner) EXPECT_EQ(describe(innerError), std::string(VUZErrorDomain) + " 3: Transaction failed");
      EXPECT_FALSE(store->sqliteHandle()->inTransaction());
    }
    EXPECT_EQ(sqlitetest::integers(*raw(), "SELECT id FROM t ORDER BY id"), c.kept);
  }
}

TEST_F(VUZSqliteStoreTest, AnExceptionInTheBlockRollsBackAndReachesTheCaller) {
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  // The exception must pass through the store, but only after the rollback; an open transaction
  // left behind would swallow later writes.
  EXPECT_THROW(store->performTransactionWithError(nullptr,
                                                  [&]() -> bool {
                                                    store->upsertRecord({{"id", 1}}, "t", nullptr);
                                                    throw std::runtime_error("boom");
                                                  }),
               std::runtime_error);
  EXPECT_FALSE(store->sqliteHandle()->inTransaction());
  EXPECT_EQ(count(*store, "t"), 0);
}

TEST_F(VUZSqliteStoreTest, AWriterKilledInsideALongTransactionLeavesNoPartialRows) {
  SKIP_FORKS_UNDER_TSAN();
  {
    // The block closes this store, as the child could not open its own while the parent holds the
    // file. The store opened at the end of each round is released in time for the same reason.
    auto store = open();
    ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  }
  const std::string path = path_;
  // Round r commits one row with id -1 - r, which cannot clash with the positive ids of the
  // unfinished transaction. After the kill the count must be r + 1: 1, 2, then 3.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto run = storage_test::killWriter(
        [path, round](storage_test::WriterProgress& progress) {
          auto store = VUZSqliteStore::initWithDatabasePath(path, nullptr);
          if (!store) return;
          // One committed row per round, then a transaction that never ends.
          if (!store->upsertRecord({{"id", -1 - round}}, "t", nullptr)) return;
          progress.acknowledge(0);
          store->performTransactionWithError(nullptr, [&] {
            for (int i = 1;; ++i) {
              if (!store->upsertRecord({{"id", i}, {"v", ns::Data(3000, static_cast<std::uint8_t>(i))}}, "t", nullptr)) {
                return false;
              }
              if (i % 50 == 0) progress.acknowledge(i);
            }
          });
        },
        2000, std::chrono::milliseconds(5));
    ASSERT_TRUE(run.killed);
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->sqliteHandle()->checkIntegrity(nullptr));
    EXPECT_EQ(count(*store, "t"), round + 1) << "only the committed rows";
  }
  // A file left by a killed writer is recovered from its journal and must not be taken for a
  // damaged one.
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path_ + ".corrupt"));
}

// ---- Tables -----------------------------------------------------------------------

TEST_F(VUZSqliteStoreTest, ExistingTablesAreCheckedAgainstTheirDescription) {
  // The column list is the expected order after a success; the message matters only for a refusal.
  struct Case {
    const char* name;
    const char* existing;
    bool accepted;
    const char* message;
    std::vector<std::string> columns;
  };
  // SQLite appends an added column at the end. A table with y, a, b lacks the add-ons z and x, so
  // it ends as y, a, b, z, x. An unknown NOT NULL column without a default is refused because an
  // insert that does not name it would fail.
  const Case cases[] = {
      {"add-on columns added in list order", "CREATE TABLE t (a TEXT, b INTEGER)", true, "",
       {"a", "b", "z", "y", "x"}},
      {"one add-on present", "CREATE TABLE t (y TEXT, a TEXT, b INTEGER)", true, "", {"y", "a", "b", "z", "x"}},
      {"unknown nullable column kept", "CREATE TABLE t (a TEXT, b INTEGER, old TEXT)", true, "",
       {"a", "b", "old", "z", "y", "x"}},
      {"unknown NOT NULL column", "CREATE TABLE t (a TEXT, b INTEGER, old TEXT NOT NULL)", false,
       "Table contains unknown non-optional columns", {}},
      {"required column missing", "CREATE TABLE t (a TEXT)", false, "Table is missing required columns", {}},
  };
  const VUZColumnInfo elementary = {{"a", "TEXT"}, {"b", "INTEGER"}};
  // The names run against the alphabet, so adding them in sorted order instead of list order would
  // be noticed.
  const VUZColumnInfo addOns = {{"z", "TEXT"}, {"y", "TEXT"}, {"x", "REAL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open();
    ASSERT_TRUE(store->executeSQL("DROP TABLE IF EXISTS t", nullptr));
    ASSERT_TRUE(store->executeSQL(c.existing, nullptr));
    ns::Error error;
    EXPECT_EQ(store->ensureTableWithName("t", elementary, addOns, &error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(store->columnsForTableWithName("t", nullptr), c.columns);
    } else {
      EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 2: " + c.message);
    }
  }
}

TEST_F(VUZSqliteStoreTest, AFreshTableHasItsPrimaryKeyConstraint) {
  auto store = open();
  // The last entry is no column but a table constraint, given as a pair like the others: its name
  // and its text together read PRIMARY KEY (a, b).
  const VUZColumnInfo pairs = {{"a", "TEXT NOT NULL"}, {"b", "INTEGER NOT NULL"}, {"PRIMARY KEY", "(a, b)"}};
  ASSERT_TRUE(store->ensureTableWithName("t", pairs, {}, nullptr));
  ASSERT_TRUE(store->upsertRecord({{"a", "x"}, {"b", 1}}, "t", nullptr));
  ASSERT_TRUE(store->upsertRecord({{"a", "x"}, {"b", 1}}, "t", nullptr));
  ASSERT_TRUE(store->upsertRecord({{"a", "x"}, {"b", 2}}, "t", nullptr));
  // The second upsert of ("x", 1) replaces the first, while ("x", 2) differs in half of the key
  // and makes a row of its own.
  EXPECT_EQ(count(*store, "t"), 2);
}

// An old version of a table: columns in another order, one declared INTEGER
// that is now REAL, no add-on column yet.
class VUZSqliteStoreMigrationTest : public VUZSqliteStoreTest {
 protected:
  // The SQL in writeOldTable has the same number as a literal, so the two must change together.
  static constexpr int kRows = 10000;
  // These still describe value as INTEGER. The tests pass the new type separately, as the last map
  // given to ensureTableWithName, which is what sets off the rebuild.
  const VUZColumnInfo elementary_ = {{"id", "TEXT NOT NULL PRIMARY KEY"}, {"name", "TEXT"}, {"value", "INTEGER NOT NULL"}};
  const VUZColumnInfo addOns_ = {{"note", "TEXT DEFAULT 'none'"}};

  void writeOldTable() {
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path_), true, nullptr));
    auto c = raw();
    sqlitetest::execOrFail(*c, "CREATE TABLE test_table (value INTEGER NOT NULL, id TEXT NOT NULL PRIMARY KEY, name TEXT)");
    // The values run from -4998999997 for i = 1 to 5000030000 for i = 10000: both signs, beyond 32
    // bits, yet exact as doubles. Each seventh name is NULL and the others hold a non-ASCII
    // letter, so a careless copy would show.
    sqlitetest::execOrFail(*c,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                           "INSERT INTO test_table SELECT i * 1000003 - 5000000000, 'id-' || i, "
                           "CASE WHEN i % 7 = 0 THEN NULL ELSE 'näme ' || i END FROM n");
  }

  // Naming the columns and ordering by id makes the results comparable before and after a rebuild
  // that moves the columns.
  std::vector<VUZRecord> rows(VUZSqliteStore& store) {
    ns::Error error;
    auto records = store.recordsForQuery("SELECT id, name, value FROM test_table ORDER BY id", {}, &error);
    EXPECT_TRUE(records) << describe(error);
    return records.value_or(std::vector<VUZRecord>{});
  }
};

TEST_F(VUZSqliteStoreMigrationTest, AChangedColumnTypeRebuildsTheTableWithIdenticalRows) {
  writeOldTable();
  auto store = open();
  std::vector<VUZRecord> expected = rows(*store);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kRows));
  // A REAL column hands back doubles, so the expected integers are converted first.
  for (VUZRecord& r : expected) r["value"] = ns::Value(static_cast<double>(r.at("value").asInteger()));

  ns::Error error;
  ASSERT_TRUE(store->ensureTableWithName("test_table", elementary_, addOns_, {{"value", "REAL NOT NULL"}}, &error))
      << describe(error);
  // The old table had value first. The rebuilt one follows the order of the description, with the
  // add-on column last.
  EXPECT_EQ(store->columnsForTableWithName("test_table", nullptr),
            (std::vector<std::string>{"id", "name", "value", "note"}));
  EXPECT_EQ(store->columnInfoForTableWithName("test_table", nullptr),
            (std::map<std::string, std::string>{{"id", "TEXT"}, {"name", "TEXT"}, {"value", "REAL"}, {"note", "TEXT"}}));
  EXPECT_EQ(rows(*store), expected);
  // The old table had no note column, so the copied rows must have taken the default.
  EXPECT_EQ(store->rowCountForTableWithName("test_table", "note", ns::Value("none"), nullptr), kRows);
  EXPECT_EQ(store->tableExists("test_table_old", nullptr), false);

  // Ensured again, the table is left alone: no schema change at all.
  const auto schemaVersion = raw()->pragmaInteger("schema_version", nullptr);
  ASSERT_TRUE(store->ensureTableWithName("test_table", elementary_, addOns_, {{"value", "REAL NOT NULL"}}, &error))
      << describe(error);
  EXPECT_EQ(raw()->pragmaInteger("schema_version", nullptr), schemaVersion);
  store.reset();
  EXPECT_TRUE(raw()->checkIntegrity(nullptr));
}

TEST_F(VUZSqliteStoreMigrationTest, AFailedRebuildLeavesTheTableAsItWas) {
  writeOldTable();
  auto store = open();
  const std::vector<VUZRecord> before = rows(*store);
  const auto columnsBefore = store->columnInfoForTableWithName("test_table", nullptr);
  ns::Error error;
  // Every old row breaks the new column's check, so the copy fails.
  EXPECT_FALSE(store->ensureTableWithName("test_table", elementary_, {},
                                          {{"value", "REAL NOT NULL CHECK (value > 1e300)"}}, &error));
  // The error is that of a transaction, which holds the whole rebuild. SQLite can roll back schema
  // changes too, so the columns and rows return and no helper table remains.
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 3: Transaction failed");
  EXPECT_EQ(store->columnInfoForTableWithName("test_table", nullptr), columnsBefore);
  EXPECT_EQ(rows(*store), before);
  EXPECT_EQ(store->tableExists("test_table_old", nullptr), false);
}

// ---- Queries ----------------------------------------------------------------------

TEST_F(VUZSqliteStoreTest, AStepErrorInTheMiddleOfAReadIsAFailureNotTheEnd) {
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", kValueTable, {}, nullptr));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(store->upsertRecord({{"id", i}}, "t", nullptr));
  // abs() of the smallest integer overflows: the third row fails to compute.
  const std::string failing = "SELECT CASE WHEN id = 3 THEN abs(-9223372036854775807 - 1) ELSE id END AS x FROM t ORDER BY id";
  ns::Error error;
  // A loop that took any step result other than a row for the end would return two records here
  // and hide the failure.
  EXPECT_FALSE(store->recordsForQuery(failing, {}, &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.userInfo.at(std::string(VUZMonitorContextKey)).asString().substr(0, 14), "query records,");

  // Clearing the error keeps the next checks from passing on values left by the previous call.
  error = {};
  EXPECT_FALSE(store->numberForQuery("SELECT abs(-9223372036854775807 - 1)", {}, &error));
  EXPECT_EQ(error.code, 3);
  EXPECT_NE(error.localizedDescription().find("\"query numeric result\""), std::string::npos);
}

TEST_F(VUZSqliteStoreTest, QueriesAnswerWhatTheRowsHold) {
  auto store = open();
  ASSERT_TRUE(store->ensureTableWithName("t", {{"id", "integer NOT NULL PRIMARY KEY"}, {"n", "integer"}, {"r", "REAL"}},
                                         {}, nullptr));
  // Column r is not given and stays NULL, while n becomes 10, 20, 30 and 40. The sums below start
  // from these.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(store->upsertRecord({{"id", i}, {"n", i * 10}}, "t", nullptr));
  ns::Error error;

  EXPECT_EQ(store->numberForQuery("SELECT n FROM t WHERE id = ?", {2}, &error), ns::Value(20));
  EXPECT_EQ(store->numberForQuery("SELECT r FROM t WHERE id = 1", {}, &error), std::nullopt) << "NULL: none";
  error = {};
  // An empty result has several causes: a NULL, no row, or a value that is not a number. The error
  // tells the last two apart, with codes 3 and 1.
  EXPECT_EQ(store->numberForQuery("SELECT n FROM t WHERE id = 99", {}, &error), std::nullopt);
  EXPECT_EQ(error.code, 3) << "no row";
  EXPECT_EQ(store->numberForQuery("SELECT 'x'", {}, &error), std::nullopt);
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 1: Found result that was not numeric");

  // No matching row is a success with an empty list; a failed query gives no list at all.
  EXPECT_EQ(store->recordsForQuery("SELECT id FROM t WHERE id > 99", {}, &error), std::vector<VUZRecord>{});
  // A query has to start with SELECT, in upper or lower case as the later reads show. This one is
  // valid SQL and reads only, but is refused for its first word.
  EXPECT_FALSE(store->recordsForQuery("WITH x AS (SELECT 1) SELECT * FROM x", {}, &error));
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 1: Received invalid select query");
  // Whatever follows the semicolon counts as another statement, even a single space or line break.
  for (const char* query : {"SELECT 1; SELECT 2", "SELECT id FROM t WHERE id = 1; ", "SELECT 1;\n"}) {
    EXPECT_FALSE(store->recordsForQuery(query, {}, &error)) << query;
    EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 1: Query contained more than one SQL statement.") << query;
  }
  EXPECT_FALSE(store->recordsForQuery("SELECT id FROM t WHERE id = ?", {}, &error));
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 1: Received empty parameters");

  MonitorReports reports;
  // The index counts from 0 and the refused record is left out: 0 and 1 are accepted, 2 is
  // refused, so two records come back. Refusing the first one gives an empty list, not a failure.
  const auto stopAtThird = [](std::int32_t index, const VUZRecord&) { return index < 2; };
  EXPECT_EQ(store->recordsForQuery("select id from t order by id", {}, &error, stopAtThird)->size(), 2u);
  EXPECT_EQ(store->recordsForQuery("Select id from t", {}, &error, [](std::int32_t, const VUZRecord&) {
    return false;
  }), std::vector<VUZRecord>{});
  EXPECT_EQ(reports.withCode(34005).size(), 1u);

  // The result is the number of rows deleted, so 0 here means that nothing matched, not that the
  // call failed.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "id > ?", {99}, &error), 0);
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "id > ?", {3}, &error), 1);
  EXPECT_TRUE(store->increaseColumn("n", 5, "t", "id <= ?", {2}, &error)) << describe(error);
  // Row 4 is gone and rows 1 and 2 each grew by 5: 15 + 25 + 30 = 70.
  EXPECT_EQ(store->numberForQuery("SELECT sum(n) FROM t", {}, &error), ns::Value(70));
  EXPECT_FALSE(store->increaseColumn("r", 5, "t", "id = 1", {}, &error));
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 1: Column type is not integer.");
  EXPECT_FALSE(store->increaseColumn("missing", 5, "t", "id = 1", {}, &error));
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) + " 1: Invalid column or table name");

  EXPECT_TRUE(store->updateRecord({{"r", 1.5}}, "t", "id", ns::Value(1), &error));
  // An empty value writes NULL into each row. count(n) skips NULLs, which is why it gives 0 below
  // while the rows are still there.
  EXPECT_TRUE(store->updateAllRecordsInTableWithName("t", "n", ns::Value(), &error));
  EXPECT_EQ(store->rowCountForTableWithName("t", "r", ns::Value(1.5), &error), 1);
  EXPECT_EQ(store->numberForQuery("SELECT count(n) FROM t", {}, &error), ns::Value(0));
  EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "id", ns::Value(1), &error));
  // Rows 2 and 3 are left, after 4 and then 1 were deleted.
  EXPECT_EQ(count(*store, "t"), 2);
}

TEST_F(VUZSqliteStoreTest, TableCopiesGoByColumnName) {
  auto store = open();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE a (x INTEGER, y TEXT, only_a TEXT)", nullptr));
  ASSERT_TRUE(store->executeSQL("INSERT INTO a VALUES (1, 'one', 'dropped')", nullptr));
  // The shared columns stand in another order and one differs in letter case. A copy by position
  // would put 1 into only_b; by name, only_a is dropped and only_b stays NULL.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE b (only_b TEXT, Y TEXT, x INTEGER)", nullptr));
  ns::Error error;
  ASSERT_TRUE(store->copyContentsFromTable("a", "b", &error)) << describe(error);
  EXPECT_EQ(store->recordsForQuery("SELECT * FROM b", {}, &error),
            (std::vector<VUZRecord>{{{"only_b", ns::Value()}, {"Y", "one"}, {"x", 1}}}));
  // The new table comes first and its model second. Columns are taken over, rows are not asked
  // for.
  ASSERT_TRUE(store->createEmptyTable("c", "a", &error));
  EXPECT_EQ(store->columnsForTableWithName("c", nullptr), (std::vector<std::string>{"x", "y", "only_a"}));
  ASSERT_TRUE(store->executeSQL("CREATE TABLE d (z TEXT)", nullptr));
  // Tables without a common column make the copy fail, so a caller cannot mistake it for a copy of
  // an empty table.
  EXPECT_FALSE(store->copyContentsFromTable("a", "d", &error));
  EXPECT_EQ(error.code, 2);
}

TEST_F(VUZSqliteStoreTest, SQLiteFailuresDescribeTheOperationAndTheFile) {
  auto store = open();
  ns::Error error;
  // The missing table is found while the statement is prepared, so that is the operation named,
  // with SQLite's general error code 1.
  EXPECT_FALSE(store->executeSQL("SELECT * FROM missing", &error));
  EXPECT_EQ(describe(error), std::string(VUZErrorDomain) +
                                 " 3: Database operation \"prepare statement\" failed with sqlite code 1 and error "
                                 "message \"no such table: missing\"");
  EXPECT_EQ(error.userInfo.at(std::string(VUZMonitorContextKey)), ns::Value("prepare statement,1,A"));
  // Taking away write permission changes the last field of the context from A to NA. Root is not
  // bound by file permissions, so the expected text depends on the user running the test. An empty
  // operation name is replaced by "Unknown operation".
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  EXPECT_EQ(store->monitorContextForDatabaseOperation(""), geteuid() == 0 ? "Unknown operation,1,A" : "Unknown operation,1,NA");
}

}  // namespace
