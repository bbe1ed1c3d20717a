#include "security/KeychainDatabase.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/Home.h"
#include "security/SecItem.h"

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

struct Connection {
  sqlite3* db = nullptr;
  std::string path;
  pid_t pid = 0;
};

struct State {
  std::mutex mutex;
  Connection connection;
  // Connections inherited through a fork that bypassed the fork handlers
  // below: the parent still uses them, so the child must neither use nor
  // close them. They stay reachable here.
  std::vector<sqlite3*> inherited;
};

State& state();

// Before a fork: wait for the call in progress (so that the child never
// inherits a lock held by another thread) and close the idle connection. The
// library keeps per-file lock state for the whole process; a child that
// inherited an open connection would believe it holds file locks that only
// the parent holds, and could let another process remove the journal it
// reads. Both sides reopen at their next call.
void prepareFork() {
  State& s = state();
  s.mutex.lock();
  if (s.connection.db && sqlite3_close(s.connection.db) == SQLITE_OK) s.connection.db = nullptr;
}

void afterFork() { state().mutex.unlock(); }

State& state() {
  // Outlives static destructors of other files.
  static State* s = [] {
    auto* created = new State;
    pthread_atfork(prepareFork, afterFork, afterFork);
    return created;
  }();
  return *s;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Turning a new file to write-ahead logging while another process opens it
// can answer "busy" at once, without the busy handler: wait here instead, as
// long as any other lock would be waited for.
int enableWriteAheadLog(sqlite3* db) {
  constexpr int kStepMilliseconds = 5;
  for (int waited = 0;; waited += kStepMilliseconds) {
    const int result = exec(db, "PRAGMA journal_mode = WAL");
    if ((result & 0xff) != SQLITE_BUSY || waited >= kBusyTimeoutMilliseconds) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMilliseconds));
  }
}

OSStatus ensureSchema(sqlite3* db) {
  auto readVersion = [db](int* version) {
    Statement s(db, "PRAGMA user_version");
    if (!s.ok() || s.step() != SQLITE_ROW) return false;
    *version = static_cast<int>(s.integer(0));
    return true;
  };
  int version = 0;
  if (!readVersion(&version)) return errSecIO;
  if (version == kSchemaVersion) return errSecSuccess;
  if (version > kSchemaVersion) return errSecIO;  // written by a newer build: leave it untouched
  if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return errSecIO;
  // Another process may have created the schema while this one waited.
  if (!readVersion(&version)) {
    exec(db, "ROLLBACK");
    return errSecIO;
  }
  if (version == 0) {
    std::string sql = std::string(kSchema) + "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (exec(db, sql.c_str()) != SQLITE_OK) {
      exec(db, "ROLLBACK");
      return errSecIO;
    }
  }
  if (exec(db, "COMMIT") != SQLITE_OK) {
    exec(db, "ROLLBACK");
    return errSecIO;
  }
  return version <= kSchemaVersion ? errSecSuccess : errSecIO;
}

OSStatus openDatabase(Connection& c, sqlite3** out) {
  const std::string path = SecKeychainPath();
  if (c.db && c.pid != getpid()) {
    state().inherited.push_back(c.db);
    c.db = nullptr;
  }
  if (c.db && c.path != path) {
    sqlite3_close_v2(c.db);
    c.db = nullptr;
  }
  if (c.db) {
    *out = c.db;
    return errSecSuccess;
  }

  const std::filesystem::path file(path);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return errSecIO;
  ::chmod(file.parent_path().c_str(), 0700);
  // Create the file with its final mode before the library opens it, so that
  // it is never readable by others, not even for a moment.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errSecIO;
  const bool modeSet = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!modeSet) return errSecIO;

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return errSecIO;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
  if (enableWriteAheadLog(db) != SQLITE_OK || exec(db, "PRAGMA synchronous = FULL") != SQLITE_OK ||
      exec(db, "PRAGMA secure_delete = ON") != SQLITE_OK || ensureSchema(db) != errSecSuccess) {
    sqlite3_close_v2(db);
    return errSecIO;
  }
  c.db = db;
  c.path = path;
  c.pid = getpid();
  *out = db;
  return errSecSuccess;
}

}  // namespace

Statement::Statement(sqlite3* db, const std::string& sql) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, const SqlValue& value) {
  if (!stmt_) return;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // A zero-length blob, not NULL, for empty data.
          static const std::uint8_t empty = 0;
          sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value);
}

int Statement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

ns::Data Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? ns::Data(p, p + n) : ns::Data();
}

OSStatus statusForSqliteError(int rc) {
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return errSecDuplicateItem;
  return errSecIO;
}

OSStatus runTransaction(bool write, const std::function<OSStatus(sqlite3*)>& body) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  sqlite3* db = nullptr;
  if (OSStatus status = openDatabase(s.connection, &db); status != errSecSuccess) return status;
  if (exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN") != SQLITE_OK) return errSecIO;
  OSStatus status = errSecIO;
  try {
    status = body(db);
  } catch (...) {
    exec(db, "ROLLBACK");
    throw;
  }
  if (write && status != errSecSuccess) {
    exec(db, "ROLLBACK");
    return status;
  }
  if (exec(db, "COMMIT") != SQLITE_OK) {
    exec(db, "ROLLBACK");
    return errSecIO;
  }
  return status;
}

}  // namespace keychain

std::string SecKeychainPath() { return ns::homeRoot() + "/Library/Keychains/keychain.db"; }
