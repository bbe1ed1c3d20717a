#include "testsupport/TestHome.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

// Work still queued when a test ends (a late save, a start running on another
// queue) may write into a folder after it was removed, and so make it again.
// The exit removes every such folder once more, after the queues named for
// the exit have finished: the handler is registered before any of theirs.
struct Removed {
  std::mutex mutex;
  std::vector<std::string> paths;
};

Removed& removed() {
  static auto* folders = new Removed();  // read while the process exits
  return *folders;
}

void removeAgainAtExit() {
  std::lock_guard lock(removed().mutex);
  for (const std::string& path : removed().paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace

TempDir::TempDir() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(removeAgainAtExit); });
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvolen-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
  std::lock_guard lock(removed().mutex);
  removed().paths.push_back(path_);
}

ScopedHome::ScopedHome() {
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
