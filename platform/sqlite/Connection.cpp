/*
 * Wraps one SQLite database handle and the statements prepared on it, and numbers changes so that
 * a caller can tell whether something read earlier may be stale. A compiled statement lives in a
 * record shared between the caller's handle and the connection, which lists it in a
 * least-recently-used cache or by weak reference; closing finalises it there and leaves the handle
 * inert. While SQLite compiles text, the authorizer notes in that record what running it may
 * change. Stepping the statement then moves the generation numbers that tableGeneration reads,
 * while hooks and a look at SQLite's data version cover rollbacks and other connections.
 */
#include "sqlite/Connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "sqlite/DatabaseFiles.h"

#include "sqlite/Transaction.h"

namespace sqlite {

namespace detail {

// The state behind a Statement handle. It is shared so that finalizeAll can null `stmt` here while
// handles are still out; they then see a closed statement instead of a dangling pointer.
struct Prepared {
  sqlite3_stmt* stmt = nullptr;  // null once finalised (the connection closed)
  Connection* connection = nullptr;  // lives while stmt does
  bool cached = false;
  bool inUse = false;  // a cached statement lent to a handle
  std::string key;     // the cache key of a cached statement
  // The first bind that failed since the last reset. Statement::step refuses to run while it is
  // set, so callers may leave the results of their binds unchecked.
  std::optional<ns::Error> bindError;
  // What running it may change (see Connection::tableGeneration).
  std::vector<std::uint64_t*> writes;
  bool changesAnything = false;
  bool mayBeginOrEnd = false;  // a BEGIN, COMMIT, SAVEPOINT or RELEASE
};

}  // namespace detail

namespace {

// Generations of every connection of the process come from one count, so a
// number read from one connection never stands for another's state.
std::uint64_t nextGeneration() {
  // fetch_add returns the count before the addition, so the first generation handed out is 1 and 0
  // stays free for "not written yet". Relaxed order is enough: the numbers must be distinct, but
  // they publish no other data.
  static std::atomic<std::uint64_t> generations{0};
  return generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

// prepare() drops expired entries of `loose_` once the list has this many, so that short-lived
// statements don't cost a scan every time.
constexpr std::size_t kLooseStatementsBeforePruning = 32;

// Shared by the connections that count row writes. It moves once per changed row of a counted
// table and once whenever a connection installs its hook, so two readings tell whether something
// happened, not exactly how many rows.
std::atomic<std::uint64_t> countedRowWritesOfTheProcess{0};

// Callers that don't want the details pass null for `out`.
void set(ns::Error* out, ns::Error error) {
  if (out) *out = std::move(error);
}

ns::Error notOpen() { return makeError(kMisuse, "database is not open"); }

// The connection's message when it describes `rc`, else SQLite's generic text for the code.
ns::Error errorOf(sqlite3* db, int rc) {
  // sqlite3_errmsg speaks of the connection's latest call. When the codes differ, its text would
  // describe some other event than the one being reported.
  const char* message = db && sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return makeError(rc, message ? message : "unknown error");
}

// Makes the main file with `mode` when it is missing and `create`, then
// narrows the modes of the files of the database to it.
bool prepareFileModes(const std::string& path, mode_t mode, bool create, ns::Error* error) {
  // O_EXCL limits this to a missing file: one that exists makes the open fail, and control goes on
  // to the narrowing below. Creating the file before SQLite does means it does not first appear
  // with SQLite's default mode.
  if (create) {
    // A failure (the file exists, the folder is missing) is SQLite's to report.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // With mode 0660 and a umask of 022, the open above yields 0640; the fchmod brings back 0660.
    if (fd >= 0) {
      // The umask may have narrowed it further.
      const bool modeSet = ::fchmod(fd, mode) == 0;
      // Saved before the close, which may overwrite errno.
      const int cause = errno;
      ::close(fd);
      if (!modeSet) {
        set(error, makeError(kCantOpen, "cannot set the permissions of " + path + ": " + std::strerror(cause)));
        return false;
      }
    }
  }
  ns::Error cause;
  if (narrowDatabaseFileModes(path, mode, &cause)) return true;
  set(error, makeError(kCantOpen, "cannot set the permissions of the database files: " + cause.description()));
  return false;
}

}  // namespace

// ---- Statement ----------------------------------------------------------------

Statement::~Statement() { release(); }

// A moved-from shared_ptr is null, so the source handle turns empty and its destructor gives
// nothing back a second time.
Statement::Statement(Statement&& other) noexcept : prepared_(std::move(other.prepared_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back to the cache or be finalised first; merely
    // overwriting the pointer would leave a cached one marked as lent.
    release();
    prepared_ = std::move(other.prepared_);
  }
  return *this;
}

// Turns false not just for an empty handle but also once the connection has closed under a handle
// that was valid before.
Statement::operator bool() const { return handle() != nullptr; }

sqlite3_stmt* Statement::handle() const { return prepared_ ? prepared_->stmt : nullptr; }

// Gives the statement back. A cached one is reset, which ends its hold on the database, and loses
// its bindings, so the next borrower starts with NULL parameters; the cache keeps the record
// alive. An uncached one is finalised here. If the connection closed first, `stmt` is already null
// and there is nothing left to do.
void Statement::release() {
  if (!prepared_) return;
  std::shared_ptr<detail::Prepared> p = std::move(prepared_);
  if (!p->stmt) return;
  if (p->cached) {
    sqlite3_reset(p->stmt);
    sqlite3_clear_bindings(p->stmt);
    p->bindError.reset();
    p->inUse = false;
  } else {
    sqlite3_finalize(p->stmt);
    p->stmt = nullptr;
  }
}

// Every bind passes its result code through here. Only the first failure is kept, since later ones
// often follow from it; an empty handle has no record to keep it in and just returns false.
bool Statement::noteBind(int rc) {
  if (rc == SQLITE_OK) return true;
  if (prepared_ && !prepared_->bindError) {
    sqlite3_stmt* s = handle();
    prepared_->bindError = s ? errorOf(sqlite3_db_handle(s), rc) : notOpen();
  }
  return false;
}

bool Statement::bindNull(int index) {
  sqlite3_stmt* s = handle();
  return noteBind(s ? sqlite3_bind_null(s, index) : SQLITE_MISUSE);
}

bool Statement::bindInteger(int index, std::int64_t value) {
  sqlite3_stmt* s = handle();
  return noteBind(s ? sqlite3_bind_int64(s, index, value) : SQLITE_MISUSE);
}

bool Statement::bindDouble(int index, double value) {
  sqlite3_stmt* s = handle();
  return noteBind(s ? sqlite3_bind_double(s, index, value) : SQLITE_MISUSE);
}

bool Statement::bindText(int index, std::string_view text) {
  sqlite3_stmt* s = handle();
  if (!s) return noteBind(SQLITE_MISUSE);
  // A null pointer would bind NULL: empty text still points somewhere.
  const char* bytes = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
  // statement is stepped.
  return noteBind(sqlite3_bind_text64(s, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Statement::bindBlob(int index, const void* bytes, std::size_t size) {
  sqlite3_stmt* s = handle();
  if (!s) return noteBind(SQLITE_MISUSE);
  // A blob of no bytes is bound as such; a null pointer would bind NULL.
  if (size == 0) return noteBind(sqlite3_bind_zeroblob(s, index, 0));
  return noteBind(sqlite3_bind_blob64(s, index, bytes, size, SQLITE_TRANSIENT));
}

bool Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return bindNull(index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return bindInteger(index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return bindDouble(index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return bindText(index, v);
        } else {
          return bindBlob(index, v);
        }
      },
      value);
}

// Binds values[0] to ?1, values[1] to ?2 and so on. A failure doesn't stop the loop: if the second
// of three fails, the third is still bound and the result is false. Parameters beyond the end of
// `values` keep what they had.
bool Statement::bindAll(const std::vector<Value>& values) {
  bool ok = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters with an int; from here on, i + 1 would no longer fit in one.
    if (i >= static_cast<std::size_t>(INT_MAX)) return noteBind(SQLITE_RANGE);
    // bind() stands before `&& ok` so that it runs even after an earlier failure.
    ok = bind(static_cast<int>(i + 1), values[i]) && ok;
  }
  return ok;
}

int Statement::parameterCount() const {
  sqlite3_stmt* s = handle();
  return s ? sqlite3_bind_parameter_count(s) : 0;
}

// Runs the statement to its next row or its end. A remembered bind error is reported instead of
// running, because the parameter would otherwise carry a value the caller did not set; the
// statement stays refused until reset() drops that error.
Step Statement::step(ns::Error* error) {
  sqlite3_stmt* s = handle();
  if (!s) {
    set(error, makeError(kMisuse, "statement is not prepared or its connection is closed"));
    return Step::Error;
  }
  if (prepared_->bindError) {
    set(error, *prepared_->bindError);
    return Step::Error;
  }
  // A step may prepare the statement again (the schema changed): its
  // authorizations belong to it.
  Connection& connection = *prepared_->connection;
  // The former value is put back after the step instead of null, in case this step runs while
  // another statement is being authorised.
  detail::Prepared* const outer = std::exchange(connection.authorizing_, prepared_.get());
  // Read before the step, since noteStepped compares it with the state afterwards. Other
  // statements skip the query, as noteStepped ignores the flag for them.
  const bool wasInTransaction = prepared_->mayBeginOrEnd && connection.inTransaction();
  const int rc = sqlite3_step(s);
  connection.authorizing_ = outer;
  connection.noteStepped(*prepared_, wasInTransaction);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  set(error, connection.failure(rc));
  return Step::Error;
}

bool Statement::run(ns::Error* error) {
  for (;;) {
    switch (step(error)) {
      case Step::Row:
        continue;
      case Step::Done:
        return true;
      case Step::Error:
        return false;
    }
  }
}

// Makes the statement ready to run again and forgets a failed bind. The bound values stay, as
// sqlite3_reset leaves them alone; clearBindings() is what sets them back to NULL.
void Statement::reset() {
  if (sqlite3_stmt* s = handle()) {
    sqlite3_reset(s);
    prepared_->bindError.reset();
  }
}

// Leaves a remembered bind error in place, so after a failed bind reset() is still needed before
// the next step.
void Statement::clearBindings() {
  if (sqlite3_stmt* s = handle()) sqlite3_clear_bindings(s);
}

int Statement::columnCount() const {
  sqlite3_stmt* s = handle();
  return s ? sqlite3_column_count(s) : 0;
}

std::string Statement::columnName(int column) const {
  sqlite3_stmt* s = handle();
  const char* name = s ? sqlite3_column_name(s, column) : nullptr;
  return name ? name : "";
}

Type Statement::type(int column) const {
  sqlite3_stmt* s = handle();
  if (!s) return Type::Null;
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      return Type::Integer;
    case SQLITE_FLOAT:
      return Type::Real;
    case SQLITE_TEXT:
      return Type::Text;
    case SQLITE_BLOB:
      return Type::Blob;
    default:
      return Type::Null;
  }
}

// A NULL column and a closed statement both read as 0; type() tells a stored 0 from a NULL, though
// not from a closed statement.
std::int64_t Statement::integer(int column) const {
  sqlite3_stmt* s = handle();
  return s ? sqlite3_column_int64(s, column) : 0;
}

double Statement::real(int column) const {
  sqlite3_stmt* s = handle();
  return s ? sqlite3_column_double(s, column) : 0.0;
}

namespace {

// A null pointer for a value that has bytes means the conversion ran out of memory.
void checkConverted(sqlite3_stmt* s, const void* bytes, int size) {
  // A blob of no bytes also comes back as a null pointer with size 0, so in that case the
  // connection's error code has to decide. Both callers rule out SQL NULL first.
  if (!bytes && (size > 0 || sqlite3_errcode(sqlite3_db_handle(s)) == SQLITE_NOMEM)) throw std::bad_alloc();
}

}  // namespace

// The view points into SQLite's memory: it ends with the next step, reset or release, or with a
// conversion of the same column. text() makes a copy that outlives these.
std::string_view Statement::textView(int column) const {
  sqlite3_stmt* s = handle();
  if (!s) return {};
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  // Asked after sqlite3_column_text, which may convert the value: the size is then that of the
  // UTF-8 text. Taking it from here also keeps text that holds a NUL character whole.
  const int size = sqlite3_column_bytes(s, column);
  if (!bytes) {
    if (sqlite3_column_type(s, column) != SQLITE_NULL) checkConverted(s, bytes, size);
    return {};
  }
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

std::span<const std::uint8_t> Statement::blobView(int column) const {
  sqlite3_stmt* s = handle();
  if (!s) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
  const int size = sqlite3_column_bytes(s, column);
  // NULL and an empty blob both end as an empty span; type() tells them apart.
  if (!bytes) {
    if (sqlite3_column_type(s, column) != SQLITE_NULL) checkConverted(s, bytes, size);
    return {};
  }
  return std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(size));
}

std::string Statement::text(int column) const { return std::string(textView(column)); }

ns::Data Statement::blob(int column) const {
  const std::span<const std::uint8_t> bytes = blobView(column);
  return ns::Data(bytes.begin(), bytes.end());
}

Value Statement::value(int column) const {
  switch (type(column)) {
    case Type::Integer:
      return integer(column);
    case Type::Real:
      return real(column);
    case Type::Text:
      return text(column);
    case Type::Blob:
      return blob(column);
    case Type::Null:
      break;
  }
  return nullptr;
}

std::string Statement::sql() const {
  sqlite3_stmt* s = handle();
  const char* text = s ? sqlite3_sql(s) : nullptr;
  return text ? text : "";
}

// ---- Connection ---------------------------------------------------------------

Connection::Connection() = default;

// sqlite3_close refuses while something still uses the handle, and close() then keeps `db_`.
Connection::~Connection() {
  if (!close(nullptr) && db_) {
    // Closes once SQLite lets go; the object must not keep the handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Opens the database and sets up its tracking. The members are filled in after the last call whose
// failure is reported, so a failed open leaves the object closed and open() may be tried again.
// The hooks hold `this`, so the object must stay at its address while the database is open.
bool Connection::open(const std::string& path, const OpenOptions& options, ns::Error* error) {
  // SQLite's memory statistics take one process-wide lock around every
  // allocation it makes, and nothing here reads them. The setting must come
  // before SQLite starts; later it is refused, which changes nothing.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (db_) {
    set(error, makeError(kMisuse, "database is already open"));
    return false;
  }
  // c_str() would end at the NUL, and a different file would be opened.
  if (path.find('\0') != std::string::npos) {
    set(error, makeError(kMisuse, "database path holds a NUL character"));
    return false;
  }
  if (options.fileMode && !options.readOnly && !path.empty() && path != ":memory:" &&
      !prepareFileModes(path, *options.fileMode, options.create, error)) {
    return false;
  }
  int flags = options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.readOnly && options.create) flags |= SQLITE_OPEN_CREATE;
  // One thread at a time uses a connection (see the header): SQLite's own
  // per-connection mutex would only cost time.
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  // SQLite usually hands back a handle even when opening fails. It carries the error message, so
  // it is read first and closed after.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    set(error, errorOf(db, rc));
    sqlite3_close_v2(db);
    return false;
  }
  // errorOf compares a result code with the extended error code; without extended results the two
  // could differ and the connection's own message would be dropped.
  sqlite3_extended_result_codes(db, 1);
  if (const int timeoutRc = sqlite3_busy_timeout(db, std::max(0, options.busyTimeoutMilliseconds));
      timeoutRc != SQLITE_OK) {
    set(error, errorOf(db, timeoutRc));
    sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  path_ = path;
  // A fresh number exceeds those drawn before it, so generations read, or tables noted, during an
  // earlier opening of this object no longer count as current.
  anythingChangedAt_ = nextGeneration();
  dataVersionSeen_.reset();
  otherWritersChecked_ = false;
  sqlite3_set_authorizer(db_, &Connection::authorize, this);
  // The end of a transaction, whichever way: another connection may write
  // before the next, which looks again. A rollback undoes writes besides.
  sqlite3_commit_hook(
      db_,
      [](void* self) {
        static_cast<Connection*>(self)->noteTransactionBoundary();
        // Anything but 0 would make SQLite turn the commit into a rollback.
        return 0;
      },
      this);
  sqlite3_rollback_hook(
      db_,
      [](void* self) {
        auto& connection = *static_cast<Connection*>(self);
        connection.anythingChangedAt_ = nextGeneration();
        connection.noteTransactionBoundary();
      },
      this);
  busyTimeoutMilliseconds_ = std::max(0, options.busyTimeoutMilliseconds);
  cacheCapacity_ = options.statementCacheCapacity;
  // Tables named to countRowWritesTo() before the database was open start to count here.
  startCountingRowWrites();
  return true;
}

// Marks `from` and the savepoints opened after it as ended, as SQL does when an outer savepoint
// goes. With a, b and c open, ending from b leaves a active. Null ends them all, and a savepoint
// that isn't listed ends none.
void Connection::endSavepoints(const Savepoint* from) {
  const auto first = from ? std::find(openSavepoints_.begin(), openSavepoints_.end(), from) : openSavepoints_.begin();
  for (auto it = first; it != openSavepoints_.end(); ++it) (*it)->active_ = false;
  openSavepoints_.erase(first, openSavepoints_.end());
}

// Finalises what is left of this connection's statements, which has to happen before
// sqlite3_close, as that refuses while one exists. Nulling `stmt` is what tells the handles still
// out.
void Connection::finalizeAll() {
  endSavepoints(nullptr);
  for (auto& p : cache_) {
    sqlite3_finalize(p->stmt);
    p->stmt = nullptr;
  }
  cache_.clear();
  // The index holds iterators into `cache_`, so the two must be emptied together.
  cacheIndex_.clear();
  for (auto& weak : loose_) {
    // An expired entry needs nothing: its handle finalised the statement when it let go.
    if (auto p = weak.lock()) {
      sqlite3_finalize(p->stmt);
      p->stmt = nullptr;
    }
  }
  loose_.clear();
}

void Connection::countRowWritesTo(std::string_view table) {
  for (const auto& counted : countedTables_) {
    // The lengths must match first, because sqlite3_strnicmp compares just the given number of
    // characters: "users" against "user" would pass for equal over four.
    if (counted.size() == table.size() &&
        sqlite3_strnicmp(counted.data(), table.data(), static_cast<int>(table.size())) == 0) {
      return;
    }
  }
  countedTables_.emplace_back(table);
  startCountingRowWrites();
}

std::uint64_t Connection::countedRowWrites() { return countedRowWritesOfTheProcess.load(std::memory_order_relaxed); }

// Does nothing until there is both an open database and a table to count, so open() and
// countRowWritesTo() can each call it, in either order. Installing the hook again replaces the
// earlier one.
void Connection::startCountingRowWrites() {
  if (!db_ || countedTables_.empty()) return;
  // What this connection wrote before it counted is not in the number:
  // moving it here keeps any earlier reading of it from holding on.
  countedRowWritesOfTheProcess.fetch_add(1, std::memory_order_relaxed);
  sqlite3_preupdate_hook(
      db_,
      [](void* context, sqlite3*, int, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
        // Read from the connection at each row, so a table added later counts too. SQLite calls
        // this before the row changes, and a rollback doesn't lower the number again.
        const auto& counted = static_cast<const Connection*>(context)->countedTables_;
        for (const auto& name : counted) {
          if (sqlite3_stricmp(name.c_str(), table) == 0) {
            countedRowWritesOfTheProcess.fetch_add(1, std::memory_order_relaxed);
            return;
          }
        }
      },
      this);
}

// Closing a closed connection succeeds. When SQLite refuses, `db_` stays and close() may be called
// again, but the statements are finalised already and the open transaction has been told to roll
// back.
bool Connection::close(ns::Error* error) {
  if (!db_) return true;
  finalizeAll();
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    set(error, errorOf(db_, rc));
    return false;
  }
  db_ = nullptr;
  return true;
}

// Runs one or more statements and ignores their rows. SQLite compiles them itself, with no
// Prepared record to note changes in, so the authorizer moves the generations directly.
bool Connection::exec(std::string_view sql, ns::Error* error) {
  if (!db_) {
    set(error, notOpen());
    return false;
  }
  if (sql.find('\0') != std::string_view::npos) {
    set(error, makeError(kMisuse, "SQL text holds a NUL character"));
    return false;
  }
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    set(error, failure(rc));
    return false;
  }
  return true;
}

// For errors of preparing or running SQL: besides building the error it counts the codes that
// isDiskRefusalCode accepts. errorOf alone leaves that count as it is.
ns::Error Connection::failure(int rc) {
  if (isDiskRefusalCode(rc)) ++diskRefusals_;
  return errorOf(db_, rc);
}

bool Connection::tryWriting(ns::Error* error) {
  if (!db_) {
    set(error, notOpen());
    return false;
  }
  // SQLite has no nested BEGIN, so the transaction below could not start.
  if (inTransaction()) {
    set(error, makeError(kMisuse, "a write is tried inside a transaction"));
    return false;
  }
  const auto version = pragmaInteger("user_version", error);
  if (!version) return false;
  Transaction transaction(*this);
  // Immediate takes the write lock at BEGIN instead of at the first write. The chain stops at the
  // first failure, whose error is the one reported.
  return transaction.begin(Transaction::Kind::Immediate, error) &&
         setPragma("user_version", std::to_string(*version), error) && transaction.commit(error);
}

// Compiles exactly one statement into a new record, which prepare(), cached() and
// checkOtherWriters() then file where finalizeAll will find it. On failure it returns null and
// leaves no compiled statement behind.
std::shared_ptr<detail::Prepared> Connection::prepareRaw(std::string_view sql, bool cached, ns::Error* error) {
  if (!db_) {
    set(error, notOpen());
    return nullptr;
  }
  // The length goes to SQLite as an int.
  if (sql.size() >= static_cast<std::size_t>(INT_MAX)) {
    set(error, makeError(SQLITE_TOOBIG, "SQL text is too long"));
    return nullptr;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const unsigned flags = cached ? SQLITE_PREPARE_PERSISTENT : 0;
  auto prepared = std::make_shared<detail::Prepared>();
  prepared->connection = this;
  // While this is set, the callbacks SQLite makes during compiling write their notes into this
  // record, to be applied when the statement runs.
  authorizing_ = prepared.get();
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  authorizing_ = nullptr;
  if (rc != SQLITE_OK) {
    set(error, failure(rc));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  // Empty text or a lone comment compiles without an error but yields no statement.
  if (!stmt) {
    set(error, makeError(kError, "SQL text holds no statement"));
    return nullptr;
  }
  const char* end = sql.data() + sql.size();
  // `tail` points just past the first statement. For "SELECT 1;" that is the end at 9 and passes;
  // with a space added the end is 10, and the text is refused.
  if (tail && tail < end) {
    // Nothing may follow the statement, not even white space or a comment:
    // text that does is not the one statement its caller meant to hand over.
    sqlite3_finalize(stmt);
    set(error, makeError(kError, "SQL text holds more than one statement"));
    return nullptr;
  }
  prepared->stmt = stmt;
  prepared->cached = cached;
  return prepared;
}

// Used to observe, not to forbid: each path returns SQLITE_OK. SQLite calls it while compiling,
// before anything runs. Reads change nothing, named writes go to their table, and whatever isn't
// recognised counts as a change to everything, which costs a needless reread at worst.
int Connection::authorize(void* connection, int action, const char* detail3, const char*, const char*,
                          const char*) {
  auto& self = *static_cast<Connection*>(connection);
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (detail3) {
        self.noteTableWritten(detail3);
        return SQLITE_OK;
      }
      break;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      // BEGIN, COMMIT and RELEASE undo nothing, but the one that begins or
      // ends a transaction (a commit hook fires only for one that wrote)
      // lets another connection's writes in: noted when it has run.
      if (detail3 && std::strcmp(detail3, "ROLLBACK") != 0) {
        // Text run by exec has no record to mark, so it takes the broad path below, which notes a
        // transaction boundary as well.
        if (!self.authorizing_) break;
        self.authorizing_->mayBeginOrEnd = true;
        return SQLITE_OK;
      }
      // A ROLLBACK may undo rows in tables it doesn't name. That holds for ROLLBACK TO a savepoint
      // too, for which SQLite doesn't call the rollback hook.
      break;
    default:
      break;
  }
  self.noteAnythingChanged();
  return SQLITE_OK;
}

// Table names are folded to lower case because SQLite ignores ASCII case in them. A new slot
// starts at 0, below any generation, so merely compiling a write doesn't make the table look
// changed.
std::uint64_t* Connection::tableGenerationSlot(std::string_view table) {
  std::string key(table);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return &tableWrittenAt_[key];  // elements stay where they are as the map grows
}

void Connection::noteTableWritten(std::string_view table) {
  std::uint64_t* slot = tableGenerationSlot(table);
  if (!authorizing_) {
    *slot = nextGeneration();
    return;
  }
  auto& writes = authorizing_->writes;
  // SQLite reports an UPDATE once per column set, so the same table can come up several times for
  // one statement.
  if (std::find(writes.begin(), writes.end(), slot) == writes.end()) writes.push_back(slot);
}

void Connection::noteAnythingChanged() {
  if (authorizing_) {
    authorizing_->changesAnything = true;
  } else {
    // Text run by exec: it may also have begun or ended a transaction.
    anythingChangedAt_ = nextGeneration();
    noteTransactionBoundary();
  }
}

// Runs after each step whatever its result, so a write that failed or is still giving rows moves
// the numbers too.
void Connection::noteStepped(const detail::Prepared& prepared, bool wasInTransaction) {
  if (prepared.changesAnything) anythingChangedAt_ = nextGeneration();
  // BEGIN turns the state from outside to inside and is noted; a SAVEPOINT within an open
  // transaction leaves it unchanged and isn't.
  if (prepared.mayBeginOrEnd && inTransaction() != wasInTransaction) noteTransactionBoundary();
  for (std::uint64_t* slot : prepared.writes) *slot = nextGeneration();
}

void Connection::checkOtherWriters() {
  otherWritersChecked_ = true;
  if (!dataVersionStatement_ || !dataVersionStatement_->stmt) {
    dataVersionStatement_ = prepareRaw("PRAGMA data_version", true, nullptr);
    if (dataVersionStatement_) loose_.push_back(dataVersionStatement_);  // finalised with the others
  }
  std::optional<std::int64_t> version;
  if (dataVersionStatement_ && dataVersionStatement_->stmt) {
    sqlite3_stmt* stmt = dataVersionStatement_->stmt;
    // A step that prepares it again (the schema changed) notes nothing of
    // its own: the change is what moves the numbers.
    detail::Prepared* const outer = std::exchange(authorizing_, dataVersionStatement_.get());
    if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
    authorizing_ = outer;
    // Ends the read, so that this statement doesn't stay active on the connection.
    sqlite3_reset(stmt);
  }
  // Unreadable: nothing kept can be trusted, and the next look asks again.
  if (!version) {
    anythingChangedAt_ = nextGeneration();
    otherWritersChecked_ = false;
  } else if (version != dataVersionSeen_) {
    anythingChangedAt_ = nextGeneration();
  }
  dataVersionSeen_ = version;
}

// The later of the last change to the table and the last change to everything: with those at 4 and
// 7 it is 7, with 9 and 7 it is 9. Other connections are looked for once per transaction; outside
// one no look is made, so an unchanged number then says nothing about their writes.
std::uint64_t Connection::tableGeneration(std::string_view table) {
  if (!otherWritersChecked_ && inTransaction()) checkOtherWriters();
  std::string key(table);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Looked up without tableGenerationSlot, so asking about a table doesn't add an entry for it.
  const auto found = tableWrittenAt_.find(key);
  return found == tableWrittenAt_.end() ? anythingChangedAt_ : std::max(anythingChangedAt_, found->second);
}

Statement Connection::prepare(std::string_view sql, ns::Error* error) {
  auto prepared = prepareRaw(sql, false, error);
  if (!prepared) return {};
  if (loose_.size() >= kLooseStatementsBeforePruning) {
    std::erase_if(loose_, [](const std::weak_ptr<detail::Prepared>& w) { return w.expired(); });
  }
  loose_.push_back(prepared);
  return Statement(std::move(prepared));
}

// Lends the statement kept for exactly this text, compiling it at first use. If it is already
// lent, the caller gets a separate uncached one, since two handles on one statement would disturb
// each other's rows and bindings.
Statement Connection::cached(const std::string& sql, ns::Error* error) {
  if (auto found = cacheIndex_.find(sql); found != cacheIndex_.end()) {
    auto it = found->second;
    if ((*it)->inUse) return prepare(sql, error);
    // Moves the entry to the front, as the most recently used. splice keeps iterators valid, so
    // the index needs no update.
    cache_.splice(cache_.begin(), cache_, it);
    (*it)->inUse = true;
    return Statement(*it);
  }
  auto prepared = prepareRaw(sql, true, error);
  if (!prepared) return {};
  prepared->key = sql;
  prepared->inUse = true;
  cache_.push_front(prepared);
  cacheIndex_[sql] = cache_.begin();
  // Over capacity: let the least recently used idle statements go.
  for (auto it = cache_.end(); cache_.size() > cacheCapacity_ && it != cache_.begin();) {
    --it;
    // Lent statements stay, the new one included, so the cache can exceed its capacity for a
    // while. With capacity 2 and, from newest to oldest, a new, an idle and a lent statement, the
    // idle one goes.
    if ((*it)->inUse) continue;
    sqlite3_finalize((*it)->stmt);
    (*it)->stmt = nullptr;
    cacheIndex_.erase((*it)->key);
    it = cache_.erase(it);
  }
  return Statement(std::move(prepared));
}

std::int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t Connection::lastInsertRowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

std::int64_t Connection::totalChanges() const { return db_ ? sqlite3_total_changes64(db_) : 0; }

// Autocommit is off from BEGIN to the end of the transaction, so this also sees one started with
// plain SQL.
bool Connection::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool Connection::isReadOnly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

bool Connection::setBusyTimeout(int milliseconds, ns::Error* error) {
  if (!db_) {
    set(error, notOpen());
    return false;
  }
  milliseconds = std::max(0, milliseconds);
  if (const int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) {
    set(error, errorOf(db_, rc));
    return false;
  }
  // Kept because enableWriteAheadLog() sets its own deadline by it.
  busyTimeoutMilliseconds_ = milliseconds;
  return true;
}

// Retries a busy database until the busy timeout has passed, pausing 5 ms between tries or what is
// left if that is less. With a timeout of 0 there is one try. Other errors end the loop at once.
bool Connection::enableWriteAheadLog(ns::Error* error) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(busyTimeoutMilliseconds_);
  constexpr auto kPause = std::chrono::milliseconds(5);
  for (;;) {
    ns::Error failure;
    std::optional<std::string> mode = pragmaText("journal_mode = WAL", &failure);
    if (mode) {
      std::transform(mode->begin(), mode->end(), mode->begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (*mode == "wal") return true;
      set(error, makeError(kError, "journal mode stayed " + *mode));
      return false;
    }
    const auto now = Clock::now();
    if (!isBusy(failure) || now >= deadline) {
      set(error, std::move(failure));
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPause, deadline - now));
  }
}

namespace {

// The first column of the first row of `statement`, or empty (with the error) when there is none.
template <typename T, typename Read>
std::optional<T> firstValue(Statement statement, std::string_view what, ns::Error* error, Read read) {
  // An empty statement means prepare() failed and has already set the error. The statement is
  // taken by value, so it is finalised on return; `read` must therefore give a value of its own,
  // not a view.
  if (!statement) return std::nullopt;
  switch (statement.step(error)) {
    case Step::Row:
      return read(statement);
    case Step::Done:
      set(error, makeError(kError, std::string(what) + " gave no value"));
      return std::nullopt;
    case Step::Error:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> Connection::pragmaInteger(std::string_view name, ns::Error* error) {
  const std::string sql = "PRAGMA " + std::string(name);
  return firstValue<std::int64_t>(prepare(sql, error), sql, error, [](Statement& s) { return s.integer(0); });
}

std::optional<std::string> Connection::pragmaText(std::string_view name, ns::Error* error) {
  const std::string sql = "PRAGMA " + std::string(name);
  return firstValue<std::string>(prepare(sql, error), sql, error, [](Statement& s) { return s.text(0); });
}

bool Connection::setPragma(std::string_view name, std::string_view value, ns::Error* error) {
  Statement s = prepare("PRAGMA " + std::string(name) + " = " + std::string(value), error);
  return s && s.run(error);
}

// An intact database answers with a single row "ok"; otherwise each row describes a problem, and
// they are joined into one message. False can also mean the check itself could not run, which the
// error tells.
bool Connection::checkIntegrity(ns::Error* error) {
  Statement s = prepare("PRAGMA integrity_check", error);
  if (!s) return false;
  std::vector<std::string> answers;
  for (;;) {
    const Step step = s.step(error);
    if (step == Step::Error) return false;
    if (step == Step::Done) break;
    answers.push_back(s.text(0));
  }
  if (answers.size() == 1 && answers.front() == "ok") return true;
  std::string problems;
  for (const auto& a : answers) problems += (problems.empty() ? "" : "\n") + a;
  set(error, makeError(kCorrupt, "integrity check failed: " + (problems.empty() ? "no answer" : problems)));
  return false;
}

// An empty result means the question failed, which differs from false, where the table is known to
// be missing.
std::optional<bool> Connection::tableExists(std::string_view table, ns::Error* error) {
  Statement s = cached("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE", error);
  if (!s) return std::nullopt;
  // The result needs no check: a failed bind is remembered, and the step below reports it.
  s.bindText(1, table);
  switch (s.step(error)) {
    case Step::Row:
      return true;
    case Step::Done:
      return false;
    case Step::Error:
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<Column>> Connection::columns(std::string_view table, ns::Error* error) {
  Statement s = cached("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid", error);
  if (!s) return std::nullopt;
  s.bindText(1, table);
  std::vector<Column> out;
  for (;;) {
    const Step step = s.step(error);
    if (step == Step::Error) return std::nullopt;
    if (step == Step::Done) return out;
    out.push_back({s.text(0), s.text(1), s.integer(2) != 0, static_cast<int>(s.integer(3))});
  }
}

ns::Error Connection::lastError() const {
  if (!db_) return notOpen();
  return errorOf(db_, sqlite3_extended_errcode(db_));
}

// The handle ends with the call, which resets the statement and returns it to the cache.
bool Connection::execCached(const std::string& sql, ns::Error* error) {
  Statement s = cached(sql, error);
  return s && s.run(error);
}

// Gets out of a transaction whatever its state. SQLite may have rolled it back by itself after an
// error, so the state is checked before the ROLLBACK, and again after it because that can fail.
void Connection::leaveTransaction() {
  endSavepoints(nullptr);
  if (!inTransaction()) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (!inTransaction()) return;
  // Still inside: closing is the one way left to undo the work. Handles of
  // this connection turn inert, and its owner sees "database is not open".
  finalizeAll();
  // sqlite3_close can still refuse, for instance over an unfinished backup; sqlite3_close_v2 then
  // lets the handle go as soon as its last user does.
  if (sqlite3_close(db_) != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace sqlite
