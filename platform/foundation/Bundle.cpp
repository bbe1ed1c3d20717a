#include "foundation/Bundle.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"

namespace ns {

namespace {

constexpr std::size_t kMaxInfoPlistBytes = 16u << 20;

// Never destroyed: the main bundle is read by work that may run while the
// process exits.
std::mutex& mainMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<Bundle>& mainSlot() {
  static auto* b = new std::shared_ptr<Bundle>();
  return *b;
}

std::string defaultMainPath() {
  if (const char* env = std::getenv("TARVOLEN_BUNDLE"); env && *env) return env;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "Resources";
  std::string exe(buf, static_cast<std::size_t>(n));
  return FileManager::deletingLastPathComponent(exe) + "/Resources";
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool climbsOut(const std::string& part) {
  if (part.empty()) return false;
  if (part[0] == '/') return true;
  std::size_t start = 0;
  while (start <= part.size()) {
    auto end = part.find('/', start);
    if (end == std::string::npos) end = part.size();
    if (part.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {
  std::string plistPath = path_ + "/Info.plist";
  if (!FileManager::fileExistsAtPath(plistPath)) return;
  Error error;
  auto bytes = FileManager::contentsAtPath(plistPath, &error, kMaxInfoPlistBytes);
  if (!bytes) {
    std::fprintf(stderr, "warning: cannot read %s: %s\n", printable(plistPath).c_str(),
                 printable(error.localizedDescription()).c_str());
    return;
  }
  auto value = PropertyList::read(*bytes, &error);
  if (!value) {
    std::fprintf(stderr, "warning: ignoring malformed %s: %s\n", printable(plistPath).c_str(),
                 printable(error.localizedDescription()).c_str());
    return;
  }
  if (!value->isDictionary()) {
    std::fprintf(stderr, "warning: ignoring %s: the top level is not a dictionary\n", printable(plistPath).c_str());
    return;
  }
  info_ = value->asDictionary();
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  std::lock_guard lock(mainMutex());
  auto& slot = mainSlot();
  if (!slot) slot = std::make_shared<Bundle>(defaultMainPath());
  return slot;
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  if (!FileManager::isDirectory(path)) return nullptr;
  return std::make_shared<Bundle>(path);
}

void Bundle::setMainBundleForTest(std::shared_ptr<Bundle> bundle) {
  std::lock_guard lock(mainMutex());
  mainSlot() = std::move(bundle);
}

void Bundle::resetMainBundleForTest() { setMainBundleForTest(nullptr); }

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? Value() : it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  auto it = info_.find("CFBundleIdentifier");
  if (it == info_.end()) return std::nullopt;
  auto s = it->second.ifString();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& subdirectory) const {
  if (name.empty() || climbsOut(name) || climbsOut(type) || climbsOut(subdirectory)) return std::nullopt;
  std::string file = type.empty() ? name : name + "." + type;
  std::string path = path_ + "/" + (subdirectory.empty() ? "" : subdirectory + "/") + file;
  if (!FileManager::fileExistsAtPath(path)) return std::nullopt;
  return path;
}

}  // namespace ns
