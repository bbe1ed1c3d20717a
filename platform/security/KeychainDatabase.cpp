#include "security/KeychainDatabase.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "oslog/OSLog.h"
#include "security/SecItem.h"
#include "sqlite/Transaction.h"

namespace keychain {

namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMilliseconds = 5000;

// Attribute columns are NOT NULL where they take part in uniqueness, so that
// the unique index compares them as values.
constexpr char kSchema[] = R"sql(
CREATE TABLE items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ns TEXT NOT NULL,
  cls TEXT NOT NULL,
  agrp TEXT NOT NULL,
  svce TEXT NOT NULL DEFAULT '',
  acct TEXT NOT NULL DEFAULT '',
  sync INTEGER NOT NULL DEFAULT 0,
  kcls TEXT NOT NULL DEFAULT '',
  atag BLOB NOT NULL DEFAULT x'',
  type TEXT NOT NULL DEFAULT '',
  bsiz INTEGER NOT NULL DEFAULT 0,
  klbl BLOB NOT NULL DEFAULT x'',
  pdmn TEXT NOT NULL,
  acfl INTEGER,
  labl TEXT,
  descr TEXT,
  icmt TEXT,
  invi INTEGER,
  nega INTEGER,
  gena BLOB,
  tkid TEXT,
  perm INTEGER,
  data BLOB NOT NULL DEFAULT x'',
  pubk BLOB,
  secret BLOB,
  oid BLOB UNIQUE
);
CREATE UNIQUE INDEX items_identity ON items (ns, cls, agrp, svce, acct, sync, kcls, atag, type, bsiz, klbl);
CREATE INDEX items_account ON items (ns, cls, acct);
)sql";

struct State {
  dispatch::Mutex mutex;
  std::unique_ptr<sqlite::Connection> connection TV_GUARDED_BY(mutex);
  pid_t pid TV_GUARDED_BY(mutex) = 0;  // the process that opened `connection`
  // Connections inherited through a fork that bypassed the fork handlers
  // below: the parent still uses them, so the child must neither use nor
  // close them. They stay reachable here.
  std::vector<std::unique_ptr<sqlite::Connection>> inherited TV_GUARDED_BY(mutex);
  // The file whose failure to open was logged last; empty once one opened.
  std::string failureLogged TV_GUARDED_BY(mutex);
};

os_log_t keychainLog() {
  static os_log_t log = os_log_create("com.tarvolen.security", "keychain");
  return log;
}

State& state();

// Before a fork: wait for the call in progress (so that the child never
// inherits a lock held by another thread) and close the idle connection. The
// library keeps per-file lock state for the whole process; a child that
// inherited an open connection would believe it holds file locks that only
// the parent holds, and could let another process remove the journal it
// reads. Both sides reopen at their next call. The lock is held across the
// fork, which the analysis cannot follow: afterFork lets go of it on both
// sides.
void prepareFork() TV_NO_THREAD_SAFETY_ANALYSIS {
  State& s = state();
  s.mutex.lock();
  if (s.connection && s.connection->close(nullptr)) s.connection.reset();
}

void afterFork() TV_NO_THREAD_SAFETY_ANALYSIS { state().mutex.unlock(); }

State& state() {
  // Outlives static destructors of other files.
  static State* s = [] {
    auto* created = new State;
    pthread_atfork(prepareFork, afterFork, afterFork);
    return created;
  }();
  return *s;
}

OSStatus ensureSchema(sqlite::Connection& db) {
  std::optional<std::int64_t> version = db.pragmaInteger("user_version", nullptr);
  if (!version) return errSecIO;
  if (*version == kSchemaVersion) return errSecSuccess;
  if (*version > kSchemaVersion) return errSecIO;  // written by a newer build: leave it untouched
  sqlite::Transaction tx(db);
  if (!tx.begin(sqlite::Transaction::Kind::Immediate, nullptr)) return errSecIO;
  // Another process may have created the schema while this one waited.
  version = db.pragmaInteger("user_version", nullptr);
  if (!version) return errSecIO;
  if (*version == 0) {
    const std::string sql = std::string(kSchema) + "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (!db.exec(sql, nullptr)) return errSecIO;
  }
  if (!tx.commit(nullptr)) return errSecIO;
  return *version <= kSchemaVersion ? errSecSuccess : errSecIO;
}

OSStatus openDatabase(State& s, sqlite::Connection** out) TV_REQUIRES(s.mutex) {
  const std::string path = SecKeychainPath();
  if (s.connection && s.pid != getpid()) s.inherited.push_back(std::move(s.connection));
  // A connection that had to be closed to leave a failed transaction is not reused.
  if (s.connection && (s.connection->path() != path || !s.connection->isOpen())) s.connection.reset();
  if (s.connection) {
    *out = s.connection.get();
    return errSecSuccess;
  }

  // Said once per file until it opens: every keychain call tries again.
  auto fail = [&](const std::string& why) TV_REQUIRES(s.mutex) {
    if (s.failureLogged != path) {
      os_log_error(keychainLog(), "The keychain file " + path + " cannot be used (" + why +
                                      "); every keychain call fails with an input/output error and the file is "
                                      "left as it is.");
      s.failureLogged = path;
    }
    return errSecIO;
  };
  const std::string folder = ns::FileManager::deletingLastPathComponent(path);
  ns::Error error;
  if (!ns::FileManager::createDirectoryAtPath(folder, true, &error, ns::kHomeFolderMode)) {
    return fail(error.localizedDescription());
  }
  ::chmod(folder.c_str(), 0700);
  // Create the file with its final mode before the library opens it, so that
  // it is never readable by others, not even for a moment.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string("cannot open it: ") + std::strerror(errno));
  const bool modeSet = ::fchmod(fd, 0600) == 0;
  const int modeError = errno;
  ::close(fd);
  if (!modeSet) return fail(std::string("cannot make it the user's alone: ") + std::strerror(modeError));

  auto db = std::make_unique<sqlite::Connection>();
  sqlite::OpenOptions options;
  options.create = false;
  // Also narrows a write-ahead log or shared memory left wider by a process
  // that died with the file open: they hold items too.
  options.fileMode = 0600;
  options.busyTimeoutMilliseconds = kBusyTimeoutMilliseconds;
  if (!db->open(path, options, &error) || !db->enableWriteAheadLog(&error) ||
      !db->setPragma("synchronous", "FULL", &error) || !db->setPragma("secure_delete", "ON", &error)) {
    return fail(error.localizedDescription());
  }
  if (ensureSchema(*db) != errSecSuccess) return fail("it is not a keychain of a format this version can use");
  s.failureLogged.clear();
  s.connection = std::move(db);
  s.pid = getpid();
  *out = s.connection.get();
  return errSecSuccess;
}

}  // namespace

OSStatus statusForError(const ns::Error& error) {
  return sqlite::isUniquenessViolation(error) ? errSecDuplicateItem : errSecIO;
}

OSStatus runTransaction(bool write, const std::function<OSStatus(sqlite::Connection&)>& body) {
  State& s = state();
  dispatch::MutexLock lock(s.mutex);
  sqlite::Connection* db = nullptr;
  if (OSStatus status = openDatabase(s, &db); status != errSecSuccess) return status;
  // Rolled back when the body throws.
  sqlite::Transaction tx(*db);
  if (!tx.begin(write ? sqlite::Transaction::Kind::Immediate : sqlite::Transaction::Kind::Deferred, nullptr)) {
    return errSecIO;
  }
  const OSStatus status = body(*db);
  if (write && status != errSecSuccess) {
    tx.rollback(nullptr);
    return status;
  }
  if (!tx.commit(nullptr)) return errSecIO;
  return status;
}

}  // namespace keychain

std::string SecKeychainPath() { return ns::homeRoot() + "/Library/Keychains/keychain.db"; }
