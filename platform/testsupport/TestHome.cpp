#include "testsupport/TestHome.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "dispatch/ThreadSafety.h"

namespace testsupport {

namespace {

constexpr const char* kMemoryFileSystem = "/dev/shm";
// Room the memory file system must have free to take the homes of the test
// processes running side by side (some write files of 64 MiB); a
// container's default of 64 MiB has not.
constexpr unsigned long long kMemoryRoom = 1ULL << 30;

// The memory file system takes homes: writable, with room, and with the
// user attributes a home's folders are marked with (older kernels keep none
// in memory).
bool memoryFileSystemFits() {
  struct statvfs fs {};
  if (access(kMemoryFileSystem, W_OK) != 0 || statvfs(kMemoryFileSystem, &fs) != 0) return false;
  if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kMemoryRoom) return false;
  std::string probe = std::string(kMemoryFileSystem) + "/tarvolen-probe-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) return false;
  const bool attributes = fsetxattr(fd, "user.tarvolen.probe", "1", 1, 0) == 0;
  close(fd);
  unlink(probe.c_str());
  return attributes;
}

// Every temporary folder of a test process lies in one folder of the
// process per medium, removed when the process exits; a program this process
// starts (a death test's child, a test program run again, a tool) makes its
// own inside it, as does a forked child. A child that is killed, or ends
// without its destructors, so leaves nothing behind once its parent exits;
// nor does work still queued at a test's end that writes into a folder
// after it was removed and so makes it again: the exit handler runs after
// the queues named for the exit have finished, as it is registered before
// any of theirs.
struct Roots {
  dispatch::Mutex mutex;
  std::string disk TV_GUARDED_BY(mutex);
  std::string memory TV_GUARDED_BY(mutex);
  pid_t owner TV_GUARDED_BY(mutex) = 0;
};

Roots& roots() {
  static auto* all = new Roots();  // read while the process exits
  return *all;
}

const char* rootVariable(Medium medium) {
  return medium == Medium::Memory ? "TARVOLEN_TEST_MEMORY_ROOT" : "TARVOLEN_TEST_DISK_ROOT";
}

void removeRootsAtExit() {
  Roots& all = roots();
  dispatch::MutexLock lock(all.mutex);
  if (getpid() != all.owner) return;  // a forked child that exits: its parent's folders stay
  for (const std::string* root : {&all.disk, &all.memory}) {
    std::error_code ec;
    if (!root->empty()) std::filesystem::remove_all(*root, ec);
  }
}

std::string makeFolderIn(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
  return pattern;
}

// The process's folder for the medium, made at first use.
std::string rootOf(Medium medium) {
  Roots& all = roots();
  dispatch::MutexLock lock(all.mutex);
  if (all.owner != getpid()) {
    // The first folder of this process, or of a forked child, whose folders
    // go inside its parent's (the exit handler comes with the fork).
    if (all.owner == 0) std::atexit(removeRootsAtExit);
    all.owner = getpid();
    all.disk.clear();
    all.memory.clear();
  }
  std::string& root = medium == Medium::Memory ? all.memory : all.disk;
  if (!root.empty()) return root;
  // A folder the parent process named, if it still stands.
  const char* inherited = std::getenv(rootVariable(medium));
  std::error_code ec;
  const std::string parent =
      inherited && std::filesystem::is_directory(inherited, ec) ? std::string(inherited) : temporaryParent(medium);
  root = makeFolderIn(parent, "tarvolen-test-");
  setenv(rootVariable(medium), root.c_str(), 1);
  return root;
}

}  // namespace

std::string temporaryParent(Medium medium) {
  static const bool memory = memoryFileSystemFits();
  if (medium == Medium::Memory && memory) return kMemoryFileSystem;
  return std::filesystem::temp_directory_path().string();
}

TempDir::TempDir(Medium medium) : path_(makeFolderIn(rootOf(medium), "")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome(Medium medium) : dir_(medium) {
  if (const char* old = std::getenv("TARVOLEN_HOME")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("TARVOLEN_HOME", dir_.path().c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (hadPrevious_) {
    setenv("TARVOLEN_HOME", previous_.c_str(), 1);
  } else {
    unsetenv("TARVOLEN_HOME");
  }
}

}  // namespace testsupport
