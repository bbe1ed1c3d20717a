/*
 * Reads a folder's Info.plist into a dictionary when the bundle is made and answers key lookups
 * from that copy, while resource and receipt queries look at the file system on each call. The
 * main bundle is made by the first mainBundle() call and kept in a slot guarded by a mutex, which
 * the test hooks replace or empty. A plist that cannot be read or parsed, or is not a dictionary,
 * is logged and leaves the bundle with an empty dictionary.
 */
#include "foundation/Bundle.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "dispatch/ThreadSafety.h"
#include "foundation/FileManager.h"
#include "foundation/Limits.h"
#include "foundation/PropertyList.h"
#include "oslog/OSLog.h"

namespace ns {

namespace {

constexpr std::size_t kMaxInfoPlistBytes = limits::kInfoPlistBytes;

struct MainSlot {
  dispatch::Mutex mutex;
  // Null until the first mainBundle() call, and again after a reset.
  std::shared_ptr<Bundle> bundle TV_GUARDED_BY(mutex);
};

// Never destroyed: the main bundle is read by work that may run while the
// process exits.
MainSlot& mainSlot() {
  static auto* slot = new MainSlot();
  return *slot;
}

std::string defaultMainPath() {
  if (const char* env = std::getenv("TARVOLEN_BUNDLE"); env && *env) return env;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string below is built from the returned length. If
  // it fails, the path is relative to the working directory.
  if (n <= 0) return "Resources";
  std::string exe(buf, static_cast<std::size_t>(n));
  return FileManager::deletingLastPathComponent(exe) + "/Resources";
}

// Warnings go to the system log, which escapes what paths and errors hold.
void warn(const std::string& text) {
  static os_log_t log = os_log_create("com.tarvolen.foundation", "bundle");
  os_log(log, "warning: " + text);
}

// Compares whole components between slashes: "a/../b" is refused, while "a..b" is an ordinary
// name. A leading slash is refused too; an empty part passes, since type and subdirectory may be
// left out.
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
  // Returning here keeps a folder without an Info.plist from being logged as a read failure.
  if (!FileManager::fileExistsAtPath(plistPath)) return;
  Error error;
  auto bytes = FileManager::contentsAtPath(plistPath, &error, kMaxInfoPlistBytes);
  if (!bytes) {
    warn("cannot read " + plistPath + ": " + error.localizedDescription());
    return;
  }
  auto value = PropertyList::read(*bytes, &error);
  if (!value) {
    warn("ignoring malformed " + plistPath + ": " + error.localizedDescription());
    return;
  }
  if (!value->isDictionary()) {
    warn("ignoring " + plistPath + ": the top level is not a dictionary");
    return;
  }
  info_ = value->asDictionary();
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  MainSlot& slot = mainSlot();
  // The lock is held while the bundle is made and its plist read, so threads that race for the
  // first call get the same object.
  dispatch::MutexLock lock(slot.mutex);
  if (!slot.bundle) slot.bundle = std::make_shared<Bundle>(defaultMainPath());
  // The caller shares ownership, so its bundle stays valid after a test hook replaces the one in
  // the slot.
  return slot.bundle;
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  // Only this factory insists on an existing folder; the main bundle is made even when its folder
  // is missing.
  if (!FileManager::isDirectory(path)) return nullptr;
  return std::make_shared<Bundle>(path);
}

void Bundle::setMainBundleForTest(std::shared_ptr<Bundle> bundle) {
  MainSlot& slot = mainSlot();
  dispatch::MutexLock lock(slot.mutex);
  slot.bundle = std::move(bundle);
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
  // An identifier of another type, or an empty one, counts as absent.
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

std::optional<std::string> Bundle::appStoreReceiptURL() const {
  for (const char* name : {"sandboxReceipt", "receipt"}) {
    std::string path = path_ + "/_MASReceipt/" + name;
    if (FileManager::fileExistsAtPath(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& subdirectory) const {
  if (name.empty() || climbsOut(name) || climbsOut(type) || climbsOut(subdirectory)) return std::nullopt;
  std::string file = type.empty() ? name : name + "." + type;
  // Name "icon", type "png" and subdirectory "img" give "img/icon.png" under the bundle's folder.
  std::string path = path_ + "/" + (subdirectory.empty() ? "" : subdirectory + "/") + file;
  if (!FileManager::fileExistsAtPath(path)) return std::nullopt;
  return path;
}

}  // namespace ns
