/*
 * Carries out file operations through Linux system calls and turns their errno values into
 * Cocoa-style errors. Failures of the calls that report an error pass through fail, which fills
 * the caller's Error if there is one and answers false. Whole-file and piecewise reads share
 * ReadingFile, which owns the descriptor. Atomic writes go through a temporary file in the
 * target's folder, and the order of its steps (mode, content, flush, close, rename, folder flush)
 * is what keeps a half-written file from appearing under the final name. The functions keep no
 * state between calls.
 */
#include "foundation/FileManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "foundation/AtomicWriteLeftovers.h"

namespace ns {

namespace {

// Picks between the read and write codes for the same errno; Other gets the same codes as Write.
enum class Op { Read, Write, Other };

// Maps an errno to a Cocoa code: ENOENT gives 260 when reading and 4 otherwise, and an errno not
// listed gives 256 or 512. The path, a readable text and the errno itself go into the details.
Error makeError(Op op, const std::string& path, int err, const std::string& what) {
  std::int64_t code;
  switch (err) {
    case ENOENT:
    case ENOTDIR: code = op == Op::Read ? NSFileReadNoSuchFileError : NSFileNoSuchFileError; break;
    case EACCES:
    case EPERM:
    case EROFS: code = op == Op::Read ? NSFileReadNoPermissionError : NSFileWriteNoPermissionError; break;
    case EEXIST:
    case ENOTEMPTY: code = NSFileWriteFileExistsError; break;
    case ENOSPC:
    case EDQUOT: code = NSFileWriteOutOfSpaceError; break;
    case EFBIG: code = op == Op::Read ? NSFileReadTooLargeError : NSFileWriteUnknownError; break;
    default: code = op == Op::Read ? NSFileReadUnknownError : NSFileWriteUnknownError; break;
  }
  Dictionary info{{NSFilePathErrorKey, path},
                  {NSLocalizedDescriptionKey, what + " \"" + path + "\": " + std::strerror(err)}};
  if (err != 0) {
    info[NSUnderlyingErrorKey] = Value(std::make_shared<ErrorObject>(Error(NSPOSIXErrorDomain, err)));
  }
  return Error(NSCocoaErrorDomain, code, std::move(info));
}

// Answers false in every case, so a caller can report and return in one statement. A null error
// pointer means the caller does not want the details.
bool fail(Error* error, Op op, const std::string& path, int err, const std::string& what) {
  if (error) *error = makeError(op, path, err, what);
  return false;
}

// Joins seconds and nanoseconds: 10 s and 250000000 ns give 10.25.
Date dateOf(const struct statx_timestamp& t) {
  return Date{static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9};
}

struct StatxResult {
  struct statx st;
  bool ok;
  int err;
};

StatxResult statxOf(int dirfd, const char* path, bool follow) {
  StatxResult r{};
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &r.st) == 0) {
    r.ok = true;
  } else {
    // Saved at once, because later calls may overwrite errno. It has a meaning only when ok is
    // false.
    r.err = errno;
  }
  return r;
}

std::optional<Date> birthOf(const struct statx& st) {
  // statx can succeed without a birth time; only the returned mask tells whether the field was
  // filled.
  if ((st.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return dateOf(st.stx_btime);
}

// A single write may take fewer bytes than asked: if 4 of 10 are taken, p moves on by 4 and 6
// remain. An interrupted call is repeated. On false, errno still holds the reason for the caller.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Read without changing it: setting the mask to learn it would race with
// files other threads create meanwhile.
mode_t currentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        std::fclose(f);
        // The field is octal: "0022" reads as 022, which turns 0666 into 0644 for a new file.
        return static_cast<mode_t>(mask & 0777);
      }
    }
    std::fclose(f);
  }
  return 022;
}

}  // namespace

// Trailing slashes do not count: "/a/b/" gives "b". The root stays "/", and an empty path stays
// empty.
std::string FileManager::lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare name gives an empty string, which callers must
// read as the current folder. The root is its own parent.
std::string FileManager::deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool FileManager::fileExistsAtPath(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is missing counts as not existing, as does
  // a path that cannot be examined.
  return ::stat(path.c_str(), &st) == 0;
}

bool FileManager::isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediates, Error* error,
                                        std::optional<mode_t> mode) {
  if (path.empty()) return fail(error, Op::Write, path, ENOENT, "Cannot create folder");
  mode_t m = mode.value_or(0777);
  if (withIntermediates) {
    if (isDirectory(path)) return true;
    std::string parent = deletingLastPathComponent(path);
    // The recursion ends at an existing folder, at an empty parent (a relative path's first
    // component) or at the root, whose parent is itself. For "/a/b/c" with only "/a" present,
    // "/a/b" is made first.
    if (!parent.empty() && parent != path && !isDirectory(parent)) {
      if (!createDirectoryAtPath(parent, true, error, mode)) return false;
    }
  }
  if (::mkdir(path.c_str(), m) != 0) {
    int err = errno;
    // Another thread or process may have made the folder since the check above; with intermediates
    // that still counts as success.
    if (err == EEXIST && withIntermediates && isDirectory(path)) return true;
    return fail(error, Op::Write, path, err, "Cannot create folder");
  }
  if (mode) ::chmod(path.c_str(), *mode);  // the umask may have narrowed it
  return true;
}

namespace {

// A file open for reading, closed however the reading ends.
class ReadingFile {
 public:
  // Opens `path`; fails (false, `error` set) on a file that cannot be opened, or a folder.
  bool open(const std::string& path, Error* error) {
    // Only the address is kept, for error texts in read, so the caller's string must outlive this
    // object.
    path_ = &path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(error, Op::Read, path, errno, "Cannot open file");
    struct stat st;
    // Asks the open descriptor, not the path, so type and size belong to the very file being read.
    // The check is needed because opening a folder read-only succeeds on Linux.
    const int statResult = ::fstat(fd_, &st);
    if (statResult != 0 || S_ISDIR(st.st_mode)) {
      return fail(error, Op::Read, path, statResult != 0 ? errno : EISDIR, "Cannot read file");
    }
    size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  }
  ~ReadingFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The size the file had when it was opened.
  std::uint64_t size() const { return size_; }

  // Hands the file to `piece` from where it stands, a part at a time, until
  // its end or until `piece` answers false.
  bool read(Error* error, const std::function<bool(std::string_view)>& piece) {
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(error, Op::Read, *path_, errno, "Cannot read file");
      }
      // A stop asked for by the callback is a success too; a caller that must tell it from the end
      // of the file keeps its own flag, as contentsAtPath does.
      if (r == 0 || !piece(std::string_view(buf, static_cast<std::size_t>(r)))) return true;
    }
  }

 private:
  const std::string* path_ = nullptr;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

std::optional<Data> FileManager::contentsAtPath(const std::string& path, Error* error, std::size_t maxBytes) {
  ReadingFile file;
  if (!file.open(path, error)) return std::nullopt;
  // Refuses by the recorded size before memory is reserved for it.
  if (file.size() > maxBytes) {
    fail(error, Op::Read, path, EFBIG, "File too large");
    return std::nullopt;
  }
  Data out;
  out.reserve(static_cast<std::size_t>(file.size()));
  bool tooLarge = false;
  const bool read = file.read(error, [&](std::string_view piece) {
    // The limit is checked again because the file may grow while it is read, or report a size of 0
    // as files under /proc do. With a limit of 10 and 8 bytes held, a piece of 3 is refused. The
    // collected size never passes the limit, so the subtraction cannot wrap.
    if (piece.size() > maxBytes - out.size()) {
      tooLarge = true;
      return false;
    }
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  });
  if (!read) return std::nullopt;
  if (tooLarge) {
    fail(error, Op::Read, path, EFBIG, "File too large");
    return std::nullopt;
  }
  return out;
}

bool FileManager::readAtPath(const std::string& path, Error* error,
                             const std::function<bool(std::string_view piece)>& piece, std::uint64_t* size) {
  ReadingFile file;
  if (!file.open(path, error)) return false;
  if (size) *size = file.size();
  return file.read(error, piece);
}

std::optional<std::string> FileManager::stringContentsAtPath(const std::string& path, Error* error,
                                                             std::size_t maxBytes) {
  auto data = contentsAtPath(path, error, maxBytes);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool FileManager::writeAtomically(const std::string& path, const Data& bytes, Error* error,
                                  AtomicWriteOptions options) {
  return writeAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error,
                         options);
}

bool FileManager::writeAtomically(const std::string& path, std::string_view bytes, Error* error,
                                  AtomicWriteOptions options) {
  std::string dir = deletingLastPathComponent(path);
  // A bare file name has no folder part; the temporary file then goes into the working directory.
  if (dir.empty()) dir = ".";
  std::string name = lastPathComponent(path);
  // These leave no file name to write to, as "/", "a/.." or an empty path do.
  if (name.empty() || name == "/" || name == "." || name == "..") {
    return fail(error, Op::Write, path, EINVAL, "Cannot write file");
  }
  // 12 bytes longer than the name: see kLongestAtomicallyWrittenName.
  std::string tmp = dir + "/." + name + ".tmp-XXXXXX";
  // mkostemp replaces the X's in place, so from here tmp holds the real name. For "/a/b.txt" it
  // starts as "/a/.b.txt.tmp-XXXXXX". Being in the target's folder lets the final rename work as
  // one step.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, Op::Write, path, errno, "Cannot create temporary file for");

  mode_t mode;
  if (options.mode) {
    mode = *options.mode;
  } else {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      // fchmod ignores the umask, so it has to be applied by hand here: a umask of 022 gives 0644.
      mode = 0666 & ~currentUmask();
    }
  }
  // Takes the error number as an argument, read before close and unlink can change errno. It
  // closes the descriptor, so it must not be used once close has been called.
  auto abandon = [&](int err, const char* what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(error, Op::Write, path, err, what);
  };
  // Set before the rename, so the file never shows under its final name with the private mode
  // mkostemp gives it.
  if (::fchmod(fd, mode) != 0) return abandon(errno, "Cannot set permissions of");
  // A nonzero answer is used as an errno and ends the write before any content goes in.
  if (const int refused = atomicWriteRefusalFor(path)) return abandon(refused, "Cannot write");
  if (!writeAll(fd, bytes.data(), bytes.size())) return abandon(errno, "Cannot write");
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0) return abandon(errno, "Cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(error, Op::Write, path, err, "Cannot close");
  }
  // At this point the temporary file is complete and closed, while the path still has its old
  // content.
  runBeforeAtomicReplaceHook(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(error, Op::Write, path, err, "Cannot replace");
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename is only durable once the folder itself is on disk.
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) {
  struct stat st;
  // remove_all treats a missing path as success, so absence is checked here. lstat looks at the
  // link itself, so a link with a missing target can still be removed.
  if (::lstat(path.c_str(), &st) != 0) return fail(error, Op::Other, path, errno, "Cannot remove");
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(error, Op::Other, path, ec.value(), "Cannot remove");
  return true;
}

bool FileManager::moveItemAtPath(const std::string& from, const std::string& to, Error* error) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(error, Op::Other, from, errno, "Cannot move");
  // RENAME_NOREPLACE makes the kernel do the existence check and the rename as one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot refuse replacement by itself: check, then rename.
    if (::lstat(to.c_str(), &st) == 0) return fail(error, Op::Write, to, EEXIST, "Cannot move to");
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    err = errno;
  }
  // The error names the path at fault: the destination when it already exists, otherwise the
  // source.
  return fail(error, Op::Write, err == EEXIST ? to : from, err, "Cannot move");
}

std::optional<std::vector<DirectoryEntry>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                                  Error* error) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    fail(error, Op::Read, path, errno, "Cannot list folder");
    return std::nullopt;
  }
  std::vector<DirectoryEntry> out;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = name;
    // Avoids a doubled slash: listing "/" gives "/etc", not "//etc".
    entry.path = path + (path.ends_with('/') ? "" : "/") + name;
    // Looks the name up relative to the open folder and does not follow links, so a link to a
    // folder is not listed as a folder.
    auto sx = statxOf(dfd, e->d_name, false);
    if (sx.ok) {
      entry.isDirectory = S_ISDIR(sx.st.stx_mode);
      entry.creationDate = birthOf(sx.st);
    } else {
      // statx can fail, for instance when the entry was removed meanwhile; the type from the
      // listing is then used, and an unknown type counts as not a folder.
      entry.isDirectory = e->d_type == DT_DIR;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir promises no order. Names compare by bytes, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path, Error* error) {
  auto sx = statxOf(AT_FDCWD, path.c_str(), false);
  if (!sx.ok) {
    fail(error, Op::Read, path, sx.err, "Cannot read attributes of");
    return std::nullopt;
  }
  FileAttributes a;
  a.size = sx.st.stx_size;
  a.modificationDate = dateOf(sx.st.stx_mtime);
  a.creationDate = birthOf(sx.st);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  a.permissions = sx.st.stx_mode & 07777;
  a.isDirectory = S_ISDIR(sx.st.stx_mode);
  a.isSymbolicLink = S_ISLNK(sx.st.stx_mode);
  return a;
}

bool FileManager::setPermissions(const std::string& path, mode_t mode, Error* error) {
  if (::chmod(path.c_str(), mode) != 0) return fail(error, Op::Write, path, errno, "Cannot set permissions of");
  return true;
}

bool FileManager::setExcludedFromBackup(const std::string& path, bool excluded, Error* error) {
  if (excluded) {
    // With flags 0 the attribute is created or replaced, so marking an item twice succeeds. The
    // value is the single byte "1", without a terminator.
    if (::setxattr(path.c_str(), kExcludeFromBackupAttribute, "1", 1, 0) != 0) {
      return fail(error, Op::Write, path, errno, "Cannot exclude from backup");
    }
  } else if (::removexattr(path.c_str(), kExcludeFromBackupAttribute) != 0 && errno != ENODATA) {
    return fail(error, Op::Write, path, errno, "Cannot include in backup");
  }
  return true;
}

bool FileManager::isExcludedFromBackup(const std::string& path) {
  char buf[4];
  ssize_t n = ::getxattr(path.c_str(), kExcludeFromBackupAttribute, buf, sizeof buf);
  // Only that exact one-byte value counts as marked. A missing attribute, a missing item or a
  // value too long for the buffer makes getxattr answer -1, which reads as not excluded.
  return n == 1 && buf[0] == '1';
}

}  // namespace ns
