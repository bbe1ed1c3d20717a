#pragma once
// Helpers of the SQLite layer's tests: a database file in a fresh folder, and
// a second process that holds a lock on a file until told to let go.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sqlite/Connection.h"
#include "sqlite/Transaction.h"
#include "testsupport/Process.h"
#include "testsupport/TestHome.h"

namespace sqlitetest {

inline std::string describe(const ns::Error& e) {
  return e.domain + " " + std::to_string(e.code) + ": " + e.localizedDescription();
}

// Opens `path` read-write, created when missing, and fails the test on error.
inline void openOrFail(sqlite::Connection& c, const std::string& path, int busyTimeoutMilliseconds = 0) {
  ns::Error e;
  sqlite::OpenOptions options;
  options.busyTimeoutMilliseconds = busyTimeoutMilliseconds;
  ASSERT_TRUE(c.open(path, options, &e)) << describe(e);
}

inline void execOrFail(sqlite::Connection& c, const std::string& sql) {
  ns::Error e;
  ASSERT_TRUE(c.exec(sql, &e)) << sql << ": " << describe(e);
}

// The first column of every row of `sql`, as integers.
inline std::vector<std::int64_t> integers(sqlite::Connection& c, const std::string& sql) {
  std::vector<std::int64_t> out;
  ns::Error e;
  sqlite::Statement s = c.prepare(sql, &e);
  EXPECT_TRUE(s) << describe(e);
  sqlite::Step step;
  while ((step = s.step(&e)) == sqlite::Step::Row) out.push_back(s.integer(0));
  EXPECT_EQ(step, sqlite::Step::Done) << describe(e);
  return out;
}

// A child process that opens `path`, runs `takeLock` (which must leave a lock
// held, for example "BEGIN IMMEDIATE"), reports that it holds it, and keeps it
// until release() (or the end of the parent's pipe), then pauses for
// `pauseAfterReleaseMilliseconds` before it lets go, so that a parent that asks
// for the lock right after release() is already waiting for it.
class LockHolder {
 public:
  LockHolder(const std::string& path, const std::string& takeLock, int pauseAfterReleaseMilliseconds = 0) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = testsupport::forkChild([&] {
      close(ready[0]);
      close(release[1]);
      return holdLock(path, takeLock, pauseAfterReleaseMilliseconds, ready[1], release[0]);
    });
    close(ready[1]);
    close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~LockHolder() {
    if (release_ >= 0) close(release_);
    if (ready_ >= 0) close(ready_);
    if (pid_ > 0) finish();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Blocks until the child holds the lock; false when it failed to take it.
  bool held() {
    char c = 0;
    return ready_ >= 0 && read(ready_, &c, 1) == 1 && c == 'L';
  }
  void release() {
    if (release_ >= 0) {
      [[maybe_unused]] const ssize_t n = write(release_, "R", 1);
      close(release_);
      release_ = -1;
    }
  }
  // The child's exit code (0: it held and released the lock cleanly).
  int finish() {
    release();
    const pid_t pid = pid_;
    pid_ = -1;
    return testsupport::waitForExit(pid);
  }

 private:
  static int holdLock(const std::string& path, const std::string& takeLock, int pauseMilliseconds, int ready,
                      int release) {
    sqlite::Connection c;
    if (!c.open(path, {}, nullptr)) return 1;
    // A statement left on a row keeps a read lock; others end with their own.
    sqlite::Statement s = c.prepare(takeLock, nullptr);
    if (!s || s.step(nullptr) == sqlite::Step::Error) return 2;
    if (write(ready, "L", 1) != 1) return 3;
    char c2 = 0;
    [[maybe_unused]] const ssize_t n = read(release, &c2, 1);
    if (pauseMilliseconds > 0) usleep(static_cast<useconds_t>(pauseMilliseconds) * 1000);
    s = sqlite::Statement();
    if (c.inTransaction() && !c.exec("COMMIT", nullptr)) return 4;
    return c.close(nullptr) ? 0 : 5;
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  int release_ = -1;
};

}  // namespace sqlitetest
