/*
 * The operations here all work on the list databaseFiles builds, with the main file at index 0.
 * Removing and moving walk it backwards, so the main file goes last; narrowing walks it forwards.
 * A move clears the destination through removeDatabaseFiles, then renames the two lists pairwise
 * by index. A failure ends the walk without undoing the steps already done.
 */
#include "sqlite/DatabaseFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sqlite {

namespace {

constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

ns::Error posixError(int code, const std::string& path) {
  return ns::Error(ns::NSPOSIXErrorDomain, code, {{ns::NSFilePathErrorKey, path}});
}

bool removeFile(const std::string& path, ns::Error* error) {
  if (::remove(path.c_str()) == 0 || errno == ENOENT) return true;
  if (error) *error = posixError(errno, path);
  return false;
}

}  // namespace

std::vector<std::string> databaseFiles(const std::string& path) {
  std::vector<std::string> files{path};
  for (const char* suffix : kCompanionSuffixes) files.push_back(path + suffix);
  return files;
}

bool removeDatabaseFiles(const std::string& path, ns::Error* error) {
  const std::vector<std::string> files = databaseFiles(path);
  // The test reads i before lowering it, so the body sees 3, 2, 1, 0 and the unsigned index never
  // wraps inside it.
  for (std::size_t i = files.size(); i-- > 0;) {
    if (!removeFile(files[i], error)) return false;
  }
  return true;
}

bool moveDatabaseFiles(const std::string& path, const std::string& destination, ns::Error* error) {
  if (!removeDatabaseFiles(destination, error)) return false;
  const std::vector<std::string> from = databaseFiles(path);
  const std::vector<std::string> to = databaseFiles(destination);
  for (std::size_t i = from.size(); i-- > 0;) {
    if (::rename(from[i].c_str(), to[i].c_str()) != 0 && errno != ENOENT) {
      if (error) *error = posixError(errno, from[i]);
      return false;
    }
  }
  return true;
}

bool narrowDatabaseFileModes(const std::string& path, mode_t mode, ns::Error* error) {
  for (const std::string& file : databaseFiles(path)) {
    // Through a descriptor, so that what is checked is what is changed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    bool narrowed = ::fstat(fd, &st) == 0;
    // With mode 0600, a 0644 file has the excess bits 0044 and becomes 0600; a 0400 file has none
    // and is not touched.
    if (narrowed && S_ISREG(st.st_mode) && (st.st_mode & 0777 & ~mode) != 0) {
      narrowed = ::fchmod(fd, st.st_mode & 0777 & mode) == 0;
    }
    // Saved first, since close may overwrite errno.
    const int cause = errno;
    ::close(fd);
    if (!narrowed) {
      if (error) *error = posixError(cause, file);
      return false;
    }
  }
  return true;
}

}  // namespace sqlite
