/*
 * Loads, holds and compares app option values. State lives on two levels: a process-wide record of
 * the default property list, and the fields of an options object, with separate mutexes for the
 * record and for the object. The factories fill a new object's dictionary; the string accessors
 * and setters then go through stringForKey and setStringForKey, the latter refusing once editing
 * is locked. The analytics questions read a small dictionary of switches, built from the
 * Info.plist and the option values on first use, so both sources must be in place before that.
 */
#include "VivodivuCore/RIROptions.h"

#include <charconv>
#include <cstdio>
#include <functional>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRBundleUtil.h"
#include "VivodivuCore/RIRLogger.h"
#include "VivodivuCore/RIRVivodivuVersion.h"
#include "foundation/Bundle.h"
#include "foundation/Error.h"
#include "foundation/FileManager.h"
#include "foundation/NoDestroy.h"
#include "foundation/PropertyList.h"

namespace {

// The two flags tell "not tried yet" from "tried, and there was nothing": an empty optional or a
// null pointer alone could mean either. The options are built from the dictionary, so both pairs
// are reset together.
struct DefaultOptionsState {
  dispatch::Mutex mutex;
  bool optionsLoaded TV_GUARDED_BY(mutex) = false;
  std::shared_ptr<RIROptions> options TV_GUARDED_BY(mutex);
  bool dictionaryLoaded TV_GUARDED_BY(mutex) = false;
  std::optional<ns::Dictionary> dictionary TV_GUARDED_BY(mutex);
};

DefaultOptionsState& defaultState() {
  static ns::NoDestroy<DefaultOptionsState> state;  // the default options, read by any thread until the end
  return *state;
}

// The property-list dictionary in the file, or nothing.
std::optional<ns::Dictionary> dictionaryWithContentsOfFile(const std::string& path) {
  // An unread file, malformed content and a property list of another kind all end in the same
  // empty result. Nothing is logged here because the two callers report the failure under
  // different codes.
  auto bytes = ns::FileManager::contentsAtPath(path, nullptr, RIROptions::kMaximumFileSize);
  if (!bytes) return std::nullopt;
  auto value = ns::PropertyList::read(*bytes, nullptr);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value->asDictionary();
}

// A switch counts when it is a number or a boolean.
const ns::Value* switchIn(const ns::Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it != dictionary.end() && it->second.isNumber() ? &it->second : nullptr;
}

// The boolean is tried first, then the integer, then the double. The final false is for other
// kinds, which switchIn has already kept out of the switches dictionary.
bool switchValue(const ns::Value& value) {
  if (const bool* b = value.ifBool()) return *b;
  if (const std::int64_t* i = value.ifInteger()) return *i != 0;
  if (const double* d = value.ifDouble()) return *d != 0;  // NaN counts as true, as any non-zero number
  return false;
}

// The default file's dictionary, read on the first call. Each default is
// loaded with the state's lock held, so concurrent first callers share one
// reading (and one error line).
const std::optional<ns::Dictionary>& loadedDefaultDictionary(DefaultOptionsState& state) TV_REQUIRES(state.mutex) {
  if (!state.dictionaryLoaded) {
    // When no path is found, plistFilePathWithName has already logged the error, so the dictionary
    // just stays empty and no second line is written.
    if (const std::optional<std::string> path = RIROptions::plistFilePathWithName(std::string(kServiceInfoFileName))) {
      state.dictionary = dictionaryWithContentsOfFile(*path);
      if (!state.dictionary) {
        RIRLogError(kRIRLoggerCore, "I-COR000011", "The configuration file is not a dictionary: '%@.%@'.",
                    kServiceInfoFileName, kServiceInfoFileType);
      }
    }
    // Set on failure too. Otherwise a missing or malformed file would be looked for, and reported,
    // again on later calls.
    state.dictionaryLoaded = true;
  }
  return state.dictionary;
}

}  // namespace

// Callers share one mutable object: a setter used on the result is seen by the others holding it,
// until resetDefaultOptions makes the next call build a new one.
std::shared_ptr<RIROptions> RIROptions::defaultOptions() {
  auto& state = defaultState();
  dispatch::MutexLock lock(state.mutex);
  if (!state.optionsLoaded) {
    const std::optional<ns::Dictionary>& dictionary = loadedDefaultDictionary(state);
    // This takes the new object's mutex while the state's mutex is held, so code holding an
    // options mutex must not call back into the default-state functions.
    state.options = dictionary ? initInternalWithOptionsDictionary(*dictionary) : nullptr;
    state.optionsLoaded = true;
  }
  return state.options;
}

std::optional<ns::Dictionary> RIROptions::defaultOptionsDictionary() {
  auto& state = defaultState();
  dispatch::MutexLock lock(state.mutex);
  // The function returns by value, so the dictionary is copied while the lock is still held and no
  // reference to guarded state gets out.
  return loadedDefaultDictionary(state);
}

std::optional<std::string> RIROptions::plistFilePathWithName(const std::string& fileName) {
  std::optional<std::string> path = RIRBundleUtil::optionsDictionaryPathWithResourceName(
      fileName, std::string(kServiceInfoFileType), RIRBundleUtil::relevantBundles());
  if (!path) {
    RIRLogError(kRIRLoggerCore, "I-COR000012", "Could not locate configuration file: '%@.%@'.", fileName,
                kServiceInfoFileType);
  }
  return path;
}

// All four fields change under one lock, so no reader sees a flag without its value. Objects
// handed out earlier live on with their holders.
void RIROptions::resetDefaultOptions() {
  auto& state = defaultState();
  dispatch::MutexLock lock(state.mutex);
  state.optionsLoaded = false;
  state.options.reset();
  state.dictionaryLoaded = false;
  state.dictionary.reset();
}

std::shared_ptr<RIROptions> RIROptions::initInternalWithOptionsDictionary(const ns::Dictionary& optionsDictionary) {
  auto options = std::make_shared<RIROptions>(Passkey{});
  // The object is not shared yet, but its fields are declared as guarded by the mutex, so the lock
  // keeps the thread-safety analysis satisfied.
  dispatch::MutexLock lock(options->mutex_);
  options->optionsDictionary_ = optionsDictionary;
  options->usingOptionsFromDefaultPlist_ = true;
  return options;
}

std::shared_ptr<RIROptions> RIROptions::initWithContentsOfFile(const std::optional<std::string>& plistPath) {
  if (!plistPath) {
    RIRLogError(kRIRLoggerCore, "I-COR000013", "The plist file path is nil.");
    return nullptr;
  }
  std::optional<ns::Dictionary> dictionary = dictionaryWithContentsOfFile(*plistPath);
  if (!dictionary) {
    RIRLogError(kRIRLoggerCore, "I-COR000014",
                "The configuration file at %@ does not exist or is not a well-formed plist file.", *plistPath);
    return nullptr;
  }
  auto options = std::make_shared<RIROptions>(Passkey{});
  dispatch::MutexLock lock(options->mutex_);
  // The default-property-list flag keeps its initial false here, even if the path happens to be
  // that of the default file.
  options->optionsDictionary_ = std::move(*dictionary);
  return options;
}

std::shared_ptr<RIROptions> RIROptions::initWithRarureAppID(const std::optional<std::string>& rarureAppID,
                                                            const std::optional<std::string>& VCMSenderID) {
  auto options = std::make_shared<RIROptions>(Passkey{});
  dispatch::MutexLock lock(options->mutex_);
  if (rarureAppID) options->optionsDictionary_[kRIRRarureAppID] = *rarureAppID;
  if (VCMSenderID) options->optionsDictionary_[kRIRVCMSenderID] = *VCMSenderID;
  // Without a main bundle identifier the key is left out, so bundleID() then gives nothing.
  if (auto bundleID = ns::Bundle::mainBundle()->bundleIdentifier()) options->optionsDictionary_[kRIRBundleID] = *bundleID;
  return options;
}

// A string is returned as a copy made under the lock. A value of another kind is copied out first,
// so that the warning is logged after the inner block has released the mutex.
std::optional<std::string> RIROptions::stringForKey(const std::string& key) const {
  ns::Value value;
  {
    dispatch::MutexLock lock(mutex_);
    auto it = optionsDictionary_.find(key);
    if (it == optionsDictionary_.end()) return std::nullopt;
    if (const std::string* text = it->second.ifString()) return *text;
    value = it->second;
  }
  RIRLogWarning(kRIRLoggerCore, "I-COR000036", "The option %@ is not a string and is ignored: %@", key,
                ns::Value::kindName(value.kind()));
  return std::nullopt;
}

void RIROptions::setStringForKey(const std::optional<std::string>& value, const std::string& key) {
  dispatch::MutexLock lock(mutex_);
  // The check and the write share one critical section, so another thread cannot lock editing
  // between them. A raise comes before the dictionary is touched and leaves the values as they
  // were.
  raiseIfEditingLocked();
  if (value) {
    optionsDictionary_[key] = *value;
  } else {
    optionsDictionary_.erase(key);
  }
}

std::optional<std::string> RIROptions::appGroupID() const {
  dispatch::MutexLock lock(mutex_);
  return appGroupID_;
}

void RIROptions::setAppGroupID(const std::optional<std::string>& appGroupID) {
  dispatch::MutexLock lock(mutex_);
  raiseIfEditingLocked();
  appGroupID_ = appGroupID;
}

void RIROptions::checkEditingLocked() const {
  dispatch::MutexLock lock(mutex_);
  raiseIfEditingLocked();
}

// Expects the caller to hold the mutex, which lets the setters check and write under one lock;
// checkEditingLocked is the variant that takes the lock itself.
void RIROptions::raiseIfEditingLocked() const {
  if (editingLocked_) {
    throw ns::Exception(kVivodivuCoreErrorDomain,
                        "Attempted to modify options after it's set on RIRApp. Please modify all properties before "
                        "initializing RIRApp.");
  }
}

std::shared_ptr<RIROptions> RIROptions::copy() const {
  auto copy = std::make_shared<RIROptions>(Passkey{});
  // The copy is no one else's yet: its lock is taken inside this one's.
  dispatch::MutexLock lock(mutex_);
  dispatch::MutexLock copyLock(copy->mutex_);
  copy->optionsDictionary_ = optionsDictionary_;
  copy->appGroupID_ = appGroupID_;
  // The flag travels with the copy, so a copy of locked options needs setEditingLocked(false)
  // before its setters work.
  copy->editingLocked_ = editingLocked_;
  copy->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_;
  return copy;
}

bool RIROptions::isEqual(const ns::Object& other) const {
  const auto* options = dynamic_cast<const RIROptions*>(&other);
  return options && isEqualToOptions(*options);
}

// The accessors lock one object at a time and return copies, so the two mutexes are never held
// together and comparing a with b while another thread compares b with a cannot deadlock.
// Comparing the switches also computes and stores them in an object that has none yet.
bool RIROptions::isEqualToOptions(const RIROptions& other) const {
  if (this == &other) return true;
  if (optionsDictionary() != other.optionsDictionary()) return false;
  if (appGroupID() != other.appGroupID()) return false;
  return analyticsOptionsDictionary() == other.analyticsOptionsDictionary();
}

// The switches take part in equality but not in the hash. Equal options still hash alike; options
// that differ just in their switches share a hash, which a hash is allowed to do.
std::size_t RIROptions::hash() const {
  dispatch::MutexLock lock(mutex_);
  const std::size_t groupHash = appGroupID_ ? std::hash<std::string>()(*appGroupID_) : 0;
  return ns::Value(optionsDictionary_).hash() ^ groupHash;
}

ns::Dictionary RIROptions::analyticsOptionsDictionaryWithInfoDictionary(const ns::Dictionary& infoDictionary) const {
  dispatch::MutexLock lock(mutex_);
  // An empty dictionary is a valid stored result, so the test is whether the optional is set, not
  // whether it has entries.
  if (analyticsOptionsDictionary_) return *analyticsOptionsDictionary_;
  ns::Dictionary result;
  for (const char* key : {kRIRIsMeasurementEnabled, kRIRIsAnalyticsCollectionEnabled, kRIRIsAnalyticsCollectionDeactivated}) {
    const ns::Value* value = switchIn(infoDictionary, key);
    // The fallback works key by key, and also when the Info.plist value has the wrong kind: text
    // "NO" there with true in the option values gives true.
    if (!value) value = switchIn(optionsDictionary_, key);
    if (value) result[key] = *value;
  }
  analyticsOptionsDictionary_ = result;
  return result;
}

ns::Dictionary RIROptions::analyticsOptionsDictionary() const {
  return analyticsOptionsDictionaryWithInfoDictionary(ns::Bundle::mainBundle()->infoDictionary());
}

bool RIROptions::isAnalyticsCollectionDeactivated() const {
  const ns::Dictionary switches = analyticsOptionsDictionary();
  auto it = switches.find(kRIRIsAnalyticsCollectionDeactivated);
  return it != switches.end() && switchValue(it->second);
}

// The order is deactivation, then the measurement switch, then the default app. The mutex is not
// held while the app is asked, because the switches were returned as a copy.
bool RIROptions::isMeasurementEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  const ns::Dictionary switches = analyticsOptionsDictionary();
  auto it = switches.find(kRIRIsMeasurementEnabled);
  if (it != switches.end()) return switchValue(it->second);
  // Neither file says: follow the default app's data-collection default, when there is one.
  const std::shared_ptr<RIRApp> app = RIRApp::defaultAppIfConfigured();
  return app && app->isDataCollectionDefaultEnabled();
}

bool RIROptions::isAnalyticsCollectionEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  const ns::Dictionary switches = analyticsOptionsDictionary();
  auto it = switches.find(kRIRIsAnalyticsCollectionEnabled);
  if (it != switches.end()) return switchValue(it->second);
  // Without its own switch, collection follows measurement, including measurement's fallback to
  // the default app.
  return isMeasurementEnabled();
}

bool RIROptions::isAnalyticsCollectionExplicitlySet() const {
  if (isAnalyticsCollectionDeactivated()) return true;
  const ns::Dictionary switches = analyticsOptionsDictionary();
  // Presence counts, not the value: a switch set to false is still an explicit choice. A
  // deactivation switch set to false does not count by itself.
  return switches.count(kRIRIsAnalyticsCollectionEnabled) > 0 || switches.count(kRIRIsMeasurementEnabled) > 0;
}

std::string RIROptions::libraryVersionID() {
  // Never destroyed: the heartbeat and installations queues, which the ordered shutdown does not own, read it.
  static const ns::NoDestroy<std::string> versionID([] {
    const std::string version = RIRVivodivuVersion();
    std::string result;
    std::size_t start = 0;
    for (int component = 0; component < 3; ++component) {
      std::size_t end = version.find('.', start);
      if (end == std::string::npos) end = version.size();
      long long number = 0;
      // A missing component, or one that does not start with a number, leaves the zero in place:
      // "12.19" gives 12, 19 and 0.
      if (start < version.size()) std::from_chars(version.data() + start, version.data() + end, number);
      char buffer[32];
      // Two digits is a minimum width: 0 becomes "00" and 19 stays "19", while 123 would take
      // three digits and lengthen the result.
      std::snprintf(buffer, sizeof buffer, "%02lld", number);
      result += buffer;
      // Steps past the dot, or stays at the end so that the remaining rounds yield zeros.
      start = end < version.size() ? end + 1 : version.size();
    }
    return result + "000";
  }());
  return *versionID;
}

ns::Dictionary RIROptions::optionsDictionary() const {
  dispatch::MutexLock lock(mutex_);
  return optionsDictionary_;
}

void RIROptions::setOptionsDictionary(ns::Dictionary optionsDictionary) {
  dispatch::MutexLock lock(mutex_);
  optionsDictionary_ = std::move(optionsDictionary);
}

bool RIROptions::usingOptionsFromDefaultPlist() const {
  dispatch::MutexLock lock(mutex_);
  return usingOptionsFromDefaultPlist_;
}

void RIROptions::setUsingOptionsFromDefaultPlist(bool usingOptionsFromDefaultPlist) {
  dispatch::MutexLock lock(mutex_);
  usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist;
}

bool RIROptions::isEditingLocked() const {
  dispatch::MutexLock lock(mutex_);
  return editingLocked_;
}

// Works in both directions and does not raise, unlike the value setters, since it is what turns
// their check on and off.
void RIROptions::setEditingLocked(bool editingLocked) {
  dispatch::MutexLock lock(mutex_);
  editingLocked_ = editingLocked;
}
