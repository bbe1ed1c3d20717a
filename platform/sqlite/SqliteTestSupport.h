#pragma once
// Helpers of the SQLite layer's tests: a database file in a fresh folder, a
// second process that holds a lock on a file until told to let go, and the
// ways a database file on disk gets damaged.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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

// ---- File modes ---------------------------------------------------------------

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of what is at the path; -1 when nothing is there.
inline int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// ---- Damaged files ----------------------------------------------------------

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Changes the bytes of a closed database file in place.
inline void editFile(const std::string& path, const std::function<void(std::string& bytes)>& edit) {
  std::string bytes = fileBytes(path);
  edit(bytes);
  writeFileBytes(path, bytes);
}

// One way a closed database file is damaged on disk.
struct FileDamage {
  const char* name;
  std::function<void(std::string& bytes)> apply;
};

// Damage of the header, the schema and the pages of a database file of at
// least three pages, each of which leaves a file that this SQLite cannot use
// as it stands: one it refuses ("unsupported file format", "file is not a
// database"), finds damaged, opens read-only, or whose tables no longer have
// the columns they were made with.
inline std::vector<FileDamage> fileDamages() {
  const auto pageSize = [](const std::string& bytes) -> std::size_t {
    const std::size_t size = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    return size == 1 ? 65536 : size;
  };
  return {
      // The schema format number (bytes 44-47) names a format no SQLite knows.
      {"schema format 9", [](std::string& b) { b.replace(44, 4, std::string("\0\0\0\x09", 4)); }},
      // The write version (byte 18) above 2: SQLite opens the file read-only.
      {"write version 9", [](std::string& b) { b[18] = 9; }},
      // One bit of a column name in the schema text, in the first table
      // whose first column nothing else in its statement names: the
      // statement still parses, and the table has another column.
      {"schema text",
       [](std::string& b) {
         for (std::size_t create = b.find("CREATE TABLE"); create != std::string::npos;
              create = b.find("CREATE TABLE", create + 1)) {
           std::size_t end = b.find('(', create);
           std::size_t name = end;
           for (int depth = 0; end < b.size(); ++end) {
             if (b[end] == '(') ++depth;
             if (b[end] == ')' && --depth == 0) break;
           }
           while (name < end && !std::isalpha(static_cast<unsigned char>(b[name]))) ++name;
           std::size_t nameEnd = name;
           while (nameEnd < end && (std::isalnum(static_cast<unsigned char>(b[nameEnd])) || b[nameEnd] == '_')) {
             ++nameEnd;
           }
           const std::string statement = b.substr(create, end - create);
           const std::string column = b.substr(name, nameEnd - name);
           if (column.empty() || statement.find(column) != statement.rfind(column)) continue;
           const char flipped = static_cast<char>(b[name] ^ 0x01);
           b[name] = std::isalpha(static_cast<unsigned char>(flipped)) ? flipped : static_cast<char>(b[name] ^ 0x02);
           return;
         }
         ADD_FAILURE() << "no column name to change in the schema text";
       }},
      {"magic", [](std::string& b) { b[0] = static_cast<char>(b[0] ^ 0x01); }},
      {"truncation", [](std::string& b) { b.resize(b.size() / 2); }},
      {"garbage",
       [](std::string& b) {
         std::mt19937 random(7);
         for (char& c : b) c = static_cast<char>(random());
       }},
      // Every bit of the second page (the first table's root) inverted.
      {"page flip",
       [pageSize](std::string& b) {
         const std::size_t size = pageSize(b);
         for (std::size_t i = size; i < std::min(b.size(), 2 * size); ++i) b[i] = static_cast<char>(~b[i]);
       }},
  };
}

}  // namespace sqlitetest
