#include "sqlite/Transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlite/SqliteTestSupport.h"
#include "testsupport/TestHome.h"

namespace {

using sqlite::Connection;
using sqlite::Savepoint;
using sqlite::Transaction;
using sqlitetest::describe;
using sqlitetest::execOrFail;
using sqlitetest::integers;
using sqlitetest::openOrFail;
using Rows = std::vector<std::int64_t>;

class SqliteTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    openOrFail(db_, path_);
    execOrFail(db_, "CREATE TABLE t (x INTEGER)");
  }
  void insert(int x) { execOrFail(db_, "INSERT INTO t VALUES (" + std::to_string(x) + ")"); }
  Rows rows() { return integers(db_, "SELECT x FROM t ORDER BY x"); }

  testsupport::TempDir dir_;
  const std::string path_ = dir_.path() + "/test.db";
  Connection db_;
};

TEST_F(SqliteTransaction, CommitKeepsAndRollbackOrScopeEndUndoes) {
  ns::Error e;
  {
    Transaction tx(db_);
    ASSERT_TRUE(tx.begin(Transaction::Kind::Immediate, &e)) << describe(e);
    insert(1);
    ASSERT_TRUE(tx.commit(&e)) << describe(e);
  }
  {
    Transaction tx(db_);
    ASSERT_TRUE(tx.begin(Transaction::Kind::Deferred, &e));
    insert(2);
    ASSERT_TRUE(tx.rollback(&e));
  }
  EXPECT_THROW(
      {
        Transaction tx(db_);
        ASSERT_TRUE(tx.begin(Transaction::Kind::Exclusive, &e));
        insert(3);
        throw std::runtime_error("the work fails half-way");
      },
      std::runtime_error);
  EXPECT_FALSE(db_.inTransaction());
  EXPECT_EQ(rows(), Rows{1});

  // SQLite does not nest BEGIN: the inner one fails and the outer goes on.
  Transaction outer(db_);
  ASSERT_TRUE(outer.begin(Transaction::Kind::Deferred, &e));
  insert(4);
  Transaction inner(db_);
  EXPECT_FALSE(inner.begin(Transaction::Kind::Deferred, &e));
  EXPECT_TRUE(db_.inTransaction());
  ASSERT_TRUE(outer.commit(&e)) << describe(e);
  EXPECT_EQ(rows(), (Rows{1, 4}));
}

TEST_F(SqliteTransaction, ANestedSavepointRolledBackKeepsTheOuterWork) {
  ns::Error e;
  for (bool insideTransaction : {true, false}) {
    SCOPED_TRACE(insideTransaction ? "inside a transaction" : "outermost savepoint");
    execOrFail(db_, "DELETE FROM t");
    Transaction tx(db_);
    if (insideTransaction) ASSERT_TRUE(tx.begin(Transaction::Kind::Immediate, &e));
    Savepoint outer(db_);
    ASSERT_TRUE(outer.begin(&e)) << describe(e);
    insert(1);
    {
      Savepoint middle(db_);
      ASSERT_TRUE(middle.begin(&e));
      insert(2);
      Savepoint inner(db_);
      ASSERT_TRUE(inner.begin(&e));
      insert(3);
      ASSERT_TRUE(inner.rollback(&e)) << describe(e);
      insert(4);
      ASSERT_TRUE(middle.release(&e)) << describe(e);
    }
    {
      Savepoint dropped(db_);
      ASSERT_TRUE(dropped.begin(&e));
      insert(5);
      // Goes out of scope still open: rolled back.
    }
    EXPECT_TRUE(db_.inTransaction());
    ASSERT_TRUE(outer.release(&e)) << describe(e);
    EXPECT_EQ(db_.inTransaction(), insideTransaction);
    if (insideTransaction) ASSERT_TRUE(tx.commit(&e)) << describe(e);
    EXPECT_EQ(rows(), (Rows{1, 2, 4}));
  }
}

// A table's generation is what a cache of its rows inside a transaction
// trusts: it must move at every way its rows can change as this connection
// sees them, and stay for reads and for writes of other tables.
struct GenerationCase {
  const char* name;
  const char* watched;
  // Run inside the transaction before the generation is read.
  const char* before;
  std::function<void(Connection&)> change;
  bool moves;
};

void runCached(Connection& db, const std::string& sql) {
  ns::Error e;
  sqlite::Statement s = db.cached(sql, &e);
  ASSERT_TRUE(s) << describe(e);
  ASSERT_TRUE(s.run(&e)) << sql << ": " << describe(e);
}

TEST_F(SqliteTransaction, ATablesGenerationMovesWithEveryChangeOfItsRows) {
  const auto cached = [](const char* sql) { return [sql](Connection& db) { runCached(db, sql); }; };
  const std::vector<GenerationCase> cases = {
      {"a read of it", "t", "", cached("SELECT count(*) FROM t"), false},
      {"a write of another table", "t", "", cached("INSERT INTO u VALUES (1)"), false},
      {"a committed savepoint of another table", "t", "SAVEPOINT s; INSERT INTO u VALUES (1)", cached("RELEASE s"),
       false},
      {"an insert", "t", "", cached("INSERT INTO t VALUES (7)"), true},
      {"an update", "t", "", cached("UPDATE t SET x = x + 1"), true},
      {"a delete of every row (no row-by-row delete)", "t", "", cached("DELETE FROM t"), true},
      {"a write of a table without row IDs", "w", "", cached("INSERT INTO w VALUES (1, 2)"), true},
      {"a trigger of another table's write", "t", "", cached("INSERT INTO v VALUES (1)"), true},
      {"text run by exec", "t", "", [](Connection& db) { execOrFail(db, "DELETE FROM t WHERE x = 1"); }, true},
      {"a rollback to a savepoint", "t", "SAVEPOINT s; INSERT INTO t VALUES (8)", cached("ROLLBACK TO s"), true},
      {"the savepoint class's rollback", "t", "",
       [](Connection& db) {
         ns::Error e;
         Savepoint savepoint(db);
         ASSERT_TRUE(savepoint.begin(&e)) << describe(e);
         runCached(db, "INSERT INTO u VALUES (2)");
         ASSERT_TRUE(savepoint.rollback(&e)) << describe(e);
       },
       true},
      {"a change of the schema", "t", "", cached("ALTER TABLE u ADD COLUMN y"), true},
      // What was kept holds into the next transaction while no other
      // connection commits between the two.
      {"the end of a transaction that wrote another table", "t", "INSERT INTO u VALUES (3)",
       [](Connection& db) {
         runCached(db, "COMMIT");
         runCached(db, "BEGIN");
       },
       false},
      {"the end of a transaction that only read", "t", "",
       [](Connection& db) {
         runCached(db, "COMMIT");
         runCached(db, "BEGIN");
       },
       false},
      {"the end of a transaction begun by a savepoint", "t", "COMMIT; SAVEPOINT outer",
       [](Connection& db) {
         runCached(db, "RELEASE outer");
         runCached(db, "SAVEPOINT outer");
       },
       false},
      {"another connection's commit between two transactions", "t", "",
       [](Connection& db) {
         runCached(db, "COMMIT");
         Connection other;
         openOrFail(other, db.path());
         execOrFail(other, "INSERT INTO u VALUES (4)");
         runCached(db, "BEGIN");
       },
       true},
      // The deferred BEGIN takes no lock: the look starts the read.
      {"another connection's commit after a deferred begin, before any read", "t", "",
       [](Connection& db) {
         runCached(db, "COMMIT");
         runCached(db, "BEGIN");
         Connection other;
         openOrFail(other, db.path());
         execOrFail(other, "INSERT INTO t VALUES (5)");
       },
       true},
      {"a transaction's end run by exec", "t", "",
       [](Connection& db) { execOrFail(db, "COMMIT; BEGIN"); }, true},
      {"a rollback of the transaction", "t", "",
       [](Connection& db) {
         runCached(db, "ROLLBACK");
         runCached(db, "BEGIN");
       },
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const GenerationCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Connection db;
    openOrFail(db, dir_.path() + "/generation" + std::to_string(i) + ".db");
    execOrFail(db,
               "CREATE TABLE t (x INTEGER); CREATE TABLE u (x INTEGER); CREATE TABLE v (x INTEGER); "
               "CREATE TABLE w (k INTEGER PRIMARY KEY, x INTEGER) WITHOUT ROWID; "
               "CREATE TRIGGER v_to_t AFTER INSERT ON v BEGIN INSERT INTO t VALUES (new.x); END; "
               "INSERT INTO t VALUES (1), (2)");
    execOrFail(db, "BEGIN");
    if (*c.before) execOrFail(db, c.before);
    const std::uint64_t before = db.tableGeneration(c.watched);
    c.change(db);
    EXPECT_EQ(db.tableGeneration(c.watched) != before, c.moves);
    // Names compare without regard to case.
    EXPECT_EQ(db.tableGeneration("T"), db.tableGeneration("t"));
    if (db.inTransaction()) execOrFail(db, "ROLLBACK");
  }
  // Another connection never gives a number this one gave.
  Connection other;
  openOrFail(other, path_);
  EXPECT_NE(other.tableGeneration("t"), db_.tableGeneration("t"));
}

// With write-ahead logging another connection commits while this one's
// transaction reads an older snapshot; its commit shows at the next.
TEST_F(SqliteTransaction, AnotherConnectionsCommitMovesTheNumbersUnderWriteAheadLogging) {
  ns::Error e;
  ASSERT_TRUE(db_.enableWriteAheadLog(&e)) << describe(e);
  Connection other;
  openOrFail(other, path_);
  runCached(db_, "BEGIN");
  runCached(db_, "SELECT count(*) FROM t");
  const std::uint64_t first = db_.tableGeneration("t");
  execOrFail(other, "INSERT INTO t VALUES (9)");
  EXPECT_EQ(db_.tableGeneration("t"), first) << "inside the transaction its snapshot holds";
  runCached(db_, "COMMIT");
  runCached(db_, "BEGIN");
  const std::uint64_t second = db_.tableGeneration("t");
  EXPECT_NE(second, first);
  runCached(db_, "COMMIT");
  runCached(db_, "BEGIN");
  EXPECT_EQ(db_.tableGeneration("t"), second) << "nobody else committed";
  runCached(db_, "COMMIT");
}

// After a refused COMMIT, SQLite may keep the transaction open; whatever ran
// next would then commit work the caller was told had failed, or fail to begin.
TEST_F(SqliteTransaction, AFailedCommitLeavesNoOpenTransaction) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> setUp;  // before BEGIN
    std::function<void()> work;              // inside the transaction
    std::int64_t primaryCode;
  };
  std::unique_ptr<sqlite::Statement> reader;
  Connection other;
  const std::vector<Case> cases = {
      {"deferred foreign key still violated",
       [](Connection& db) {
         execOrFail(db, "PRAGMA foreign_keys = ON");
         execOrFail(db,
                    "CREATE TABLE IF NOT EXISTS child (p INTEGER REFERENCES t (x) DEFERRABLE INITIALLY DEFERRED)");
         execOrFail(db, "CREATE UNIQUE INDEX IF NOT EXISTS t_x ON t (x)");
       },
       [&] {
         insert(1);
         execOrFail(db_, "INSERT INTO child VALUES (99)");
       },
       sqlite::kConstraint},
      {"reader of a rollback-journal file still reading",
       [&](Connection&) {
         openOrFail(other, path_);
         insert(7);
         ns::Error e;
         reader = std::make_unique<sqlite::Statement>(other.prepare("SELECT x FROM t", &e));
         ASSERT_EQ(reader->step(&e), sqlite::Step::Row) << describe(e);
       },
       [&] { insert(1); },
       sqlite::kBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execOrFail(db_, "DELETE FROM t");
    c.setUp(db_);
    const Rows before = rows();
    ns::Error e;
    Transaction tx(db_);
    ASSERT_TRUE(tx.begin(Transaction::Kind::Deferred, &e));
    c.work();
    EXPECT_FALSE(tx.commit(&e));
    EXPECT_EQ(sqlite::primaryCode(e), c.primaryCode) << describe(e);
    EXPECT_FALSE(db_.inTransaction());
    EXPECT_FALSE(tx.active());
    reader.reset();
    EXPECT_EQ(rows(), before);
    // The connection takes the next transaction as usual.
    Transaction next(db_);
    ASSERT_TRUE(next.begin(Transaction::Kind::Immediate, &e)) << describe(e);
    insert(2);
    ASSERT_TRUE(next.commit(&e)) << describe(e);
    EXPECT_EQ(integers(db_, "SELECT count(*) FROM t WHERE x = 2"), Rows{1});
  }
}

TEST_F(SqliteTransaction, MisusedCallsAreRefusedWithoutHarm) {
  ns::Error e;
  Transaction tx(db_);
  EXPECT_FALSE(tx.commit(&e));
  EXPECT_EQ(e.code, sqlite::kMisuse);
  EXPECT_TRUE(tx.rollback(&e));
  ASSERT_TRUE(tx.begin(Transaction::Kind::Deferred, &e));
  EXPECT_FALSE(tx.begin(Transaction::Kind::Deferred, &e));
  EXPECT_TRUE(tx.active());
  Savepoint sp(db_);
  EXPECT_FALSE(sp.release(&e));
  EXPECT_TRUE(tx.commit(&e));

  Connection closed;
  Transaction none(closed);
  EXPECT_FALSE(none.begin(Transaction::Kind::Deferred, &e));
  EXPECT_EQ(e.code, sqlite::kMisuse);
  Savepoint noSavepoint(closed);
  EXPECT_FALSE(noSavepoint.begin(&e));
}

// Another process holds the lock: it is waited for up to the busy time-out,
// then reported as busy, never as damage, and the file is left as it was.
TEST_F(SqliteTransaction, ALockOfAnotherProcessIsWaitedForThenReportedBusy) {
  insert(1);
  struct Case {
    const char* name;
    const char* takeLock;  // in the other process
    bool walFirst;
    std::function<bool(Connection&, ns::Error*)> attempt;
  };
  const std::vector<Case> cases = {
      {"write lock, wal file", "BEGIN IMMEDIATE", true,
       [](Connection& db, ns::Error* e) {
         Transaction tx(db);
         return tx.begin(Transaction::Kind::Immediate, e) && tx.commit(e);
       }},
      {"write lock, rollback journal", "BEGIN EXCLUSIVE", false,
       [](Connection& db, ns::Error* e) { return db.checkIntegrity(e); }},
      // Switching the journal mode answers busy without SQLite's own waiting.
      {"read lock while switching to write-ahead logging", "SELECT x FROM t", false,
       [](Connection& db, ns::Error* e) { return db.enableWriteAheadLog(e); }},
  };
  ASSERT_TRUE(db_.close(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error e;
    {
      Connection setUp;
      openOrFail(setUp, path_);
      ASSERT_TRUE(setUp.setPragma("journal_mode", c.walFirst ? "WAL" : "DELETE", &e)) << describe(e);
    }
    {
      sqlitetest::LockHolder holder(path_, c.takeLock);
      ASSERT_TRUE(holder.held());
      Connection db;
      openOrFail(db, path_, 100);
      EXPECT_FALSE(c.attempt(db, &e));
      EXPECT_TRUE(sqlite::isBusy(e)) << describe(e);
      EXPECT_FALSE(db.inTransaction());
      EXPECT_EQ(holder.finish(), 0);
    }
    {
      // Let go while this process waits: it gets the lock.
      sqlitetest::LockHolder holder(path_, c.takeLock, 200);
      ASSERT_TRUE(holder.held());
      Connection db;
      openOrFail(db, path_, 30000);
      holder.release();
      EXPECT_TRUE(c.attempt(db, &e)) << describe(e);
      EXPECT_EQ(holder.finish(), 0);
    }
  }
}

}  // namespace
