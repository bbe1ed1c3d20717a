#include "sqlite/Connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sqlite/SqliteTestSupport.h"
#include "sqlite/Transaction.h"
#include "testsupport/TestHome.h"

namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Step;
using sqlite::Type;
using sqlite::Value;
using sqlitetest::describe;
using sqlitetest::execOrFail;
using sqlitetest::openOrFail;

class SqliteConnection : public ::testing::Test {
 protected:
  void SetUp() override { openOrFail(db_, path_); }
  testsupport::TempDir dir_;
  const std::string path_ = dir_.path() + "/test.db";
  Connection db_;
};

struct RoundTripCase {
  const char* name;
  Value value;
  Type type;
};

TEST_F(SqliteConnection, BoundValuesReadBackAsTheyWere) {
  const std::string withNul("a\0b\0", 4);
  const std::vector<RoundTripCase> cases = {
      {"integer", std::int64_t{-9223372036854775807 - 1}, Type::Integer},
      {"double", 0.1, Type::Real},
      {"non-ASCII text", std::string("Grüße ☃ 𝄞"), Type::Text},
      {"text holding NUL", withNul, Type::Text},
      {"empty text", std::string(), Type::Text},
      {"blob", ns::Data{0, 1, 2, 0xff, 0}, Type::Blob},
      {"empty blob", ns::Data{}, Type::Blob},
      {"NULL", nullptr, Type::Null},
  };
  // No declared type: the column keeps each value's own storage class.
  execOrFail(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ns::Error e;
    Statement s = db_.cached("INSERT INTO t (id, v) VALUES (?, ?)", &e);
    ASSERT_TRUE(s) << describe(e);
    {
      // The layer copies: the bound buffer is gone before the row is written.
      Value transient = cases[i].value;
      ASSERT_TRUE(s.bindAll({static_cast<std::int64_t>(i), transient}));
      transient = std::string(16, 'x');
    }
    ASSERT_EQ(s.step(&e), Step::Done) << cases[i].name << ": " << describe(e);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ns::Error e;
    Statement s = db_.cached("SELECT v, typeof(v), length(CAST(v AS BLOB)) FROM t WHERE id = ?", &e);
    ASSERT_TRUE(s) << describe(e);
    s.bindInteger(1, static_cast<std::int64_t>(i));
    ASSERT_EQ(s.step(&e), Step::Row) << describe(e);
    EXPECT_EQ(s.type(0), cases[i].type);
    EXPECT_EQ(s.value(0), cases[i].value);
    if (const auto* text = std::get_if<std::string>(&cases[i].value)) {
      EXPECT_EQ(s.text(0), *text);
      EXPECT_EQ(s.textView(0), *text);
      EXPECT_EQ(s.integer(2), static_cast<std::int64_t>(text->size()));  // stored whole
    }
    if (const auto* blob = std::get_if<ns::Data>(&cases[i].value)) {
      EXPECT_EQ(s.blob(0), *blob);
      const std::span<const std::uint8_t> view = s.blobView(0);
      EXPECT_EQ(ns::Data(view.begin(), view.end()), *blob);
    }
    EXPECT_EQ(s.step(&e), Step::Done);
  }
  // An empty blob is not NULL to SQL either.
  EXPECT_EQ(sqlitetest::integers(db_, "SELECT count(*) FROM t WHERE v IS NULL"), std::vector<std::int64_t>{1});
}

// A failure after some rows must reach the reader as a failure: a reader that
// took it for the end of the rows would go on with half of them.
TEST_F(SqliteConnection, AStepErrorAfterRowsIsAnErrorNotTheEnd) {
  execOrFail(db_, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3), (4)");
  struct Case {
    const char* name;
    int failingRow;
  };
  for (const Case& c : {Case{"first row", 1}, Case{"third row", 3}}) {
    SCOPED_TRACE(c.name);
    ns::Error e;
    // abs() of the smallest integer overflows: an error raised while stepping
    // (rows in insertion order, no sort that would compute them all first).
    Statement s =
        db_.prepare("SELECT CASE WHEN x = ? THEN abs(-9223372036854775807 - 1) ELSE x END FROM t", &e);
    ASSERT_TRUE(s) << describe(e);
    s.bindInteger(1, c.failingRow);
    int rows = 0;
    Step step;
    while ((step = s.step(&e)) == Step::Row) ++rows;
    EXPECT_EQ(step, Step::Error);
    EXPECT_EQ(rows, c.failingRow - 1);
    EXPECT_EQ(e.domain, sqlite::kErrorDomain);
    EXPECT_EQ(sqlite::primaryCode(e), sqlite::kError);
    EXPECT_NE(e.localizedDescription().find("integer overflow"), std::string::npos) << describe(e);
  }
}

TEST_F(SqliteConnection, FailuresCarryTheExtendedCodeAndMessage) {
  execOrFail(db_, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  execOrFail(db_, "INSERT INTO t VALUES ('a', 1)");
  ns::Error e;

  Statement duplicate = db_.prepare("INSERT INTO t VALUES ('a', 2)", &e);
  ASSERT_EQ(duplicate.step(&e), Step::Error);
  EXPECT_EQ(e.code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_TRUE(sqlite::isUniquenessViolation(e));
  EXPECT_FALSE(sqlite::isCorruption(e));
  EXPECT_NE(e.localizedDescription().find("UNIQUE constraint failed: t.k"), std::string::npos) << describe(e);

  Statement missing = db_.prepare("INSERT INTO t (k) VALUES ('b')", &e);
  ASSERT_EQ(missing.step(&e), Step::Error);
  EXPECT_EQ(e.code, 1299);  // SQLITE_CONSTRAINT_NOTNULL
  EXPECT_FALSE(sqlite::isUniquenessViolation(e));

  // A failed bind is kept and reported by the step, which then does not run.
  Statement bind = db_.prepare("INSERT INTO t VALUES (?, ?)", &e);
  EXPECT_TRUE(bind.bindText(1, "c"));
  EXPECT_FALSE(bind.bindInteger(3, 1));
  EXPECT_TRUE(bind.bindInteger(2, 1));
  ASSERT_EQ(bind.step(&e), Step::Error);
  EXPECT_EQ(e.code, 25);  // SQLITE_RANGE
  EXPECT_EQ(sqlitetest::integers(db_, "SELECT count(*) FROM t"), std::vector<std::int64_t>{1});

  EXPECT_FALSE(db_.prepare("SELEC 1", &e));
  EXPECT_EQ(e.code, sqlite::kError);
  EXPECT_NE(e.localizedDescription().find("syntax error"), std::string::npos) << describe(e);
}

TEST_F(SqliteConnection, PrepareTakesExactlyOneStatement) {
  struct Case {
    const char* sql;
    bool prepares;
  };
  for (const Case& c : {Case{"SELECT 1", true}, Case{"SELECT 1;", true}, Case{"  SELECT 1", true},
                        Case{"SELECT 1\n", true}, Case{"SELECT 1; ", false}, Case{"SELECT 1; -- note", false},
                        Case{"SELECT 1; SELECT 2", false}, Case{"SELECT 1; nonsense", false}, Case{"  ", false},
                        Case{"-- only a note", false}}) {
    ns::Error e;
    EXPECT_EQ(static_cast<bool>(db_.prepare(c.sql, &e)), c.prepares) << c.sql;
    EXPECT_EQ(static_cast<bool>(db_.cached(c.sql, &e)), c.prepares) << c.sql;
  }
}

TEST_F(SqliteConnection, CachedStatementsComeBackCleanAndNeverShared) {
  execOrFail(db_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
  const std::string select = "SELECT count(*) FROM t WHERE x = ?1 OR ?1 IS NULL";
  ns::Error e;
  {
    // Bound and left mid-way: the next user must get neither the binding nor the position.
    Statement s = db_.cached(select, &e);
    s.bindInteger(1, 2);
    ASSERT_EQ(s.step(&e), Step::Row);
  }
  {
    Statement s = db_.cached(select, &e);
    ASSERT_EQ(s.step(&e), Step::Row);
    EXPECT_EQ(s.integer(0), 3);  // parameter NULL again
    // The same text while this one is held: a statement of its own.
    Statement inner = db_.cached(select, &e);
    ASSERT_TRUE(inner) << describe(e);
    inner.bindInteger(1, 1);
    ASSERT_EQ(inner.step(&e), Step::Row);
    EXPECT_EQ(inner.integer(0), 1);
    EXPECT_EQ(s.integer(0), 3);
  }
}

TEST_F(SqliteConnection, AFullCacheNeverDropsAStatementInUse) {
  Connection small;
  sqlite::OpenOptions options;
  options.statementCacheCapacity = 2;
  ns::Error e;
  ASSERT_TRUE(small.open(path_, options, &e)) << describe(e);
  execOrFail(small, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
  Statement held = small.cached("SELECT x FROM t ORDER BY x", &e);
  ASSERT_EQ(held.step(&e), Step::Row);
  for (int i = 0; i < 10; ++i) {
    Statement other = small.cached("SELECT " + std::to_string(i), &e);
    ASSERT_EQ(other.step(&e), Step::Row) << describe(e);
    EXPECT_EQ(other.integer(0), i);
  }
  EXPECT_EQ(held.integer(0), 1);
  ASSERT_EQ(held.step(&e), Step::Row);
  EXPECT_EQ(held.integer(0), 2);
}

// Statements left unfinalised would make the close fail and leak the connection.
TEST_F(SqliteConnection, CloseFinalisesEveryStatementAndHandlesTurnInert) {
  execOrFail(db_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
  ns::Error e;
  Statement own = db_.prepare("SELECT x FROM t", &e);
  Statement lent = db_.cached("SELECT x FROM t", &e);
  ASSERT_EQ(own.step(&e), Step::Row);
  ASSERT_EQ(lent.step(&e), Step::Row);
  ASSERT_TRUE(db_.close(&e)) << describe(e);
  EXPECT_FALSE(db_.isOpen());
  EXPECT_FALSE(own);
  EXPECT_EQ(own.step(&e), Step::Error);
  EXPECT_EQ(e.code, sqlite::kMisuse);
  EXPECT_FALSE(lent.bindInteger(1, 1));
  EXPECT_EQ(lent.step(&e), Step::Error);
  EXPECT_FALSE(db_.exec("SELECT 1", &e));
  EXPECT_EQ(e.code, sqlite::kMisuse);
  EXPECT_TRUE(db_.close(&e));
}

TEST_F(SqliteConnection, TablesAndColumnsAsDeclared) {
  execOrFail(db_,
             "CREATE TABLE events (id INTEGER NOT NULL, name TEXT, payload, ts REAL NOT NULL DEFAULT 0,"
             " PRIMARY KEY (name, id))");
  ns::Error e;
  EXPECT_EQ(db_.tableExists("events", &e), true);
  EXPECT_EQ(db_.tableExists("EVENTS", &e), true);
  EXPECT_EQ(db_.tableExists("event", &e), false);
  const std::vector<sqlite::Column> expected = {
      {"id", "INTEGER", true, 2}, {"name", "TEXT", false, 1}, {"payload", "", false, 0}, {"ts", "REAL", true, 0}};
  EXPECT_EQ(db_.columns("events", &e), expected);
  EXPECT_EQ(db_.columns("missing", &e), std::vector<sqlite::Column>{});
  // A name is a value here, never SQL.
  EXPECT_EQ(db_.columns("events); DROP TABLE events; --", &e), std::vector<sqlite::Column>{});
  EXPECT_EQ(db_.tableExists("events", &e), true);
}

TEST_F(SqliteConnection, PragmasAndWriteAheadLog) {
  ns::Error e;
  ASSERT_TRUE(db_.setPragma("user_version", "7", &e)) << describe(e);
  EXPECT_EQ(db_.pragmaInteger("user_version", &e), 7);
  ASSERT_TRUE(db_.enableWriteAheadLog(&e)) << describe(e);
  EXPECT_EQ(db_.pragmaText("journal_mode", &e), "wal");
  EXPECT_FALSE(db_.pragmaInteger("no_such_pragma", &e));

  Connection memory;
  openOrFail(memory, ":memory:");
  EXPECT_FALSE(memory.enableWriteAheadLog(&e));
  EXPECT_NE(e.localizedDescription().find("memory"), std::string::npos) << describe(e);
}

// The count of row writes to a watched table: each statement below moves it
// or leaves it as the case says, a whole-table DELETE and a rolled-back write
// included, and a second connection beginning to count moves it too.
TEST_F(SqliteConnection, CountedRowWritesMoveWithEveryRowWrittenToACountedTable) {
  execOrFail(db_, "CREATE TABLE watched (a INTEGER); CREATE TABLE other (a INTEGER)");
  execOrFail(db_, "INSERT INTO watched VALUES (1), (2); INSERT INTO other VALUES (1)");
  db_.countRowWritesTo("WATCHED");
  db_.countRowWritesTo("watched");  // named again: nothing changes
  struct Case {
    const char* sql;
    bool moves;
  };
  const Case cases[] = {
      {"INSERT INTO watched VALUES (3)", true},
      {"UPDATE watched SET a = a WHERE a = 3", true},
      {"INSERT OR REPLACE INTO watched (rowid, a) VALUES (1, 9)", true},
      {"DELETE FROM watched WHERE a = 2", true},
      {"DELETE FROM watched", true},
      {"BEGIN; INSERT INTO watched VALUES (4); ROLLBACK", true},
      {"SELECT * FROM watched", false},
      {"DELETE FROM watched WHERE a = 12345", false},
      {"INSERT INTO other VALUES (2)", false},
      {"DELETE FROM other", false},
      {"CREATE INDEX watched_a ON watched (a)", false},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = Connection::countedRowWrites();
    execOrFail(db_, c.sql);
    EXPECT_EQ(Connection::countedRowWrites() != before, c.moves) << c.sql;
  }

  Connection second;
  openOrFail(second, path_);
  std::uint64_t before = Connection::countedRowWrites();
  second.countRowWritesTo("watched");
  EXPECT_NE(Connection::countedRowWrites(), before);
  before = Connection::countedRowWrites();
  execOrFail(second, "INSERT INTO watched VALUES (5)");
  EXPECT_NE(Connection::countedRowWrites(), before);

  // Counting goes on after the connection is closed and opened again.
  ASSERT_TRUE(db_.close(nullptr));
  openOrFail(db_, path_);
  before = Connection::countedRowWrites();
  execOrFail(db_, "INSERT INTO watched VALUES (6)");
  EXPECT_NE(Connection::countedRowWrites(), before);
}

// The files of a database take the mode asked for, whatever the umask: the
// main file from the moment it is made, the journal, write-ahead log and
// shared memory from it. A wider mode an existing file had is narrowed; bits
// the owner took away stay away.
TEST_F(SqliteConnection, DatabaseFilesTakeTheModeAskedForWhateverTheUmask) {
  const sqlitetest::ScopedUmask openToAll(0);
  const std::string path = dir_.path() + "/private.db";
  sqlite::OpenOptions options;
  options.fileMode = 0600;
  ns::Error e;
  {
    Connection db;
    ASSERT_TRUE(db.open(path, options, &e)) << describe(e);
    EXPECT_EQ(sqlitetest::modeOf(path), 0600);
    execOrFail(db, "CREATE TABLE t (x)");
    execOrFail(db, "BEGIN; INSERT INTO t VALUES (1)");
    EXPECT_EQ(sqlitetest::modeOf(path + "-journal"), 0600);
    execOrFail(db, "COMMIT");
    ASSERT_TRUE(db.enableWriteAheadLog(&e)) << describe(e);
    execOrFail(db, "INSERT INTO t VALUES (2)");
    EXPECT_EQ(sqlitetest::modeOf(path + "-wal"), 0600);
    EXPECT_EQ(sqlitetest::modeOf(path + "-shm"), 0600);
  }
  struct Case {
    int before;
    int after;
  };
  for (const Case c : {Case{0666, 0600}, Case{0644, 0600}, Case{0444, 0400}}) {
    SCOPED_TRACE(c.before);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
    Connection db;
    ASSERT_TRUE(db.open(path, options, &e)) << describe(e);
    EXPECT_EQ(sqlitetest::modeOf(path), c.after);
    EXPECT_EQ(sqlitetest::integers(db, "SELECT count(*) FROM t"), std::vector<std::int64_t>{2});
    if (geteuid() != 0) EXPECT_EQ(db.isReadOnly(), c.after == 0400);
  }
}

// Rows enough for several pages, so that damage to one page leaves others readable.
void fillPages(Connection& db) {
  execOrFail(db, "CREATE TABLE t (x INTEGER, pad TEXT)");
  execOrFail(db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
             " INSERT INTO t SELECT i, printf('%.200c', 'p') FROM n");
}

TEST_F(SqliteConnection, IntegrityCheckTellsDamageFromOtherFailures) {
  ns::Error e;
  fillPages(db_);
  EXPECT_TRUE(db_.checkIntegrity(&e)) << describe(e);
  const auto pageSize = db_.pragmaInteger("page_size", &e).value_or(4096);
  ASSERT_TRUE(db_.close(&e));

  // A page of the table in the middle of the file overwritten with noise.
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pageSize * 10));
    std::mt19937 random(1);
    for (std::int64_t i = 0; i < pageSize; ++i) f.put(static_cast<char>(random()));
  }
  openOrFail(db_, path_);
  EXPECT_FALSE(db_.checkIntegrity(&e));
  EXPECT_TRUE(sqlite::isCorruption(e)) << describe(e);
  // A reader that meets the damaged page after some rows gets the damage, not the end.
  Statement s = db_.prepare("SELECT x FROM t", &e);
  int rows = 0;
  Step step;
  while ((step = s.step(&e)) == Step::Row) ++rows;
  EXPECT_EQ(step, Step::Error);
  EXPECT_GT(rows, 0);
  EXPECT_TRUE(sqlite::isCorruption(e)) << describe(e);
  s = Statement();
  ASSERT_TRUE(db_.close(&e));

  // A file of random bytes is not a database.
  {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    std::mt19937 random(2);
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>(random()));
  }
  openOrFail(db_, path_);
  EXPECT_FALSE(db_.checkIntegrity(&e));
  EXPECT_EQ(sqlite::primaryCode(e), sqlite::kNotADatabase) << describe(e);
  EXPECT_TRUE(sqlite::isCorruption(e));
}

TEST_F(SqliteConnection, OpenFailuresLeaveItClosed) {
  ns::Error e;
  Connection c;
  sqlite::OpenOptions noCreate;
  noCreate.create = false;
  EXPECT_FALSE(c.open(dir_.path() + "/missing.db", noCreate, &e));
  EXPECT_EQ(sqlite::primaryCode(e), 14);  // SQLITE_CANTOPEN
  EXPECT_FALSE(c.isOpen());
  sqlite::OpenOptions readOnly;
  readOnly.readOnly = true;
  EXPECT_FALSE(c.open(dir_.path() + "/missing.db", readOnly, &e));
  EXPECT_FALSE(c.isOpen());
  EXPECT_FALSE(db_.open(path_, {}, &e));  // already open
  EXPECT_EQ(e.code, sqlite::kMisuse);
  EXPECT_TRUE(db_.isOpen());
}

// A disk that refuses writes (the test hook puts the refusal where the
// system would give it): each write fails with the disk's code and is
// counted, reads go on, a transaction refused at its commit leaves nothing
// half written and the connection outside it, and once the disk takes writes
// again everything works as before. With either journal.
TEST_F(SqliteConnection, ADiskThatRefusesWritesIsToldApartAndCounted) {
  constexpr std::int64_t kIOErrWrite = sqlite::kIOErr | (3 << 8);
  struct Case {
    const char* name;
    std::int64_t code;
    bool wal;
  };
  const Case cases[] = {
      {"full, rollback journal", sqlite::kFull, false},
      {"full, write-ahead log", sqlite::kFull, true},
      {"input/output error", kIOErrWrite, false},
  };
  sqlite::setWriteRefusalForTesting("", 0);  // the refusing layer is in place for what opens now
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Connection db;
    openOrFail(db, dir.path() + "/refused.db");
    ns::Error e;
    if (c.wal) ASSERT_TRUE(db.enableWriteAheadLog(&e)) << describe(e);
    execOrFail(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)");
    ASSERT_TRUE(db.tryWriting(&e)) << describe(e);
    EXPECT_EQ(db.diskRefusals(), 0u);

    sqlite::setWriteRefusalForTesting(dir.path(), c.code);
    EXPECT_FALSE(db.tryWriting(&e));
    EXPECT_EQ(e.code, c.code) << describe(e);
    EXPECT_TRUE(sqlite::isDiskRefusal(e));
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(db.diskRefusals(), 1u);
    // Refused at the statement (the journal) or at the commit (the log).
    sqlite::Transaction transaction(db);
    ASSERT_TRUE(transaction.begin(sqlite::Transaction::Kind::Immediate, &e)) << describe(e);
    const bool inserted = db.exec("INSERT INTO t VALUES (2)", &e);
    EXPECT_FALSE(inserted && transaction.commit(&e));
    EXPECT_TRUE(sqlite::isDiskRefusal(e)) << describe(e);
    transaction.rollback(nullptr);
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(db.diskRefusals(), 2u);
    EXPECT_EQ(sqlitetest::integers(db, "SELECT v FROM t"), std::vector<std::int64_t>{1}) << "reads go on";

    sqlite::setWriteRefusalForTesting("", 0);
    EXPECT_TRUE(db.tryWriting(&e)) << describe(e);
    execOrFail(db, "INSERT INTO t VALUES (3)");
    EXPECT_EQ(sqlitetest::integers(db, "SELECT v FROM t"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(db.diskRefusals(), 2u);
  }
  // Which failures are the disk's.
  for (const std::int64_t code : {sqlite::kFull, sqlite::kReadOnly, sqlite::kCantOpen, kIOErrWrite}) {
    EXPECT_TRUE(sqlite::isDiskRefusalCode(code)) << code;
  }
  for (const std::int64_t code : {sqlite::kBusy, sqlite::kConstraint, sqlite::kCorrupt, sqlite::kIOErr | (12 << 8)}) {
    EXPECT_FALSE(sqlite::isDiskRefusalCode(code)) << code;
  }
  EXPECT_FALSE(sqlite::isDiskRefusal(ns::Error("other", sqlite::kFull)));
  // A write is not tried inside a transaction.
  ns::Error e;
  execOrFail(db_, "BEGIN");
  EXPECT_FALSE(db_.tryWriting(&e));
  EXPECT_EQ(e.code, sqlite::kMisuse);
  execOrFail(db_, "ROLLBACK");
}

}  // namespace
