#include "foundation/Home.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "foundation/FileManager.h"

namespace ns {

namespace {
// The folders hold the keychain, the preferences and the measurement files:
// one that others could write into would let them put a file of theirs in
// the place of ours. So a folder made here is the user's alone, whatever the
// umask; one that exists is left as it is.
std::string ensure(const std::string& path) {
  FileManager::createDirectoryAtPath(path, true, nullptr, kHomeFolderMode);
  return path;
}
}  // namespace

std::string homeRoot() {
  if (const char* h = std::getenv("TARVOLEN_HOME"); h && *h) return h;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/tarvolen-vpn";
  const char* home = std::getenv("HOME");
  std::string base;
  if (home && *home) {
    base = home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    base = pw->pw_dir;
  } else {
    base = "/tmp";
  }
  return base + "/.local/share/tarvolen-vpn";
}

std::string applicationSupportDirectory() { return ensure(homeRoot() + "/Library/Application Support"); }
std::string cachesDirectory() { return ensure(homeRoot() + "/Library/Caches"); }
std::string preferencesDirectory() { return ensure(homeRoot() + "/Library/Preferences"); }
std::string temporaryDirectory() { return ensure(homeRoot() + "/tmp"); }

}  // namespace ns
