#include "testsupport/TestHome.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvolen-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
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
