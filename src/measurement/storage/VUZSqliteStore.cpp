/*
 * Keeps records in one SQLite file that a single process at a time may use. Opening takes a lock
 * file, opens the connection and checks the database; one found damaged is moved aside and a new
 * one is opened under the same lock. Row and table methods build SQL text, get a statement from
 * prepareSQL or preparedForQuery, bind values in placeholder order and step it, while SQLite
 * failures become store errors through setDatabaseError. Work on tables and rows needs an open
 * connection and must stay on one sequence. A transaction begun inside another runs as a
 * savepoint.
 */
#include "measurement/storage/VUZSqliteStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZMonitor.h"
#include "sqlite/DatabaseFiles.h"
#include "sqlite/Transaction.h"

namespace {

// -1 means no override; 0 and above replace the usual busy timeout in milliseconds. It is atomic
// because it is shared by the stores of the process, whichever thread opens them.
std::atomic<int> busyTimeoutOverride{-1};

// The layer's answer to a text holding a second statement.
bool isMoreThanOneStatement(const ns::Error& error) {
  // The primary code alone is that of many failures, so the message is compared as well. The text
  // must stay equal to the one the SQLite layer gives; otherwise prepareSQL and preparedForQuery
  // would report code 3 in place of code 1.
  return sqlite::primaryCode(error) == sqlite::kError &&
         error.localizedDescription() == "SQL text holds more than one statement";
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  // The character is taken as unsigned because std::tolower is undefined for negative values,
  // which bytes above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether the text holds the lower-case word in any case, without a lowered
// copy (asked for every query without parameters). The word is of ASCII
// letters: setting bit 0x20 lowers exactly their capitals.
bool containsIgnoringCase(std::string_view text, std::string_view lowerWord) {
  // front() below needs at least one letter, and an empty word is held by any text.
  if (lowerWord.empty()) return true;
  // Asked of every query text the worker runs: the places where the first
  // letter stands, in either case, are found by memchr, and only those are
  // compared.
  const char lower = lowerWord.front();
  // For "where" this gives 'w' and 'W'. A first character that is no letter has no second case, so
  // both are then the same.
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
  // Compares from the second letter on, since memchr has already matched the first. In "WHERE",
  // 'H' is 0x48, and with bit 0x20 set it becomes 0x68, the 'h' of the word.
  const auto matchesAt = [&](std::size_t at) {
    // A word that would run past the end cannot match, and this keeps the loop below from reading
    // beyond the text.
    if (at + lowerWord.size() > text.size()) return false;
    for (std::size_t i = 1; i < lowerWord.size(); ++i) {
      if ((text[at + i] | 0x20) != lowerWord[i]) return false;
    }
    return true;
  };
  // One pass for each case of the first letter: the whole text is searched for 'w' before it is
  // searched for 'W'. Only whether the word occurs matters, not which place is found first.
  for (const char first : {lower, upper}) {
    for (std::size_t at = 0; at < text.size();) {
      const void* found = std::memchr(text.data() + at, first, text.size() - at);
      if (found == nullptr) break;
      at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      if (matchesAt(at)) return true;
      // Goes one past the letter that failed; without this memchr would find the same place again
      // and the loop would not end.
      ++at;
    }
    // With equal cases the second pass would only repeat the first.
    if (upper == lower) break;
  }
  return false;
}

// Whether the text begins with "select", in any case.
bool beginsWithSelect(std::string_view text) {
  constexpr std::string_view kSelect = "select";
  // The loop below reads six characters without a check of its own. Leading blanks are not
  // skipped, so " select 1" is not taken for a select, and nothing is asked about the character
  // after the sixth.
  if (text.size() < kSelect.size()) return false;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kSelect[i]) return false;
  }
  return true;
}

std::string uppercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The first word of a column definition: its declared type.
std::string firstWord(const std::string& definition) { return definition.substr(0, definition.find(' ')); }

// A column name as an SQL identifier, whatever it holds.
std::string quotedIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    // Inside a quoted SQL identifier a quote is written twice: the name a"b becomes "a""b". A
    // single one would end the identifier early.
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Names the same kinds that bindValue can bind, so the two must change together. The record
// methods ask it while they build their SQL, before any statement is prepared.
bool isBindable(const ns::Value& value) {
  switch (value.kind()) {
    case ns::Value::Kind::Null:
    case ns::Value::Kind::Bool:
    case ns::Value::Kind::Integer:
    case ns::Value::Kind::Double:
    case ns::Value::Kind::String:
    case ns::Value::Kind::Data:
      return true;
    default:
      return false;
  }
}

// One argument or state check of an operation: when `failed`, the operation
// fails with that code and message.
struct Check {
  // The condition is computed before passesChecks is called, even when an earlier check in the
  // list fails. Each one must therefore be valid to evaluate whatever the others say.
  bool failed;
  std::int64_t code;
  const char* message;
};

// Sets the error of the first failed check, in order; true when none failed.
bool passesChecks(std::initializer_list<Check> checks, ns::Error* error) {
  // List order decides which message a caller sees: with both an empty table name and a closed
  // database, the check written first is the one reported.
  for (const Check& check : checks) {
    if (check.failed) {
      VUZSetError(error, check.code, check.message);
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- The lock file ------------------------------------------------------------

// An exclusive lock (flock) on "<database>.lock", held by one process at a
// time and shared by the stores of that process. A forked child inherits the
// parent's descriptor but not its lock: it takes its own, which the parent's
// refuses while it lasts. The lock file itself is never removed: a process
// waiting on an unlinked one would lock a file nobody else sees.
class VUZSqliteStore::ProcessLock {
 public:
  // Null, with the errno, when another process holds the lock or the file cannot be opened.
  static std::shared_ptr<ProcessLock> acquire(const std::string& lockPath, int* errorNumber) {
    // Held for the whole of acquire, so two stores opening the same path at once cannot both find
    // a count of zero and open the file twice.
    dispatch::MutexLock guard(mutex());
    // A path not seen before gets an entry with pid 0, fd -1 and count 0. It passes through the
    // branch below, which closes nothing and resets it to the same values.
    Entry& entry = entries()[lockPath];
    if (entry.pid != getpid()) {
      // Inherited over a fork: the lock is the parent's, not ours.
      if (entry.fd >= 0) ::close(entry.fd);
      // Closing the inherited descriptor does not release the parent's lock, because flock belongs
      // to the open file that the parent still refers to. Starting from zero makes the child ask
      // for a lock of its own.
      entry = Entry{};
    }
    // Only the first store of the process opens and locks the file. flock treats two separate
    // opens as rivals even within one process, so a second store has to share the descriptor and
    // be counted.
    if (entry.count == 0) {
      const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, VUZMeasurementFileMode);
      if (fd < 0) {
        *errorNumber = errno;
        return nullptr;
      }
      // Made under another umask, or by an older version.
      struct stat st;
      // True when the file grants a permission bit that the wanted mode lacks. Were the wanted
      // mode 0600, a file of 0644 would have 044 too many and be set to 0600. Bits are only taken
      // away here, and a failure does not stop the locking.
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777 & ~VUZMeasurementFileMode) != 0) {
        ::fchmod(fd, st.st_mode & 0777 & VUZMeasurementFileMode);
      }
      // LOCK_NB makes flock return at once with EWOULDBLOCK when another process holds the lock,
      // which openAndValidateDatabase reports as a database in use. Without it the opening thread
      // would wait for as long as that process runs.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *errorNumber = errno;
        ::close(fd);
        return nullptr;
      }
      // Filled in only once the lock is held, so a failed attempt leaves a count of zero and the
      // next call tries again.
      entry = Entry{getpid(), fd, 0};
    }
    ++entry.count;
    // The constructor is private, which rules out make_shared. The returned pointer stands for one
    // count, given back by its destructor.
    return std::shared_ptr<ProcessLock>(new ProcessLock(lockPath));
  }

  // Gives back one count; the last one closes the descriptor, which releases the lock, and erases
  // the entry so that the next acquire starts afresh.
  ~ProcessLock() {
    dispatch::MutexLock guard(mutex());
    auto found = entries().find(path_);
    // In a forked child that has taken no lock of its own, the entry still bears the parent's pid.
    // The count and the descriptor are then left as they are.
    if (found == entries().end() || found->second.pid != getpid()) return;
    if (--found->second.count == 0) {
      ::close(found->second.fd);
      entries().erase(found);
    }
  }

 private:
  // The process's hold on one lock file. The pid tells an entry made here from one copied by a
  // fork, and count is the number of live ProcessLock objects sharing fd.
  struct Entry {
    pid_t pid = 0;
    int fd = -1;
    int count = 0;
  };

  explicit ProcessLock(std::string path) : path_(std::move(path)) {}

  // Allocated once and not destroyed, so a store let go during process exit still finds a usable
  // mutex. The same goes for the map below.
  static dispatch::Mutex& mutex() {
    static auto* m = new dispatch::Mutex;
    return *m;
  }
  // Keyed by lock path exactly as given: two spellings of one file are two entries. The caller
  // must hold mutex().
  static std::map<std::string, Entry>& entries() TV_REQUIRES(mutex()) {
    static auto* e = new std::map<std::string, Entry>;
    return *e;
  }

  // The key of the entry this object counts in.
  const std::string path_;
};

// ---- Column descriptions ------------------------------------------------------

VUZColumnInfo VUZCorrectedColumnInfo(const VUZColumnInfo& columns, const VUZModifyColumnInfo& modify) {
  // Keeps the columns and their order and replaces only definitions. With columns a INTEGER, b
  // REAL and a modification b TEXT, the result is a INTEGER, b TEXT; a modification for a column
  // not listed has no effect.
  VUZColumnInfo corrected;
  corrected.reserve(columns.size());
  for (const auto& [name, definition] : columns) {
    auto found = modify.find(name);
    corrected.emplace_back(name, found != modify.end() ? found->second : definition);
  }
  return corrected;
}

// ---- Opening and closing ------------------------------------------------------

VUZSqliteStore::VUZSqliteStore(std::string path) : databasePath_(std::move(path)) {
  // There may be no current queue, in which case the label keeps its initial value.
  if (auto queue = dispatch::Queue::current()) queueLabel_ = queue->label();
}

// The last owner may let go anywhere: nothing else uses the store by then.
VUZSqliteStore::~VUZSqliteStore() { close(); }

// The value is read when a database is opened, so stores that are already open keep the timeout
// they have.
void VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(std::optional<int> milliseconds) {
  // A negative request becomes 0, since a stored -1 would mean that there is no override: -5 gives
  // a timeout of 0, while nullopt brings back the usual one.
  busyTimeoutOverride.store(milliseconds ? std::max(0, *milliseconds) : -1);
}

// Tries to open at most twice: once with the file as found and, only if that was damaged and could
// be moved aside, once more with the path free. A null result leaves no connection and no lock
// behind.
std::shared_ptr<VUZSqliteStore> VUZSqliteStore::initWithDatabasePath(const std::string& path, ns::Error* error) {
  if (path.empty()) {
    VUZSetError(error, 1, "Received empty database path on init");
    return nullptr;
  }
  // Owned from here on, so whichever way this returns without handing the store out, its
  // destructor closes what is left.
  std::shared_ptr<VUZSqliteStore> store(new VUZSqliteStore(path));
  bool damaged = false;
  if (store->openAndValidateDatabase(error, &damaged)) return store;
  // Only a damaged file is given up; a lock, a full disk or a permission
  // problem would be no better after a move, and would cost every row.
  if (!damaged || !store->moveDatabaseAside(error)) {
    store->closeDatabase();
    return nullptr;
  }
  // The lock taken in the first attempt is still held, so no other process can take the path
  // between the move and this call. A second failure is final, even if it reports damage again.
  if (store->openAndValidateDatabase(error, &damaged)) return store;
  store->closeDatabase();
  return nullptr;
}

// The order matters: the folder must exist before the lock file can be made in it, and the lock
// must be held before SQLite touches the database. Failures before validation leave *damaged
// false, so they cannot cause the file to be moved.
bool VUZSqliteStore::openAndValidateDatabase(ns::Error* error, bool* damaged) {
  *damaged = false;
  if (!VUZCreateFolderForFile(databasePath_, error)) return false;

  // Already held when initWithDatabasePath opens again after moving a damaged file.
  if (!lock_) {
    int errorNumber = 0;
    lock_ = ProcessLock::acquire(databasePath_ + ".lock", &errorNumber);
    if (!lock_) {
      // EWOULDBLOCK comes from flock when another process has the lock; other numbers come from
      // opening or locking the file, such as a missing permission.
      const bool held = errorNumber == EWOULDBLOCK;
      const std::string message =
          held ? "Database is in use by another process" : "Failed to lock database file";
      VUZSetErrorWithMonitorContext(error, 2, message, std::strerror(errorNumber));
      VUZMeasurementMonitor().logWithLevel(1, 34023, message, ns::FileManager::lastPathComponent(databasePath_));
      return false;
    }
  }

  sqlite::OpenOptions options;
  // Read once, so the value tested is the value used even if a test changes it meanwhile.
  const int override = busyTimeoutOverride.load();
  options.busyTimeoutMilliseconds = override >= 0 ? override : VUZSqliteStoreBusyTimeoutMilliseconds;
  options.fileMode = VUZMeasurementFileMode;
  // A copy of a damaged file an older version left readable by others.
  sqlite::narrowDatabaseFileModes(databasePath_ + ".corrupt", VUZMeasurementFileMode, nullptr);
  auto connection = std::make_shared<sqlite::Connection>();
  ns::Error cause;
  // The connection stays local until it has opened, so a failure here leaves connection_ unset and
  // the store not open.
  if (!connection->open(databasePath_, options, &cause)) {
    setDatabaseError(error, "initialize sqlite handle", &cause);
    return false;
  }
  connection_ = std::move(connection);

  ns::Error backupError;
  // Being backed up does not hinder use of the database, so a failure is logged and opening goes
  // on.
  if (!VUZExcludeFilePathFromBackup(databasePath_, &backupError)) {
    VUZMeasurementMonitor().logWithLevel(4, 34017, "Failed to exclude database file from backup", backupError);
  }
  if (!validateDatabaseWithError(error, damaged)) {
    // Closed before the caller sees the failure, so that a damaged file can be moved without a
    // connection on it. The lock is kept for that move.
    connection_->close(nullptr);
    connection_.reset();
    return false;
  }
  return true;
}

// Tells two kinds of failure apart: with *damaged true the file itself cannot be used and may be
// moved aside; with it false the trouble may pass and the file must stay where it is.
bool VUZSqliteStore::validateDatabaseWithError(ns::Error* error, bool* damaged) {
  *damaged = false;
  if (!isOpen()) {
    VUZSetError(error, 2, "Validate database failed. Database not open.");
    return false;
  }
  ns::Error cause;
  if (!connection_->checkIntegrity(&cause)) {
    // Besides damage, a check that fails with a plain error finds a file this
    // SQLite cannot use at all: "unsupported file format", or a schema that
    // names a collation or module it lacks. Busy, I/O, full-disk and
    // permission failures have codes of their own and pass.
    *damaged = sqlite::isCorruption(cause) || sqlite::primaryCode(cause) == sqlite::kError;
    setDatabaseError(error, "validate database", &cause);
    return false;
  }
  // A file this process may write that SQLite opened read-only says in its
  // header that only a newer SQLite may write it: every write would fail.
  if (connection_->isReadOnly() && ::access(databasePath_.c_str(), W_OK) == 0) {
    *damaged = true;
    // SQLite reported no failure of its own in this case, so one is made to give setDatabaseError
    // a code and a message to describe.
    cause = sqlite::makeError(sqlite::kReadOnly, "the file's header lets this SQLite only read it");
    setDatabaseError(error, "validate database", &cause);
    return false;
  }
  return true;
}

// Leaves lock_ alone: initWithDatabasePath still needs it for its second attempt, and
// closeAndMoveDatabaseAside releases it itself. A null error is allowed.
bool VUZSqliteStore::moveDatabaseAside(ns::Error* error) {
  if (connection_) {
    ns::Error closeError;
    // The result is kept because connection_ is reset either way, and only a completed close lets
    // the move go ahead.
    const bool closed = connection_->close(&closeError);
    connection_.reset();
    // Nothing is moved from under a connection SQLite keeps open.
    if (!closed) {
      VUZMeasurementMonitor().logWithLevel(1, 34018, "Failed to close database. Got error code", closeError.code);
      if (error) *error = closeError;
      return false;
    }
  }
  // The copy stands beside the database, under the same name with ".corrupt" added.
  const std::string copy = databasePath_ + ".corrupt";
  ns::Error moveError;
  if (!sqlite::moveDatabaseFiles(databasePath_, copy, &moveError)) {
    VUZMeasurementMonitor().logWithLevel(1, 34019, "Failed to delete database. Error", moveError);
    if (error) *error = moveError;
    return false;
  }
  // The copy keeps the rows the file held: it stays the user's alone, even when
  // an older version made the file readable by others.
  sqlite::narrowDatabaseFileModes(copy, VUZMeasurementFileMode, nullptr);
  VUZMeasurementMonitor().logWithLevel(1, 34024, "Database was damaged and has been moved aside",
                         ns::FileManager::lastPathComponent(databasePath_));
  return true;
}

// After this the store is no longer open, whether or not the move succeeded; a new store has to be
// made for the path.
bool VUZSqliteStore::closeAndMoveDatabaseAside() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // The lock is kept until the files are moved, so no other process opens them half moved.
  const bool moved = moveDatabaseAside(nullptr);
  lock_.reset();
  return moved;
}

// Decides what becomes of the file when its tables could not be made ready. MovedAside tells the
// caller that the path is free for a new database, while Kept and NotMoved mean that the old file
// is still in use as it was or could not be moved.
VUZSqliteStore::FailedTablesOutcome VUZSqliteStore::closeAfterFailedTables(const ns::Error& tablesError) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // validateTableWithName gives code 2 when the stored columns do not fit, which trying again
  // would not change. A SQLite failure such as a busy or full disk arrives as code 3, and then the
  // rows are worth keeping.
  if (tablesError.domain != VUZErrorDomain || tablesError.code != 2) {
    closeDatabase();
    return FailedTablesOutcome::Kept;
  }
  return closeAndMoveDatabaseAside() ? FailedTablesOutcome::MovedAside : FailedTablesOutcome::NotMoved;
}

// The checked entry for callers on the store's sequence. The destructor uses close() directly,
// because the last owner may be on another thread.
bool VUZSqliteStore::closeDatabase() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  return close();
}

bool VUZSqliteStore::close() {
  // Closing a store that is not open counts as success, so a repeated call is harmless and the
  // destructor may follow an explicit close.
  bool closed = true;
  if (connection_) {
    ns::Error closeError;
    closed = connection_->close(&closeError);
    if (!closed) VUZMeasurementMonitor().logWithLevel(1, 34018, "Failed to close database. Got error code", closeError.code);
    // A refused close is finished by the connection's destructor once SQLite can.
    connection_.reset();
  }
  // Released after the connection is let go, so that another process does not get the lock while
  // this one is still closing.
  lock_.reset();
  return closed;
}

// True only when the connection closed and the files were removed. A store that is not open goes
// straight to the removal.
bool VUZSqliteStore::closeAndDeleteDatabase() {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  bool closed = true;
  if (connection_) {
    ns::Error closeError;
    closed = connection_->close(&closeError);
    if (!closed) {
      VUZMeasurementMonitor().logWithLevel(1, 34018, "Failed to close database. Got error code", closeError.code);
      VUZMeasurementMonitor().logWithLevel(1, 34019, "Failed to delete database. Error", closeError);
    }
    connection_.reset();
  }
  ns::Error removeError;
  // The lock is kept until the files are gone, so no other process opens them half removed.
  const bool removed = closed && sqlite::removeDatabaseFiles(databasePath_, &removeError);
  if (closed && !removed) VUZMeasurementMonitor().logWithLevel(1, 34019, "Failed to delete database. Error", removeError);
  lock_.reset();
  return removed;
}

// ---- Errors -------------------------------------------------------------------

std::optional<std::string> VUZSqliteStore::lastErrorMessage() const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // Without a connection there is nothing to ask for a last error, so nullopt is returned and not
  // an empty message.
  if (!isOpen()) {
    VUZMeasurementMonitor().logWithLevel(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  return connection_->lastError().localizedDescription();
}

std::string VUZSqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation,
                                                                 const ns::Error* cause) const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // With neither a given cause nor a connection there is no code or message to report. A given
  // cause can be described even when the database is closed.
  if (!cause && !isOpen()) return {};
  const ns::Error failure = cause ? *cause : connection_->lastError();
  // For operation "bind values" and code 25 the text starts: Database operation "bind values"
  // failed with sqlite code 25 and error message.
  return "Database operation \"" + operation + "\" failed with sqlite code " + std::to_string(failure.code) +
         " and error message \"" + failure.localizedDescription() + "\"";
}

std::string VUZSqliteStore::monitorContextForDatabaseOperation(const std::string& operation,
                                                               const ns::Error* cause) const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // A given cause wins over the connection's last error, which later calls may have replaced. With
  // no connection either, the misuse code stands in.
  const std::int64_t code = cause ? cause->code : (isOpen() ? connection_->lastError().code : sqlite::kMisuse);
  const bool writable = ::access(databasePath_.c_str(), W_OK) == 0;
  // Three parts joined by commas: operation, code and whether the file can be written. A busy
  // prepare on a writable file gives "prepare statement,5,A"; a file that is missing gives "NA" as
  // well.
  return (operation.empty() ? std::string("Unknown operation") : operation) + "," + std::to_string(code) + "," +
         (writable ? "A" : "NA");
}

// Turns a SQLite failure into a store error of code 3. Without a cause the connection's last error
// is described, so the call must come right after the failure, before another SQLite call replaces
// that error.
void VUZSqliteStore::setDatabaseError(ns::Error* error, const std::string& operation, const ns::Error* cause) const {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!error) return;
  *error = vuz_errorWithCode(3, errorDescriptionForDatabaseOperation(operation, cause),
                             monitorContextForDatabaseOperation(operation, cause));
  // A cause without a domain was not filled in and would say nothing as an underlying error.
  if (cause && !cause->domain.empty()) {
    error->userInfo[ns::NSUnderlyingErrorKey] = ns::Value(std::make_shared<ns::ErrorObject>(*cause));
  }
}

// ---- Statements ---------------------------------------------------------------

sqlite::Statement VUZSqliteStore::prepareSQL(const std::string& sql, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // An empty Statement, which tests as false, is the sign of failure both here and in the calls
  // below.
  if (!passesChecks({{sql.empty(), 1, "Received empty SQL string to prepare"},
                     {!isOpen(), 2, "Prepare SQL failed. Database not open."}},
                    error)) {
    return {};
  }
  ns::Error cause;
  sqlite::Statement statement = connection_->prepare(sql, &cause);
  if (!statement) {
    // Two statements in one text are a mistake of the caller, reported with code 1 like other bad
    // arguments, not as a database failure.
    if (isMoreThanOneStatement(cause)) {
      VUZSetError(error, 1, "Query contained more than one SQL statement.");
    } else {
      setDatabaseError(error, "prepare statement", &cause);
    }
  }
  return statement;
}

// Gives a statement that is ready to step, with parameterValues bound to its placeholders from
// left to right. Database methods that take conditions or single values go through here.
sqlite::Statement VUZSqliteStore::statementForQuery(const std::string& query, const ns::Array& parameterValues,
                                                    ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!isOpen()) {
    VUZSetError(error, 2, "Statement for query failed. Database not open.");
    return {};
  }
  const bool placeholders = query.find('?') != std::string::npos;
  // SQLite treats an unbound placeholder as NULL, so "WHERE a=?" without values would quietly
  // match no row. This makes it an error.
  if (placeholders && parameterValues.empty()) {
    VUZSetError(error, 1, "Received empty parameters");
    return {};
  }
  sqlite::Statement statement = preparedForQuery(query, placeholders, error);
  if (!statement) return {};
  // A statement handed out is reset and unbound (a kept one when it was let go).
  if (!parameterValues.empty() && !bindFresh(parameterValues, statement, error)) return {};
  return statement;
}

// Takes a statement from the connection's cache when its text is likely to come again and prepares
// a new one otherwise. The caller says whether the text has placeholders, so the record methods
// need no search for them.
sqlite::Statement VUZSqliteStore::preparedForQuery(const std::string& query, bool placeholders, ns::Error* error) {
  // A condition with literal values is one of a kind: keeping it would only
  // push out statements that are used again.
  const bool keep = placeholders || !containsIgnoringCase(query, "where");
  sqlite::Statement statement;
  if (keep) {
    ns::Error cause;
    // May be the statement of an earlier call with the same text, so its error handling repeats
    // that of prepareSQL, which is not passed on this path.
    statement = connection_->cached(query, &cause);
    if (!statement) {
      if (isMoreThanOneStatement(cause)) {
        VUZSetError(error, 1, "Query contained more than one SQL statement.");
      } else {
        setDatabaseError(error, "prepare statement", &cause);
      }
      return {};
    }
  } else {
    statement = prepareSQL(query, error);
  }
  return statement;
}

// For text that is complete in itself, such as the schema changes below. It is prepared for this
// one call and not put in the cache.
bool VUZSqliteStore::executeSQL(const std::string& sql, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{sql.empty(), 1, "Received empty SQL string to execute"},
                     {!isOpen(), 2, "Execute SQL failed. Database not open."}},
                    error)) {
    return false;
  }
  sqlite::Statement statement = prepareSQL(sql, error);
  return statement && executeSQLStatement(std::move(statement), error);
}

// Takes the statement over, so it is let go on return whatever the outcome. Values must be bound
// beforehand.
bool VUZSqliteStore::executeSQLStatement(sqlite::Statement statement, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{!statement, 1, "Execute SQL statement failed. Statement is NULL."},
                     {!isOpen(), 2, "Execute SQL statement failed. Database not open."}},
                    error)) {
    return false;
  }
  return runToEnd(statement, "execute statement", error);
}

// One step is enough for statements that return no rows, as SQLite does all their work in it. The
// statement stays with the caller, and operation is the name used in the error text.
bool VUZSqliteStore::runToEnd(sqlite::Statement& statement, const char* operation, ns::Error* error) {
  ns::Error cause;
  const sqlite::Step step = statement.step(&cause);
  if (step == sqlite::Step::Done) return true;
  // A statement that gives a row also ends here as a failure. It has no cause of its own, so the
  // connection's last error is described instead.
  setDatabaseError(error, operation, step == sqlite::Step::Error ? &cause : nullptr);
  return false;
}

namespace {

// Binds one value of a bindable kind (anything else binds nothing and fails).
bool bindValue(sqlite::Statement& statement, int index, const ns::Value& value) {
  switch (value.kind()) {
    case ns::Value::Kind::Data: return statement.bindBlob(index, value.asData());
    case ns::Value::Kind::Double: return statement.bindDouble(index, value.asDouble());
    // SQLite has no type for booleans, so true is stored as 1 and false as 0. Read back through
    // valueAtColumn, they are integers.
    case ns::Value::Kind::Bool: return statement.bindInteger(index, value.asBool() ? 1 : 0);
    case ns::Value::Kind::Integer: return statement.bindInteger(index, value.asInteger());
    case ns::Value::Kind::String: return statement.bindText(index, value.asString());
    case ns::Value::Kind::Null: return statement.bindNull(index);
    default: return false;
  }
}

}  // namespace

// For a statement that may have been used before. Code that has just obtained one from prepareSQL
// or preparedForQuery can call bindFresh and skip the two steps below.
bool VUZSqliteStore::bindValues(const ns::Array& values, sqlite::Statement& statement, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!statement) {
    VUZSetError(error, 1, "Failed to bind to NULL statement");
    return false;
  }
  // SQLite refuses to bind to a statement that has been stepped and not reset. Reset alone keeps
  // the old values, so they are cleared too: with three old values and two new ones, the third
  // would otherwise remain.
  statement.reset();
  statement.clearBindings();
  return bindFresh(values, statement, error);
}

// Needs a statement that is reset and has no bindings. The remaining values are still tried after
// a failure, so the error describes the last one that failed.
bool VUZSqliteStore::bindFresh(const ns::Array& values, sqlite::Statement& statement, ns::Error* error) {
  bool ok = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1, so values[0] goes to the first placeholder. The limit keeps
    // the conversion to int from overflowing; an index that large is one SQLite refuses.
    const int index = static_cast<int>(std::min<std::size_t>(i + 1, INT32_MAX));
    if (!bindValue(statement, index, values[i])) {
      ok = false;
      setDatabaseError(error, "bind values");
    }
  }
  return ok;
}

// Binds the values from the record without first copying them into an array. The SQL must name the
// columns in the record's own order, with the placeholder for key, if there is one, at the very
// end.
bool VUZSqliteStore::bindRecord(const VUZRecord& record, const ns::Value* key, sqlite::Statement& statement,
                                ns::Error* error) {
  bool ok = true;
  int index = 0;
  auto bindNext = [&](const ns::Value& value) {
    // The index is raised before use, so the first value gets 1. With two fields and a key, the
    // fields take 1 and 2 and the key takes 3.
    if (!bindValue(statement, ++index, value)) {
      ok = false;
      setDatabaseError(error, "bind values");
    }
  };
  for (const auto& [name, value] : record) bindNext(value);
  if (key) bindNext(*key);
  return ok;
}

// Two kinds of nothing are kept apart: a stored NULL gives a null Value, while nullopt means that
// the column could not be read as a value.
std::optional<ns::Value> VUZSqliteStore::valueAtColumn(int column, const sqlite::Statement& statement) {
  if (!statement) return std::nullopt;
  switch (statement.type(column)) {
    case sqlite::Type::Integer:
      return ns::Value(statement.integer(column));
    case sqlite::Type::Real:
      return ns::Value(statement.real(column));
    case sqlite::Type::Text: {
      std::string text = statement.text(column);
      // SQLite does not check that stored text is valid UTF-8. Text that is not gives nullopt, so
      // recordsForQuery leaves the column out and numberForQuery reports a result that is not
      // numeric.
      if (!ns::isValidUTF8(text)) return std::nullopt;
      return ns::Value(std::move(text));
    }
    case sqlite::Type::Blob:
      return ns::Value(statement.blob(column));
    case sqlite::Type::Null:
      break;
  }
  return ns::Value();
}

// ---- Tables -------------------------------------------------------------------

std::optional<std::vector<sqlite::Column>> VUZSqliteStore::tableColumns(const std::string& tableName,
                                                                        ns::Error* error) {
  // Uses connection_ without asking whether it is open, so callers check that first.
  ns::Error cause;
  auto columns = connection_->columns(tableName, &cause);
  if (!columns) setDatabaseError(error, "read table info", &cause);
  return columns;
}

// Three answers: true, false, or nullopt when the question could not be answered. A caller that
// took nullopt for false would try to create a table after a failed lookup.
std::optional<bool> VUZSqliteStore::tableExists(const std::string& tableName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for table exists"},
                     {!isOpen(), 2, "Table exists failed. Database not open."}},
                    error)) {
    return std::nullopt;
  }
  ns::Error cause;
  auto exists = connection_->tableExists(tableName, &cause);
  if (!exists) setDatabaseError(error, "table exists", &cause);
  return exists;
}

std::optional<std::vector<std::string>> VUZSqliteStore::columnsForTableWithName(const std::string& tableName,
                                                                                ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for get columns"},
                     {!isOpen(), 2, "Get table columns failed. Database not open."}},
                    error)) {
    return std::nullopt;
  }
  auto columns = tableColumns(tableName, error);
  // The error was already set by tableColumns with SQLite's own cause.
  if (!columns) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& column : *columns) {
    if (!column.name.empty()) names.push_back(column.name);
  }
  return names;
}

std::optional<std::map<std::string, std::string>> VUZSqliteStore::columnInfoForTableWithName(
    const std::string& tableName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for column info"},
                     {!isOpen(), 2, "Get table column info failed. Database not open."}},
                    error)) {
    return std::nullopt;
  }
  auto columns = tableColumns(tableName, error);
  if (!columns) return std::nullopt;
  std::map<std::string, std::string> info;
  for (const auto& column : *columns) {
    // A column declared without a type is left out, so increaseColumn treats it as an invalid
    // column.
    if (!column.name.empty() && !column.declaredType.empty()) info[column.name] = column.declaredType;
  }
  return info;
}

// Turns column lists into SQL for the overload below. Names and definitions enter the text as they
// stand, so they must already be valid SQL there.
bool VUZSqliteStore::ensureTableWithName(const std::string& tableName, const VUZColumnInfo& elementaryColumnInfo,
                                         const VUZColumnInfo& addOnColumnInfo, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for ensure table"},
                     {elementaryColumnInfo.empty(), 1, "Received empty elementary column info for ensure table"}},
                    error)) {
    return false;
  }
  std::string create = "CREATE TABLE IF NOT EXISTS " + tableName + " ( ";
  std::vector<std::string> required;
  for (std::size_t i = 0; i < elementaryColumnInfo.size(); ++i) {
    const auto& [name, definition] = elementaryColumnInfo[i];
    // For table t with a INTEGER and b TEXT the text becomes "CREATE TABLE IF NOT EXISTS t ( a
    // INTEGER, b TEXT);". The last column closes the list in place of a comma.
    create += name + " " + definition + (i + 1 < elementaryColumnInfo.size() ? ", " : ");");
    // The primary key column is created but not required of an existing table. The list must hold
    // at least one other column, because the overload below refuses an empty set of required
    // names.
    if (name != VUZSqliteStorePrimaryKeyColumn) required.push_back(name);
  }
  VUZAddOnColumns addOns;
  for (const auto& [name, definition] : addOnColumnInfo) {
    // Gives, for example, "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 0". The statement is run
    // only if the table lacks the column.
    if (!name.empty()) addOns.emplace_back(name, "ALTER TABLE " + tableName + " ADD COLUMN " + name + " " + definition);
  }
  return ensureTableWithName(tableName, create, required, addOns, error);
}

bool VUZSqliteStore::ensureTableWithName(const std::string& tableName, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const VUZAddOnColumns& addOnColumns, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for ensure table"},
                     {requiredColumnNames.empty(), 1, "Received no table columns for ensure table"},
                     {createSQL.empty(), 1, "Received empty create statement for ensure table"},
                     {!isOpen(), 2, "Ensure table failed. Database not open."}},
                    error)) {
    return false;
  }
  // A failed lookup ends the work here, so nothing is created on a guess.
  const std::optional<bool> exists = tableExists(tableName, error);
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  // A table made just now is validated too, since createSQL need not hold the add-on columns: this
  // is the step that adds them.
  return validateTableWithName(tableName, requiredColumnNames, addOnColumns, error).value_or(false);
}

// True means that the table can be used, false that its columns do not fit or an add-on could not
// be added, and nullopt that its columns were not obtained. It changes the table only by adding
// missing add-on columns.
std::optional<bool> VUZSqliteStore::validateTableWithName(const std::string& tableName,
                                                          const std::vector<std::string>& requiredColumnNames,
                                                          const VUZAddOnColumns& addOnColumns, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for validate table"},
                     {requiredColumnNames.empty(), 1, "Received no table columns for validate table"},
                     {!isOpen(), 2, "Validate table failed. Database not open."}},
                    error)) {
    return std::nullopt;
  }
  const auto columns = tableColumns(tableName, error);
  if (!columns || columns->empty()) return std::nullopt;
  // Starts with all present columns and loses the known ones. With columns a, b, x, required a and
  // b and add-on c, only x is left, and c is added by its ALTER statement.
  std::set<std::string> extra;
  for (const auto& column : *columns) extra.insert(column.name);
  for (const std::string& name : requiredColumnNames) {
    if (!extra.count(name)) {
      VUZSetError(error, 2, "Table is missing required columns");
      return false;
    }
  }
  // Erased in a loop of its own, after all were found: erasing during the search would report a
  // name listed twice as missing.
  for (const std::string& name : requiredColumnNames) extra.erase(name);
  for (const auto& [name, alter] : addOnColumns) {
    // The erase tells at once whether the column was there and marks it as known. Running ALTER
    // for a column that exists would fail.
    if (extra.erase(name) > 0) continue;
    if (!executeSQL(alter, error)) return false;
  }
  // Unknown columns that accept NULL do no harm to an insert that leaves them out. A NOT NULL one
  // can make such an insert fail, so the table is refused.
  for (const auto& column : *columns) {
    if (extra.count(column.name) && column.notNull) {
      VUZSetError(error, 2, "Table contains unknown non-optional columns");
      return false;
    }
  }
  return true;
}

// First makes the table fit the original definitions, then compares it with the modified ones. The
// second step may rebuild the table, so it is skipped when nothing is modified.
bool VUZSqliteStore::ensureTableWithName(const std::string& tableName, const VUZColumnInfo& elementaryColumnInfo,
                                         const VUZColumnInfo& addOnColumnInfo,
                                         const VUZModifyColumnInfo& modifyColumnInfo, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!ensureTableWithName(tableName, elementaryColumnInfo, addOnColumnInfo, error)) return false;
  if (modifyColumnInfo.empty()) return true;
  return ensureSchemaOfTableWithName(tableName, VUZCorrectedColumnInfo(elementaryColumnInfo, modifyColumnInfo),
                                     VUZCorrectedColumnInfo(addOnColumnInfo, modifyColumnInfo), error);
}

bool VUZSqliteStore::ensureSchemaOfTableWithName(const std::string& tableName,
                                                 const VUZColumnInfo& elementaryColumnInfo,
                                                 const VUZColumnInfo& addOnColumnInfo, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for ensure table schema"},
                     {elementaryColumnInfo.empty(), 1, "Received empty column info for ensure table schema"}},
                    error)) {
    return false;
  }
  // Holds the declared type of each column, as far as one was declared, under the column's name.
  const auto present = columnInfoForTableWithName(tableName, error);
  if (!present) return false;
  if (present->empty()) {
    VUZSetError(error, 2, "Table does not exist for ensure table schema");
    return false;
  }
  // Declared types are compared by their first word for add-on columns too:
  // their whole definition ("INTEGER DEFAULT 0") is never a declared type, and
  // comparing it would rebuild the table on every start.
  std::map<std::string, std::string> expected;
  for (const auto& [name, definition] : elementaryColumnInfo) {
    if (name == VUZSqliteStorePrimaryKeyColumn) continue;
    // "INTEGER DEFAULT 0" gives "INTEGER", which is what the table reports as the declared type.
    const std::string type = firstWord(definition);
    if (!name.empty() && !type.empty()) expected[name] = type;
  }
  for (const auto& [name, definition] : addOnColumnInfo) {
    const std::string type = firstWord(definition);
    if (!name.empty() && !type.empty()) expected[name] = type;
  }
  // Names and types must match exactly, including case. A column that only the stored table has
  // makes the two differ as well, and the rebuild then leaves it and its values behind.
  if (*present == expected) return true;

  // performTransactionWithError reports a refused block only as "Transaction failed", so the
  // failing step's own error is collected here and attached below.
  ns::Error stepError;
  // All steps run in one transaction, so a failure in any of them brings back the old table with
  // its rows and name.
  const bool rebuilt = performTransactionWithError(error, [&] {
    const std::string old = tableName + "_old";
    // The order is fixed: the rename frees the name for the new table, the rows are copied while
    // both tables exist, and the old one is dropped last. && stops at the first failure, before
    // anything is dropped.
    return renameTable(tableName, old, &stepError) &&
           ensureTableWithName(tableName, elementaryColumnInfo, addOnColumnInfo, &stepError) &&
           copyContentsFromTable(old, tableName, &stepError) && dropTableWithName(old, &stepError);
  });
  // An empty domain means that no step failed by itself, as when the commit did. The cause set by
  // the transaction is then left in place.
  if (!rebuilt && error && !stepError.domain.empty()) {
    error->userInfo[ns::NSUnderlyingErrorKey] = ns::Value(std::make_shared<ns::ErrorObject>(stepError));
  }
  return rebuilt;
}

bool VUZSqliteStore::dropTableWithName(const std::string& tableName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (tableName.empty()) {
    VUZSetError(error, 1, "Received empty table name for drop table");
    return false;
  }
  // Dropping a table that does not exist is an error. A closed database is caught by executeSQL,
  // here as in renameTable.
  return executeSQL("DROP TABLE " + tableName, error);
}

bool VUZSqliteStore::renameTable(const std::string& oldName, const std::string& newName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{oldName.empty(), 1, "Received empty old name for rename table"},
                     {newName.empty(), 1, "Received empty new name for rename table"},
                     {oldName == newName, 1, "Received duplicate name for rename table"}},
                    error)) {
    return false;
  }
  return executeSQL("ALTER TABLE " + oldName + " RENAME TO " + newName, error);
}

bool VUZSqliteStore::copyContentsFromTable(const std::string& source, const std::string& destination,
                                           ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{source.empty(), 1, "Received empty source name for copy table"},
                     {destination.empty(), 1, "Received empty destination name for copy table"},
                     {source == destination, 1, "Received duplicate name for copy table"},
                     {!isOpen(), 2, "Copy table failed. Database not open."}},
                    error)) {
    return false;
  }
  // By name, never by position: a table that was altered over time keeps its
  // columns in another order, or one more, than a freshly created one.
  const auto from = tableColumns(source, error);
  // The second table is not read when the first failed, so the error stays that of the first.
  const auto to = from ? tableColumns(destination, error) : std::nullopt;
  if (!from || !to) return false;
  std::set<std::string> sourceNames;
  // SQLite compares column names without regard to case, so "Name" in one table and "name" in the
  // other are the same column.
  for (const auto& column : *from) sourceNames.insert(lowercased(column.name));
  std::string names;
  // Walks the destination's columns and uses the one list on both sides. For a source with b, a, x
  // and a destination with a, b, the lists are "a", "b": each value reaches its namesake and x is
  // not copied.
  for (const auto& column : *to) {
    if (!sourceNames.count(lowercased(column.name))) continue;
    names += (names.empty() ? "" : ", ") + quotedIdentifier(column.name);
  }
  // An empty list would give "()" in the SQL, which does not parse. It is reported as tables that
  // do not fit.
  if (names.empty()) {
    VUZSetError(error, 2, "Tables share no columns for copy table");
    return false;
  }
  return executeSQL("INSERT INTO " + destination + " (" + names + ") SELECT " + names + " FROM " + source, error);
}

bool VUZSqliteStore::createEmptyTable(const std::string& newTableName, const std::string& source, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{source.empty(), 1, "Received empty source name for create empty copy"},
                     {newTableName.empty(), 1, "Received empty destination name for create empty copy"},
                     {source == newTableName, 1, "Received duplicate name for create empty copy"}},
                    error)) {
    return false;
  }
  // The false condition takes over column names but no rows. CREATE TABLE AS does not carry over
  // primary key, constraints or defaults, and IF NOT EXISTS leaves a table already of that name as
  // it is.
  return executeSQL("CREATE TABLE IF NOT EXISTS " + newTableName + " AS SELECT * FROM " + source + " WHERE false",
                    error);
}

// ---- Rows ---------------------------------------------------------------------

std::optional<std::int64_t> VUZSqliteStore::rowCountForTableWithName(const std::string& tableName,
                                                                     ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // An empty column name and no value select the count of the whole table.
  return rowCountForTableWithName(tableName, {}, std::nullopt, error);
}

std::optional<std::int64_t> VUZSqliteStore::rowCountForTableWithName(const std::string& tableName,
                                                                     const std::string& columnName,
                                                                     const std::optional<ns::Value>& columnValue,
                                                                     ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for row count"},
                     {!isOpen(), 2, "Row count failed. Database not open."}},
                    error)) {
    return std::nullopt;
  }
  std::string query = "SELECT count(1) FROM " + tableName;
  ns::Array parameters;
  // Both are needed for a condition; with either missing, all rows are counted. A null Value does
  // count as a value, but "=" matches nothing against NULL, so the count is then 0.
  if (columnValue && !columnName.empty()) {
    query += " WHERE " + columnName + "=?";
    parameters.push_back(*columnValue);
  }
  const auto count = numberForQuery(query, parameters, error);
  if (!count || !count->isInteger()) return std::nullopt;
  return count->asInteger();
}

// On a conflict with a primary key or unique column SQLite deletes the old row and inserts this
// one. Columns absent from the record then get their defaults, not the old row's values;
// updateRecord is the way to change only some.
bool VUZSqliteStore::upsertRecord(const VUZRecord& record, const std::string& tableName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{record.empty(), 1, "Received empty record for upsert"},
                     {tableName.empty(), 1, "Received empty table name for upsert"},
                     {!isOpen(), 2, "Upsert record failed. Database not open."}},
                    error)) {
    return false;
  }
  // The text is made in one buffer and the values bound straight from the
  // record: this runs for every stored event.
  std::string sql;
  // An estimate that spares the buffer from growing; a longer text is still built correctly.
  sql.reserve(64 + tableName.size() + 24 * record.size());
  sql.append("INSERT OR REPLACE INTO ").append(tableName).append(" (");
  bool first = true;
  for (const auto& [name, value] : record) {
    // Checked while the names are written, so a value that cannot be bound ends the call before a
    // statement is prepared.
    if (!isBindable(value)) {
      VUZMeasurementMonitor().logWithLevel(4, 34020, "Record has value of unexpected type");
      return false;
    }
    sql.append(first ? "" : ", ").append(name);
    first = false;
  }
  sql.append(") VALUES (");
  for (std::size_t i = 0; i < record.size(); ++i) sql.append(i == 0 ? "?" : ", ?");
  // A record with a and b for table t gives "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);".
  sql.append(");");
  // The text depends on names only, so records with the same columns share one cached statement
  // and differ just in what is bound.
  sqlite::Statement statement = preparedForQuery(sql, true, error);
  return statement && bindRecord(record, nullptr, statement, error) && executeSQLStatement(std::move(statement), error);
}

// Changes the given columns in each row where columnName equals columnValue. It also succeeds when
// no row matches, since the statement then simply has nothing to do.
bool VUZSqliteStore::updateRecord(const VUZRecord& record, const std::string& tableName,
                                  const std::string& columnName, const std::optional<ns::Value>& columnValue,
                                  ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{record.empty(), 1, "Empty record for update"},
                     {tableName.empty(), 1, "Empty table name for update"},
                     {columnName.empty(), 1, "Empty column name for update"},
                     {!columnValue, 1, "Nil column value for update"},
                     {!isOpen(), 2, "Update record failed. Database not open."}},
                    error)) {
    return false;
  }
  std::string sql;
  sql.reserve(32 + tableName.size() + columnName.size() + 24 * record.size());
  sql.append("UPDATE ").append(tableName).append(" SET ");
  bool first = true;
  for (const auto& [name, value] : record) {
    if (!isBindable(value)) {
      VUZMeasurementMonitor().logWithLevel(4, 34021, "Record has value of unexpected type (update)");
      VUZSetError(error, 1, "Failed to bind parameter of unexpected type to update statement");
      return false;
    }
    sql.append(first ? "" : ",").append(name).append("=?");
    first = false;
  }
  // The condition's placeholder comes last, as bindRecord binds the key after the fields: "UPDATE
  // t SET a=?,b=? WHERE k=?" takes a, b and then k.
  sql.append(" WHERE ").append(columnName).append("=?");
  sqlite::Statement statement = preparedForQuery(sql, true, error);
  // Reading through columnValue is valid here because the checks above refused a missing one.
  return statement && bindRecord(record, &*columnValue, statement, error) &&
         executeSQLStatement(std::move(statement), error);
}

bool VUZSqliteStore::updateAllRecordsInTableWithName(const std::string& tableName, const std::string& columnName,
                                                     const std::optional<ns::Value>& columnValue, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Empty table name for update"},
                     {columnName.empty(), 1, "Empty column name for update"},
                     {!columnValue, 1, "Nil column value for update"},
                     {!isOpen(), 2, "Update record failed. Database not open."}},
                    error)) {
    return false;
  }
  // There is no WHERE, so each row of the table gets the value. A null Value is allowed and sets
  // the column to NULL.
  sqlite::Statement statement = statementForQuery("UPDATE " + tableName + " SET " + columnName + "=?",
                                                  ns::Array{*columnValue}, error);
  if (!statement) return false;
  return runToEnd(statement, "update all records value", error);
}

// Adds within SQLite, so no row has to be read first. The condition is put into the text as it
// stands, and parameterValues fill its placeholders from left to right.
bool VUZSqliteStore::increaseColumn(const std::string& columnName, std::int64_t value, const std::string& tableName,
                                    const std::string& condition, const ns::Array& parameterValues,
                                    ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Empty table name for increase column"},
                     {columnName.empty(), 1, "Empty column name for increase column"},
                     {condition.empty(), 1, "Empty condition for increase column"},
                     {!isOpen(), 2, "Increase column failed. Database not open."}},
                    error)) {
    return false;
  }
  // The declared type is looked up first because SQLite would also add to a column of another
  // type, taking text that is not a number as 0.
  const auto info = columnInfoForTableWithName(tableName, error);
  if (!info) return false;
  const auto found = info->find(columnName);
  // Both conditions are computed before either is tested, so the second one must itself guard
  // against the end iterator. The declared type is compared without regard to case: "integer"
  // passes and "BIGINT" does not.
  if (!passesChecks({{found == info->end(), 1, "Invalid column or table name"},
                     {found != info->end() && uppercased(found->second) != "INTEGER", 1, "Column type is not integer."}},
                    error)) {
    return false;
  }
  // The amount is written into the text: column n and -3 give "SET n = n + -3", which SQL reads as
  // a subtraction. A row where the column is NULL keeps NULL, as NULL plus a number is NULL.
  sqlite::Statement statement =
      statementForQuery("UPDATE " + tableName + " SET " + columnName + " = " + columnName + " + " +
                            std::to_string(value) + " WHERE " + condition,
                        parameterValues, error);
  if (!statement) return false;
  return runToEnd(statement, "increase records value", error);
}

bool VUZSqliteStore::deleteRecordFromTableWithName(const std::string& tableName, const std::string& columnName,
                                                   const std::optional<ns::Value>& columnValue, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for delete record"},
                     {columnName.empty(), 1, "Received empty column for delete record"},
                     {!columnValue, 1, "Received nil value for delete record"},
                     {!isOpen(), 2, "Delete record failed. Database not open."}},
                    error)) {
    return false;
  }
  // Deletes all rows that match, and succeeds when there are none. A null Value matches no row,
  // because "=" is not true for NULL.
  sqlite::Statement statement =
      statementForQuery("DELETE FROM " + tableName + " WHERE " + columnName + "=?", ns::Array{*columnValue}, error);
  if (!statement) return false;
  return runToEnd(statement, "delete record", error);
}

// Returns the number of rows deleted, where 0 means that none matched and nullopt that the
// deletion failed. An empty condition is refused, so clearing a table needs
// deleteAllRecordsFromTableWithName.
std::optional<std::int64_t> VUZSqliteStore::deleteRecordsFromTableWithName(const std::string& tableName,
                                                                           const std::string& condition,
                                                                           const ns::Array& parameterValues,
                                                                           ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for delete record"},
                     {condition.empty(), 1, "Received empty condition for delete record"},
                     {!isOpen(), 2, "Delete records with condition failed. Database not open."}},
                    error)) {
    return std::nullopt;
  }
  sqlite::Statement statement =
      statementForQuery("DELETE FROM " + tableName + " WHERE " + condition, parameterValues, error);
  if (!statement || !runToEnd(statement, "delete records with condition", error)) return std::nullopt;
  // Read right after the deletion, since SQLite keeps this count only for the latest change on the
  // connection.
  return connection_->changes();
}

bool VUZSqliteStore::deleteAllRecordsFromTableWithName(const std::string& tableName, ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{tableName.empty(), 1, "Received empty table name for delete all records"},
                     {!isOpen(), 2, "Delete all records failed. Database not open."}},
                    error)) {
    return false;
  }
  // Neither placeholder nor WHERE is in this text unless the table name brings one in, so the
  // statement is normally kept for reuse.
  sqlite::Statement statement = statementForQuery("DELETE FROM " + tableName, {}, error);
  return statement && runToEnd(statement, "delete all records", error);
}

std::optional<std::vector<VUZRecord>> VUZSqliteStore::recordsForQuery(const std::string& query,
                                                                      const ns::Array& parameterValues,
                                                                      ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  // A filter that accepts each row, so reading ends only with the last row, an error or the limit
  // on the index.
  return recordsForQuery(query, parameterValues, error, [](std::int32_t, const VUZRecord&) { return true; });
}

// Reads rows into records keyed by column name until the rows end or the filter returns false. An
// error while stepping discards the rows read so far; an empty result is a success.
std::optional<std::vector<VUZRecord>> VUZSqliteStore::recordsForQuery(const std::string& query,
                                                                      const ns::Array& parameterValues,
                                                                      ns::Error* error,
                                                                      const VUZRecordFilter& filter) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{query.empty(), 1, "Received empty query for records for query"},
                     {!filter, 1, "Received empty filter for selecting records"},
                     {!isOpen(), 2, "Query records failed. Database not open."},
                     {!beginsWithSelect(query), 1, "Received invalid select query"}},
                    error)) {
    return std::nullopt;
  }
  sqlite::Statement statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;

  std::vector<VUZRecord> records;
  std::vector<std::string> names;
  std::vector<int> order;
  // The index is the zero-based number of the row. As a refused row ends the loop, it also equals
  // the number of records kept so far.
  for (std::int32_t index = 0;; ++index) {
    ns::Error cause;
    const sqlite::Step step = statement.step(&cause);
    if (step == sqlite::Step::Done) break;
    // A failed step is never taken for the end of the rows: a caller would
    // act on rows that are only missing from this reading.
    if (step == sqlite::Step::Error) {
      setDatabaseError(error, "query records", &cause);
      return std::nullopt;
    }
    // Names and their order are worked out at the first row and used for the rest. An empty list
    // afterwards therefore means that no row was seen.
    if (names.empty()) {
      for (int column = 0; column < statement.columnCount(); ++column) names.push_back(statement.columnName(column));
      // Columns taken in name order go to the end of the record at once; of
      // two columns of one name the later one is kept.
      order.resize(names.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
      // The stable sort keeps columns of one name in query order: names b, a, b give the order 1,
      // 0, 2, so the last b is written after the first and replaces it.
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });
    }
    VUZRecord record;
    for (const int column : order) {
      if (names[column].empty()) {
        VUZMeasurementMonitor().logWithLevel(4, 34003, "Failed to get column name");
        continue;
      }
      // A stored NULL is a value and enters the record. Only a column that could not be read is
      // left out, and the rest of the row is still used.
      std::optional<ns::Value> value = valueAtColumn(column, statement);
      if (!value) {
        VUZMeasurementMonitor().logWithLevel(4, 34004, "Value is nil for column", names[column]);
        continue;
      }
      // The end is passed as a hint for where the name belongs, which holds because names arrive
      // in ascending order. A wrong hint would cost time but not change the record.
      record.insert_or_assign(record.end(), names[column], std::move(*value));
    }
    // A refusal stops the reading, it does not skip one row: the refused row is dropped and later
    // ones are not fetched.
    if (!filter(index, record)) break;
    records.push_back(std::move(record));
    // Stops before the loop would raise the index past its largest value, which is undefined for a
    // signed integer.
    if (index == INT32_MAX) break;
  }
  // A row was seen but none was kept, so the filter refused the first one. A query that found no
  // rows is not logged.
  if (records.empty() && !names.empty()) {
    VUZMeasurementMonitor().logWithLevel(4, 34005, "Database contains records that were all filtered out");
  }
  return records;
}

// Takes the first column of the first row and ignores anything further. The result is an integer
// or a double.
std::optional<ns::Value> VUZSqliteStore::numberForQuery(const std::string& query, const ns::Array& parameterValues,
                                                        ns::Error* error) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{query.empty(), 1, "Received empty query to get numeric result"},
                     {!isOpen(), 2, "Query numeric result failed. Database not open."}},
                    error)) {
    return std::nullopt;
  }
  sqlite::Statement statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  ns::Error cause;
  const sqlite::Step step = statement.step(&cause);
  // A query without a row is a failure here, while recordsForQuery returns an empty list for it.
  if (step != sqlite::Step::Row) {
    setDatabaseError(error, "query numeric result", step == sqlite::Step::Error ? &cause : nullptr);
    return std::nullopt;
  }
  const std::optional<ns::Value> value = valueAtColumn(0, statement);
  // A NULL result gives nullopt without an error being set here. For example, sum() over no rows
  // yields NULL, and a caller can tell this from a failure by the error.
  if (value && value->isNull()) return std::nullopt;
  if (!value || !(value->isInteger() || value->isDouble())) {
    VUZSetError(error, 1, "Found result that was not numeric");
    return std::nullopt;
  }
  return value;
}

// ---- Transactions -------------------------------------------------------------

template <class Scope>
bool VUZSqliteStore::runTransactionScope(Scope& scope, ns::Error* error, const std::function<bool()>& block) {
  bool kept = false;
  try {
    kept = block();
  } catch (...) {
    ns::Error rollbackError;
    // The failed rollback is only logged, because the block's exception goes on to the caller and
    // error is not filled in on this path.
    if (!scope.rollback(&rollbackError)) {
      VUZMeasurementMonitor().logWithLevel(1, 34009, "Failed to rollback transaction after exception", rollbackError);
    }
    throw;
  }
  ns::Error cause;
  if (!kept) {
    VUZSetError(error, 3, "Transaction failed");
    // The error already says that the transaction failed; a rollback that fails as well goes to
    // the log and does not replace it.
    if (!scope.rollback(&cause)) VUZMeasurementMonitor().logWithLevel(1, 34011, "Failed to rollback transaction", cause);
    return false;
  }
  bool ended = false;
  // A transaction is committed and a savepoint released. The choice is made at compile time, so
  // each scope type needs only its own ending method.
  if constexpr (std::is_same_v<Scope, sqlite::Transaction>) {
    ended = scope.commit(&cause);
  } else {
    // Releasing a savepoint makes its changes part of the enclosing transaction. They are lost if
    // that one is rolled back later.
    ended = scope.release(&cause);
  }
  if (!ended) {
    VUZSetError(error, 3, "Failed to end transaction");
    if (error) error->userInfo[ns::NSUnderlyingErrorKey] = ns::Value(std::make_shared<ns::ErrorObject>(cause));
  }
  return ended;
}

// The block returns true to keep its work and false to undo it. It may call this method again on
// the same store, as ensureSchemaOfTableWithName does when it is used inside a caller's
// transaction.
bool VUZSqliteStore::performTransactionWithError(ns::Error* error, const std::function<bool()>& block) {
  TV_DISPATCH_CHECK_SEQUENCE(sequenceChecker_);
  if (!passesChecks({{!block, 1, "Received nil transaction block"},
                     {!isOpen(), 2, "Database not open"}},
                    error)) {
    return false;
  }
  // Held for the whole call: the scope objects refer to the connection, and it must outlive them
  // even if the block closes the store and resets connection_.
  const std::shared_ptr<sqlite::Connection> connection = connection_;
  ns::Error cause;
  // Shared by both kinds of scope. The block has not run at this point, so there is nothing to
  // undo.
  auto beginFailed = [&] {
    VUZSetError(error, 3, "Failed to begin transaction");
    if (error) error->userInfo[ns::NSUnderlyingErrorKey] = ns::Value(std::make_shared<ns::ErrorObject>(cause));
    return false;
  };
  if (connection->inTransaction()) {
    // Inside another transaction's block: this one's work can still be undone on its own.
    sqlite::Savepoint savepoint(*connection);
    if (!savepoint.begin(&cause)) return beginFailed();
    return runTransactionScope(savepoint, error, block);
  }
  sqlite::Transaction transaction(*connection);
  // Exclusive takes SQLite's write lock at the start. A busy database thus shows itself here,
  // before the block has done anything, and not at one of its later writes.
  if (!transaction.begin(sqlite::Transaction::Kind::Exclusive, &cause)) return beginFailed();
  return runTransactionScope(transaction, error, block);
}
