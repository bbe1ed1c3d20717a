#pragma once
// One SQLite connection per object and the statements prepared on it. Every
// database of the system goes through this layer; nothing else talks to the
// SQLite library. Failures come back as an ns::Error of sqlite::kErrorDomain
// (see sqlite/Error.h) through an optional out-parameter, beside a false or
// empty result; an operation on a connection that is not open fails with
// kMisuse and "database is not open".

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "foundation/Value.h"
#include "sqlite/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB. Text and
// blobs carry their length, so text holding NUL survives whole and an empty
// blob stays an empty blob, never NULL.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, ns::Data>;

// The storage class of a column of the current row.
enum class Type { Integer, Real, Text, Blob, Null };

// What one step of a statement gave: a row to read, the end of the statement,
// or a failure (described by the step's error).
enum class Step { Row, Done, Error };

namespace detail {
struct Prepared;
}

// A prepared statement, handed out by Connection::prepare (the caller's own)
// or Connection::cached (the connection's, lent until this handle goes).
// Dropping the handle finalises the statement, or for a cached one resets it
// and clears its bindings so that the next user starts clean. A handle whose
// connection was closed stays safe to hold: its steps fail with kMisuse.
// Thread-safety: a statement belongs to its connection and is used on the
// thread that uses the connection, one caller at a time.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False for an empty handle (a prepare that failed).
  explicit operator bool() const;

  // Binding, parameters counted from 1. Text and blobs are copied, so the
  // caller's buffers may go at once. A bind that fails (index out of range,
  // value too big, statement gone) answers false and keeps its error: the
  // next step() reports it without running the statement. A later successful
  // bind does not clear it; reset() does.
  bool bindNull(int index);
  bool bindInteger(int index, std::int64_t value);
  bool bindDouble(int index, double value);
  bool bindText(int index, std::string_view text);
  bool bindBlob(int index, const void* bytes, std::size_t size);
  bool bindBlob(int index, const ns::Data& bytes) { return bindBlob(index, bytes.data(), bytes.size()); }
  bool bind(int index, const Value& value);
  // Binds values[i] at index i + 1. Every value is tried; false when one failed.
  bool bindAll(const std::vector<Value>& values);
  int parameterCount() const;

  // Runs the statement to its next row. Step::Error fills `error` with the
  // failure (a busy database after the busy time-out, a constraint, a damaged
  // file, a failed bind); it is never reported as Done. After Done or Error
  // the statement must be reset() before it runs again.
  Step step(ns::Error* error);
  // Steps until the statement is done; for statements that give no rows.
  bool run(ns::Error* error);
  // Makes the statement ready to run again with the same bindings, and
  // forgets a failed bind.
  void reset();
  // Sets every parameter back to NULL.
  void clearBindings();

  // Reading the current row (after Step::Row), columns counted from 0. A
  // column of another storage class is converted by SQLite's rules (text
  // "12" reads as the integer 12). An index out of range reads as NULL.
  // Memory running out while converting throws std::bad_alloc.
  int columnCount() const;
  std::string columnName(int column) const;
  Type type(int column) const;
  bool isNull(int column) const { return type(column) == Type::Null; }
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  ns::Data blob(int column) const;
  // The same bytes without a copy, for comparing a column with what the
  // caller holds: valid until the statement steps, resets or goes, or the
  // column is read as another type.
  std::string_view textView(int column) const;
  std::span<const std::uint8_t> blobView(int column) const;
  // The column as its own storage class: an empty blob is an empty ns::Data.
  Value value(int column) const;

  // The SQL text the statement was prepared from.
  std::string sql() const;

 private:
  friend class Connection;
  explicit Statement(std::shared_ptr<detail::Prepared> prepared) : prepared_(std::move(prepared)) {}
  void release();
  sqlite3_stmt* handle() const;
  bool noteBind(int rc);

  std::shared_ptr<detail::Prepared> prepared_;
};

struct OpenOptions {
  bool readOnly = false;
  // Create the file when it is missing (never for a read-only connection).
  bool create = true;
  // How long a statement waits for another connection's lock before it fails
  // with kBusy; 0 fails at once.
  int busyTimeoutMilliseconds = 0;
  // Statements kept by cached(); the least recently used idle one goes first.
  std::size_t statementCacheCapacity = 64;
  // Permission bits of the database file and of the journal, write-ahead log
  // and shared-memory files beside it, whatever the umask. The main file is
  // made with them before SQLite opens it (SQLite gives the files it makes
  // beside it the main file's bits), so it is never readable by others, not
  // even for a moment; an existing main file or companion with other bits
  // gets these. Unset: SQLite's own, 0644 whatever the umask. Not for a
  // read-only connection.
  std::optional<mode_t> fileMode;
};

// A column as the table declares it.
struct Column {
  std::string name;
  std::string declaredType;  // as written in CREATE TABLE; empty when none was given
  bool notNull = false;
  int primaryKeyPosition = 0;  // 1-based position in the primary key, 0 when not part of it

  friend bool operator==(const Column&, const Column&) = default;
};

// One connection to one database file, with extended result codes on and
// SQLite's own per-connection mutex off (the caller keeps to one thread).
// Thread-safety: not thread-safe; use it (and its statements, transactions and
// savepoints) from one thread at a time, for example from one serial queue.
class Savepoint;

class Connection {
 public:
  Connection();
  // Closes the connection. A close that fails here (which finalising every
  // statement first should prevent) leaves SQLite to close it once possible.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the file at `path` (":memory:" for a private in-memory database).
  // SQLite reads the file lazily: a file that is locked, damaged or not a
  // database usually opens and fails at the first statement. Fails with
  // kMisuse when already open, with kCantOpen when the file mode asked for
  // cannot be set; on any failure the object stays closed.
  bool open(const std::string& path, const OpenOptions& options, ns::Error* error);
  bool isOpen() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }

  // Finalises every statement (handles still held turn inert), rolls back an
  // open transaction and closes. A refused close is reported and leaves the
  // connection open and usable, so nothing leaks. Closing a closed connection
  // succeeds.
  bool close(ns::Error* error);

  // Runs one or more statements separated by ";" and discards their rows.
  // Stops at the first failure; statements before it stay run.
  bool exec(std::string_view sql, ns::Error* error);
  // Prepares exactly one statement, owned by the handle. Any text after the
  // statement's end (its ";", or the white space SQLite reads up to the end of
  // a text without one), white space and comments included, fails with
  // kError "SQL text holds more than one statement".
  Statement prepare(std::string_view sql, ns::Error* error);
  // Like prepare(), but the statement is kept by the connection under its
  // text and prepared only the first time. While a handle to it is held, the
  // same text gets a fresh uncached statement.
  Statement cached(const std::string& sql, ns::Error* error);

  // Rows changed by the last INSERT, UPDATE or DELETE, and the last inserted row id.
  std::int64_t changes() const;
  std::int64_t lastInsertRowid() const;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection
  // opened, rolled back ones included: while it stays the same, nothing was
  // written through this connection.
  std::int64_t totalChanges() const;
  // From now on, every row this connection inserts, updates or deletes in
  // `table` (named without regard to case) moves countedRowWrites(). A
  // DELETE without WHERE counts too: once a table is counted, SQLite deletes
  // such rows one by one, on every table of this connection. Naming a table
  // again changes nothing.
  void countRowWritesTo(std::string_view table);
  // A number, for the whole process, that moves at every counted row write
  // of any connection and whenever a connection begins to count a table.
  // While it stays the same, no counting connection has written a row of a
  // table it counts (rolled-back writes move it too). Dropping, renaming or
  // altering a table writes no row: compare the schema's version as well.
  static std::uint64_t countedRowWrites();
  // Inside BEGIN ... COMMIT (or an outermost savepoint).
  bool inTransaction() const;
  // A number that moves whenever the rows of the table may have changed as
  // this connection reads them, for keeping what was read inside one
  // transaction: when a statement that may write the table runs on this
  // connection (known from what SQLite authorizes when it prepares the
  // statement, so triggers, the emptying of a whole table and tables without
  // row IDs count), when any statement that is not a plain read or write of
  // rows runs (the schema, a pragma, an attach), at every rollback, of the
  // transaction or to a savepoint, and when another connection (of this
  // process or another) has committed since this one last looked: the first
  // call inside each transaction asks SQLite's data version, which starts the
  // transaction's read if no statement has yet. So what was kept in one
  // transaction holds in the next while only this connection writes. Text
  // run by exec that begins or ends a transaction moves every number.
  // Numbers are never given twice in the process, by any connection. Names
  // compare without regard to ASCII case. Outside a transaction the number
  // says nothing: another connection may write between two statements.
  std::uint64_t tableGeneration(std::string_view table);
  // Whether writes to the database are refused: it was opened read-only, this
  // process may not write the file, or the file's header asks for a newer
  // SQLite to write it (known once a statement has read the file).
  bool isReadOnly() const;
  // How many times the disk refused what this connection asked of it since
  // it opened (isDiskRefusal: full, read-only, an input/output error, a
  // journal that could not be made), whatever was asked: a statement, its
  // preparation, a commit. While it stays the same, the disk refused nothing.
  std::uint64_t diskRefusals() const { return diskRefusals_; }
  // Whether the file takes a write now, changing nothing it holds: an
  // immediate transaction that writes the header's user version as it
  // stands and commits, so that the journal (or the write-ahead log) and the
  // file are written and synced as any commit's are. False with the
  // failure: the disk's refusal (counted in diskRefusals), kBusy, kMisuse
  // inside a transaction or when closed.
  bool tryWriting(ns::Error* error);

  bool setBusyTimeout(int milliseconds, ns::Error* error);
  int busyTimeoutMilliseconds() const { return busyTimeoutMilliseconds_; }

  // Switches the file to write-ahead logging. Switching can answer "busy" at
  // once while another process holds a lock, without waiting for it as other
  // statements do; this waits for it too, for up to the busy time-out, and then
  // fails with kBusy. Fails with kError when SQLite keeps another journal mode
  // (an in-memory database).
  bool enableWriteAheadLog(ns::Error* error);

  // "PRAGMA name" read as an integer or as text (the first column of the
  // first row). Empty on failure or when the pragma gives no row.
  std::optional<std::int64_t> pragmaInteger(std::string_view name, ns::Error* error);
  std::optional<std::string> pragmaText(std::string_view name, ns::Error* error);
  // Runs "PRAGMA name = value". Name and value go into the SQL as written:
  // pass constants only, never outside input.
  bool setPragma(std::string_view name, std::string_view value, ns::Error* error);

  // Runs SQLite's full integrity check. True when the file is sound. A check
  // that finds problems fails with kCorrupt and the problems (at most 100) as
  // the message; a check that cannot run fails with its own error (kNotADatabase
  // for a file of random bytes, kBusy for a locked one). isCorruption() tells
  // which of these mean the file is beyond use.
  bool checkIntegrity(ns::Error* error);

  // Whether a table of that name exists (names compare without regard to
  // case, as SQLite resolves them). Empty on failure.
  std::optional<bool> tableExists(std::string_view table, ns::Error* error);
  // The table's columns in declaration order; an empty list for a missing
  // table. Empty optional on failure.
  std::optional<std::vector<Column>> columns(std::string_view table, ns::Error* error);

  // The error SQLite holds for this connection after a failed call (code and
  // message), or kMisuse when closed.
  ns::Error lastError() const;

 private:
  friend class Statement;
  friend class Transaction;
  friend class Savepoint;

  // Brings the connection out of any transaction after a failed COMMIT,
  // RELEASE or ROLLBACK: rolls back, resets what still runs and, as a last
  // resort, closes the connection.
  void leaveTransaction();
  // Runs a statement without rows (BEGIN, COMMIT, ...) from the cache.
  bool execCached(const std::string& sql, ns::Error* error);
  std::shared_ptr<detail::Prepared> prepareRaw(std::string_view sql, bool cached, ns::Error* error);
  void finalizeAll();
  // What SQLite authorizes, as it prepares a statement (again, when a step
  // finds the schema changed): the tables the statement may write, or that
  // it may change anything. Nothing is refused.
  static int authorize(void* connection, int action, const char* detail3, const char* detail4, const char* database,
                       const char* trigger);
  void noteTableWritten(std::string_view table);
  void noteAnythingChanged();
  // A statement's writes, noted when it has run.
  void noteStepped(const detail::Prepared& prepared, bool wasInTransaction);
  // What a failure of SQLite (`rc`) says, counting the disk's refusals.
  ns::Error failure(int rc);
  // A transaction began or ended: the next look inside one asks again
  // whether another connection has committed.
  void noteTransactionBoundary() { otherWritersChecked_ = false; }
  // Inside a transaction, once: moves every number if another connection
  // committed since this one last looked (or if it cannot tell).
  void checkOtherWriters();
  std::uint64_t* tableGenerationSlot(std::string_view table);
  void startCountingRowWrites();

  sqlite3* db_ = nullptr;
  // The tables whose row writes are counted (see countRowWritesTo).
  std::vector<std::string> countedTables_;
  std::string path_;
  int busyTimeoutMilliseconds_ = 0;
  std::size_t cacheCapacity_ = 64;
  // The savepoints open now, outermost first. A savepoint is named after its
  // depth, so that its statements are the same each time and prepared once.
  std::vector<Savepoint*> openSavepoints_;
  // Marks the savepoint and those opened inside it as ended (none: all).
  void endSavepoints(const Savepoint* from);
  // Cached statements, most recently used first, and their index by text.
  std::list<std::shared_ptr<detail::Prepared>> cache_;
  std::unordered_map<std::string, std::list<std::shared_ptr<detail::Prepared>>::iterator> cacheIndex_;
  // Statements owned by handles, finalised on close if still alive.
  std::vector<std::weak_ptr<detail::Prepared>> loose_;
  // Generations (tableGeneration): the last time anything may have changed,
  // and the last write per table (by lower-case name); the larger counts.
  std::uint64_t anythingChangedAt_ = 0;
  std::unordered_map<std::string, std::uint64_t> tableWrittenAt_;
  // SQLite's data version as last read inside a transaction ("PRAGMA
  // data_version": it moves only for other connections' commits), and
  // whether it was read in the transaction open now.
  std::shared_ptr<detail::Prepared> dataVersionStatement_;
  std::optional<std::int64_t> dataVersionSeen_;
  bool otherWritersChecked_ = false;
  // The statement being prepared or run, whose writes an authorization adds
  // to; none for text run by exec (its writes count at once).
  detail::Prepared* authorizing_ = nullptr;
  std::uint64_t diskRefusals_ = 0;
};

// Test hook: from this call on, every write to a file of a database under
// `folder` (its journal and write-ahead log included) fails with `code`
// where the system's write would fail (kFull: as a full disk refuses it;
// kIOErr | (3 << 8): an input/output error), so that SQLite and everything
// above it take the path a real refusal takes; reads go on. A connection
// opened before the first call of the process is not affected (the layer
// that refuses is put under SQLite by that call). An empty folder or 0 ends
// it. Any thread.
void setWriteRefusalForTesting(const std::string& folder, std::int64_t code);

}  // namespace sqlite
