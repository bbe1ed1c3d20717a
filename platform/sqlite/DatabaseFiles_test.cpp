#include "sqlite/DatabaseFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sqlite/SqliteTestSupport.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace {

using sqlite::Connection;
using sqlitetest::describe;
using sqlitetest::execOrFail;
using sqlitetest::integers;
using sqlitetest::openOrFail;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A database of 100 rows whose writer died inside a transaction that had
// already overwritten pages of the main file: the journal beside it is hot.
void leaveHotJournal(const std::string& path) {
  {
    Connection db;
    openOrFail(db, path);
    execOrFail(db, "CREATE TABLE t (x INTEGER, pad TEXT)");
    execOrFail(db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
               " INSERT INTO t SELECT i, printf('%.500c', 'p') FROM n");
  }
  const int child = testsupport::runInChild([&] {
    Connection db;
    if (!db.open(path, {}, nullptr)) return 1;
    // A one-page cache spills changed pages into the main file before COMMIT.
    if (!db.exec("PRAGMA cache_size = 1; BEGIN; UPDATE t SET pad = printf('%.900c', 'q'); DELETE FROM t WHERE x > 50",
                 nullptr)) {
      return 2;
    }
    _exit(0);  // no COMMIT, no ROLLBACK, no close
  });
  ASSERT_EQ(child, 0);
  ASSERT_TRUE(exists(path + "-journal"));
}

class DatabaseFiles : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  const std::string path_ = dir_.path() + "/store.db";
  const std::string aside_ = dir_.path() + "/store.db.bad";
};

// Removing the main file alone would leave the journal to be rolled into the
// next database made at the path.
TEST_F(DatabaseFiles, RemovingTakesTheJournalAlong) {
  leaveHotJournal(path_);
  ns::Error e;
  ASSERT_TRUE(sqlite::removeDatabaseFiles(path_, &e)) << describe(e);
  for (const auto& file : sqlite::databaseFiles(path_)) EXPECT_FALSE(exists(file)) << file;
  Connection fresh;
  openOrFail(fresh, path_);
  execOrFail(fresh, "CREATE TABLE u (y)");
  EXPECT_TRUE(fresh.checkIntegrity(&e)) << describe(e);
  EXPECT_EQ(fresh.tableExists("t", &e), false);
  // Nothing there is no failure either.
  ASSERT_TRUE(fresh.close(&e));
  EXPECT_TRUE(sqlite::removeDatabaseFiles(path_, &e));
  EXPECT_TRUE(sqlite::removeDatabaseFiles(path_, &e));
}

TEST_F(DatabaseFiles, MovingKeepsTheSetTogether) {
  // A stale log at the destination must not meet the moved file.
  std::ofstream(aside_ + "-wal") << "stale";
  leaveHotJournal(path_);
  ns::Error e;
  ASSERT_TRUE(sqlite::moveDatabaseFiles(path_, aside_, &e)) << describe(e);
  for (const auto& file : sqlite::databaseFiles(path_)) EXPECT_FALSE(exists(file)) << file;
  EXPECT_FALSE(exists(aside_ + "-wal"));
  // The journal came along and undoes the dead writer's transaction.
  Connection moved;
  openOrFail(moved, aside_);
  EXPECT_TRUE(moved.checkIntegrity(&e)) << describe(e);
  EXPECT_EQ(integers(moved, "SELECT count(*) FROM t WHERE length(pad) = 500"), std::vector<std::int64_t>{100});
}

TEST_F(DatabaseFiles, FailuresNameTheFile) {
  ASSERT_EQ(mkdir((path_ + "-wal").c_str(), 0700), 0);
  std::ofstream(path_ + "-wal/keep") << "x";
  ns::Error e;
  EXPECT_FALSE(sqlite::removeDatabaseFiles(path_, &e));
  EXPECT_EQ(e.domain, ns::NSPOSIXErrorDomain);
  EXPECT_EQ(e.userInfo.at(ns::NSFilePathErrorKey), ns::Value(path_ + "-wal"));
}

}  // namespace
