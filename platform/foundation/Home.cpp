#include "foundation/Home.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace ns {

namespace {
std::string ensure(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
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
