#include "measurement/storage/VUZPersistentDictionary.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/AtomicWriteLeftovers.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZShutdown.h"

namespace {

template <class... Args>
void logError(std::string_view code, std::string_view format, Args&&... args) {
  DUVOSLogError(VUZLogSubsystem, VUZMonitorLoggingTag, false, code, format, std::forward<Args>(args)...);
}

// The live stores, for the shutdown's last writes.
struct ExitState {
  dispatch::Mutex mutex;
  std::vector<std::weak_ptr<VUZPersistentDictionary>> stores TV_GUARDED_BY(mutex);
  bool closed TV_GUARDED_BY(mutex) = false;  // the shutdown's last writes have run
};

// Never destroyed: it is read while the process exits.
ExitState& exitState() {
  static auto* state = [] {
    auto* made = new ExitState();
    dispatch::shutdown::add(dispatch::shutdown::Stage::CloseStores, dispatch::shutdown::rank::kMeasurementStores,
                            "VUZPersistentDictionary", [made](const dispatch::shutdown::Budget&) {
                              std::vector<std::weak_ptr<VUZPersistentDictionary>> stores;
                              {
                                dispatch::MutexLock lock(made->mutex);
                                stores = made->stores;
                                made->closed = true;
                              }
                              for (const auto& weak : stores) {
                                if (const auto store = weak.lock()) store->finishForShutdown();
                              }
                              return dispatch::shutdown::StepResult{};
                            });
    return made;
  }();
  return *state;
}

template <class... Args>
void logWarning(std::string_view code, std::string_view format, Args&&... args) {
  DUVOSLogWarning(VUZLogSubsystem, VUZMonitorLoggingTag, false, code, format, std::forward<Args>(args)...);
}

}  // namespace

bool VUZWriteDictionaryToURL(const ns::Dictionary& dictionary, const std::string& path) {
  ns::Error error;
  const ns::Value value(dictionary);
  std::optional<ns::Data> bytes = ns::PropertyList::write(value, ns::PropertyList::Format::XML, &error);
  // XML cannot carry a control character (a NUL, an escape) in a string; the
  // binary form can, and the reader takes either, so such a value is kept
  // rather than refused at every write from then on.
  if (!bytes) bytes = ns::PropertyList::write(value, ns::PropertyList::Format::Binary, &error);
  if (bytes && ns::FileManager::writeAtomically(path, *bytes, &error,
                                                ns::AtomicWriteOptions{.mode = VUZMeasurementFileMode})) {
    return true;
  }
  logError("I-ACS043000", "Cannot persist configs to disk: %@", error.description());
  return false;
}

std::int64_t VUZInt64FromNumber(const ns::Value& value) {
  if (auto b = value.ifBool()) return *b ? 1 : 0;
  if (auto i = value.ifInteger()) return *i;
  if (auto d = value.ifDouble()) {
    if (std::isnan(*d)) return 0;
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

std::shared_ptr<VUZPersistentDictionary> VUZPersistentDictionary::initWithFileName(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  std::string path = VUZFilePathForPersistentDictionaryName(fileName);
  if (path.empty()) return nullptr;
  ns::Error error;
  if (!VUZCreateFolderForFile(path, &error)) {
    logError("I-ACS043004", "Cannot create subdirectories for config plist files. %@", error.description());
    return nullptr;
  }
  // A write killed half way leaves its temporary file. No lock keeps another
  // process (or another store of this one) over the same file from writing
  // it right now: only what no write could still be using goes.
  ns::removeAtomicWriteLeftovers(path, ns::kAtomicWriteLeftoverAge);
  std::shared_ptr<VUZPersistentDictionary> store(new VUZPersistentDictionary(std::move(path)));
  store->load();
  auto& exit = exitState();
  bool late = false;
  {
    dispatch::MutexLock lock(exit.mutex);
    if (!VUZShutdownHasBegun()) exit.closed = false;  // a test process that ended and goes on
    late = exit.closed;
    std::erase_if(exit.stores, [](const auto& weak) { return weak.expired(); });
    if (!late) exit.stores.push_back(store);
  }
  // Made once the stores have closed (by work of a thread the shutdown does
  // not own, during the exit): it reads, but arms and makes no write, which
  // would otherwise run while statics are being destroyed.
  if (late) store->finishForShutdown();
  return store;
}

VUZPersistentDictionary::VUZPersistentDictionary(std::string path)
    : filePath_(std::move(path)), serialQueue_(dispatch::Queue::serial("VUZPersistentDictionary")) {}

VUZPersistentDictionary::~VUZPersistentDictionary() {
  bool unwritten;
  {
    dispatch::MutexLock lock(mutex_);
    unwritten = version_ != writtenVersion_;
  }
  if (unwritten) synchronize();
}

void VUZPersistentDictionary::load() {
  // Before the store is handed out: its locks are free.
  dispatch::MutexLock writing(writeMutex_);
  dispatch::MutexLock lock(mutex_);
  if (!ns::FileManager::fileExistsAtPath(filePath_)) return;
  ns::Error error;
  std::optional<ns::Value> read;
  const auto bytes = ns::FileManager::contentsAtPath(filePath_, &error, kMaxFileBytes);
  if (!bytes && error.code != ns::NSFileReadTooLargeError) {
    // Not read at all (no permission, an input/output error): the file may
    // be whole, and the next launch may read it. This one keeps its values in
    // memory and never replaces the file.
    writable_ = false;
    logError("I-ACS043006", "Cannot read config plist file; it is left in place and configs are not persisted. %@",
             error.description());
    return;
  }
  if (bytes) read = ns::PropertyList::read(*bytes, &error);
  if (read && read->isDictionary()) {
    content_ = read->asDictionary();
    return;
  }
  if (read) error = ns::Error(ns::NSCocoaErrorDomain, ns::NSPropertyListReadCorruptError);
  // What is there may still be worth a look; it is never overwritten.
  const std::string aside = filePath_ + ".corrupt";
  ns::Error moveError;
  if (ns::FileManager::fileExistsAtPath(aside)) ns::FileManager::removeItemAtPath(aside, nullptr);
  if (ns::FileManager::moveItemAtPath(filePath_, aside, &moveError)) {
    logError("I-ACS043005", "Cannot read config plist file; it is kept aside and the configs start empty. %@",
             error.description());
  } else {
    writable_ = false;
    logError("I-ACS043007", "Cannot read config plist file nor move it aside; configs are not persisted. %@",
             moveError.description());
  }
}

ns::Value VUZPersistentDictionary::objectForKey(std::string_view key) const {
  if (key.empty()) {
    logWarning("I-ACS043001", "Cannot get object for invalid config key.");
    return {};
  }
  dispatch::MutexLock lock(mutex_);
  auto found = content_.find(key);
  return found != content_.end() ? found->second : ns::Value();
}

bool VUZPersistentDictionary::setObject(const ns::Value& value, std::string_view key) {
  if (key.empty()) {
    logWarning("I-ACS043002", "Cannot set object for invalid config key.");
    return false;
  }
  // Checked all the way down: a nested value the file cannot hold would make every later write fail.
  if (!value.isNull() && !ns::PropertyList::isPropertyListValue(value)) {
    logWarning("I-ACS043003",
               "Cannot set invalid object to config. Must be a string, number, array, dictionary, date, or data. "
               "Value %@",
               value);
    return false;
  }
  dispatch::MutexLock lock(mutex_);
  auto found = content_.find(key);
  if (value.isNull()) {
    if (found == content_.end()) return true;
    content_.erase(found);
  } else {
    if (found == content_.end()) {
      content_.emplace(std::string(key), value);
    } else if (found->second == value) {
      return true;
    } else {
      found->second = value;
    }
  }
  ++version_;
  scheduleLocked();
  return true;
}

std::int64_t VUZPersistentDictionary::integerForKey(std::string_view key) const {
  return VUZInt64FromNumber(objectForKey(key));
}

double VUZPersistentDictionary::doubleForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  return v.isNumber() ? v.numberAsDouble() : 0;
}

float VUZPersistentDictionary::floatForKey(std::string_view key) const {
  const double d = doubleForKey(key);
  // Out of the float range the conversion is undefined: an infinity it is.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool VUZPersistentDictionary::boolForKey(std::string_view key) const { return doubleForKey(key) != 0; }

std::optional<std::string> VUZPersistentDictionary::stringForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  return v.isString() ? std::optional<std::string>(v.asString()) : std::nullopt;
}

ns::Value VUZPersistentDictionary::numberForKey(std::string_view key) const {
  ns::Value v = objectForKey(key);
  return v.isNumber() ? v : ns::Value();
}

std::optional<ns::Array> VUZPersistentDictionary::arrayForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  return v.isArray() ? std::optional<ns::Array>(v.asArray()) : std::nullopt;
}

std::optional<ns::Dictionary> VUZPersistentDictionary::dictionaryForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  return v.isDictionary() ? std::optional<ns::Dictionary>(v.asDictionary()) : std::nullopt;
}

void VUZPersistentDictionary::clearAllData() {
  dispatch::MutexLock lock(mutex_);
  if (content_.empty()) return;
  content_.clear();
  ++version_;
  scheduleLocked();
}

void VUZPersistentDictionary::schedulePersistToDisk() {
  dispatch::MutexLock lock(mutex_);
  scheduleLocked();
}

void VUZPersistentDictionary::scheduleLocked() {
  if (hasPendingPersistence_ || finished_.load()) return;
  hasPendingPersistence_ = true;
  std::weak_ptr<VUZPersistentDictionary> weak = weak_from_this();
  serialQueue_->after(kPersistDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->persistToDisk();
  });
}

bool VUZPersistentDictionary::synchronize() {
  dispatch::MutexLock writing(writeMutex_);
  if (finished_.load()) return false;
  ns::Dictionary snapshot;
  std::uint64_t version;
  {
    dispatch::MutexLock lock(mutex_);
    hasPendingPersistence_ = false;
    if (version_ == writtenVersion_) return true;
    snapshot = content_;
    version = version_;
  }
  bool written = false;
  if (writable_) {
    written = VUZWriteDictionaryToURL(snapshot, filePath_);
  } else {
    logError("I-ACS043000", "Cannot persist configs to disk: the unreadable file is kept in place");
  }
  dispatch::MutexLock lock(mutex_);
  if (written) {
    writtenVersion_ = version;
    ++fileWrites_;
  }
  return written && writtenVersion_ == version_;
}

void VUZPersistentDictionary::waitForRunningWrite() { dispatch::MutexLock writing(writeMutex_); }

void VUZPersistentDictionary::finishForShutdown() {
  const auto now = std::chrono::steady_clock::now();
  serialQueue_->close(now, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(dispatch::shutdown::kHoldBound)));
  synchronize();
  dispatch::MutexLock writing(writeMutex_);  // a write running on another thread ends first
  finished_.store(true);
}

bool VUZPersistentDictionary::hasPendingPersistence() const {
  dispatch::MutexLock lock(mutex_);
  return hasPendingPersistence_;
}

std::uint64_t VUZPersistentDictionary::fileWritesForTesting() const {
  dispatch::MutexLock lock(mutex_);
  return fileWrites_;
}
