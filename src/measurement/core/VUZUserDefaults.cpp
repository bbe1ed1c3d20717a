/*
 * Checks keys and values before handing them to the platform's user defaults, and converts what is
 * read back to the type asked for. The typed getters all go through objectForKey, and the
 * single-key setters through setObject, so the key rules sit in one place. When the platform
 * refuses the suite, defaults_ stays null and each operation that uses it tests for that first.
 * The only other changing state is the backup flag, which synchronize() sets once the suite's file
 * has been marked.
 */
#include "measurement/core/VUZUserDefaults.h"

#include <cmath>
#include <limits>

#include "RarureUtilities/DUVLogger.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/SharedInstance.h"
#include "measurement/core/VUZErrors.h"

namespace {

// The store writes straight to the utilities logger: the monitor keeps its own
// sample in a store, so going through it could loop.
template <class... Args>
void warn(std::string_view code, std::string_view format, Args&&... args) {
  DUVOSLogWarning(VUZLogSubsystem, VUZMonitorLoggingTag, false, code, format, std::forward<Args>(args)...);
}

// Decides by kind first, then lets the property-list check look at the value itself, so an array
// holding an unsupported object is refused although arrays are an accepted kind. Null falls to the
// default; callers must handle it before, as it means removal.
bool isAcceptedValue(const ns::Value& value) {
  switch (value.kind()) {
    case ns::Value::Kind::String:
    case ns::Value::Kind::Bool:
    case ns::Value::Kind::Integer:
    case ns::Value::Kind::Double:
    case ns::Value::Kind::Array:
    case ns::Value::Kind::Dictionary:
    case ns::Value::Kind::Date:
    case ns::Value::Kind::Data: return ns::PropertyList::isPropertyListValue(value);
    default: return false;
  }
}

}  // namespace

std::shared_ptr<VUZUserDefaults> VUZUserDefaults::sharedUserDefaults() {
  static auto* shared = new ns::SharedInstance<VUZUserDefaults>("VUZUserDefaults.sharedUserDefaults", [] {
    auto store = std::make_shared<VUZUserDefaults>();
    // Set before the store is handed out, so that synchronize() returns before it would mark the
    // application's own file.
    store->setIsPreferenceFileExcluded(true);
    return store;
  });
  return shared->get();
}

VUZUserDefaults::VUZUserDefaults(std::optional<std::string_view> suiteName)
    : suiteName_(suiteName ? std::optional<std::string>(*suiteName) : std::nullopt) {
  // A suite named like the application's own domain is that domain, as the platform's preferences see it.
  const bool ownPreferences =
      !suiteName_ || suiteName_->empty() || *suiteName_ == ns::UserDefaults::applicationDomainName();
  // The platform gets no name for the own preferences, while suiteName_ keeps the name the caller
  // gave.
  defaults_ = ns::UserDefaults::initWithSuiteName(ownPreferences ? std::nullopt : suiteName_);
  if (!defaults_) {
    DUVOSLogError(VUZLogSubsystem, VUZMonitorLoggingTag, false, "I-ACS041005",
                  "Cannot open user defaults suite %@; its values are neither read nor kept", *suiteName_);
    return;
  }
  defaults_->setWriteRetryCeiling(kVUZUserDefaultsWriteRetryCeiling);
}

ns::Value VUZUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    warn("I-ACS041001", "Cannot get object for invalid user default key.");
    return {};
  }
  return defaults_ ? defaults_->objectForKey(key) : ns::Value();
}

// Reports a key or value the store refuses; answers whether it is taken.
bool VUZUserDefaults::isAcceptedChange(std::string_view key, const ns::Value& value) {
  if (key.empty()) {
    warn("I-ACS041002", "Cannot set object for invalid user default key.");
    return false;
  }
  if (!value.isNull() && !isAcceptedValue(value)) {
    warn("I-ACS041003", "Cannot set invalid object to user defaults. Must be a string or number or an array. Value %@",
         value);
    return false;
  }
  return true;
}

void VUZUserDefaults::setObjects(const ns::Dictionary& values) { beginSetObjects(values).wait(); }

ns::UserDefaults::PendingChange VUZUserDefaults::beginSetObjects(const ns::Dictionary& values) {
  bool accepted = true;
  // The call stands left of && so that it runs for every entry: after a first refusal the
  // remaining ones are still checked and reported.
  for (const auto& [key, value] : values) accepted = isAcceptedChange(key, value) && accepted;
  // One refused entry drops the whole change. The default answer stands for no pending write, and
  // setObjects waits on it like on any other.
  if (!accepted || !defaults_) return {};
  // As for setObject: a write the platform cannot put on disk is written
  // again on its own.
  return defaults_->beginSetObjects(values);
}

void VUZUserDefaults::setObject(const ns::Value& value, std::string_view key) {
  // The check runs before the test of defaults_, so a bad key or value is reported even by a store
  // whose suite was refused.
  if (!isAcceptedChange(key, value) || !defaults_) return;
  // A write the platform cannot put on disk stays in memory and is written
  // again on its own (see the header); synchronize() reports it meanwhile.
  if (value.isNull()) {
    defaults_->removeObjectForKey(key, nullptr);
  } else {
    defaults_->setObject(value, key, nullptr);
  }
}

// Fractions are cut towards zero, so 2.5 reads as 2. The range tests must come before the cast,
// which is undefined for NaN and for doubles that do not fit.
std::int64_t VUZUserDefaults::integerForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  if (auto i = v.ifInteger()) return *i;
  if (auto d = v.ifDouble()) {
    if (std::isnan(*d)) return 0;
    // The bound is 2^63. The largest integer, 2^63 - 1, has no exact double, so the test is >=
    // here; -2^63 is exact and fits, so the test below is a plain <.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

double VUZUserDefaults::doubleForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  return v.isNumber() ? v.numberAsDouble() : 0;
}

// A stored 1e300 reads as infinity. NaN fails both comparisons and passes through the cast as NaN.
float VUZUserDefaults::floatForKey(std::string_view key) const {
  const double d = doubleForKey(key);
  // Out of the float range the conversion is undefined; the platform's answer is an infinity.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool VUZUserDefaults::boolForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  if (auto b = v.ifBool()) return *b;
  if (auto i = v.ifInteger()) return *i != 0;
  // NaN differs from 0 and so reads as true, while integerForKey gives 0 for it.
  if (auto d = v.ifDouble()) return *d != 0;
  return false;
}

std::optional<std::string> VUZUserDefaults::stringForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  if (auto s = v.ifString()) return *s;
  return std::nullopt;
}

ns::Value VUZUserDefaults::numberForKey(std::string_view key) const {
  ns::Value v = objectForKey(key);
  return v.isNumber() ? v : ns::Value();
}

std::optional<ns::Array> VUZUserDefaults::arrayForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  if (auto a = v.ifArray()) return *a;
  return std::nullopt;
}

std::optional<ns::Dictionary> VUZUserDefaults::dictionaryForKey(std::string_view key) const {
  const ns::Value v = objectForKey(key);
  if (auto d = v.ifDictionary()) return *d;
  return std::nullopt;
}

void VUZUserDefaults::clearAllData() {
  if (!defaults_) return;
  const std::string& domain = defaults_->persistentDomainName();
  const auto current = defaults_->persistentDomainForName(domain);
  // Returns early when there is nothing to remove, which spares a write of an empty domain.
  if (!current || current->empty()) return;
  defaults_->setPersistentDomain(ns::Dictionary(), domain, nullptr);
}

void VUZUserDefaults::synchronize() {
  // The flush comes before the look at the file, so a file it creates can be marked in the same
  // call. A failed flush is only reported; the backup step still runs.
  if (defaults_ && !defaults_->synchronize(nullptr)) {
    DUVOSLogError(VUZLogSubsystem, VUZMonitorLoggingTag, false, "I-ACS041004", "Cannot synchronize user defaults to disk");
  }
  const std::string path = preferenceFilePathForSuiteName(suiteName_.value_or(""));
  dispatch::MutexLock lock(backupMutex_);
  // The flag is read under the lock, so a second caller that waited sees the first one's marking
  // and stops. With no file yet the flag stays false, and a later call tries again. A store
  // without a suite name has an empty path and ends here too.
  if (isPreferenceFileExcluded_.load() || path.empty() || !ns::FileManager::fileExistsAtPath(path)) return;
  ns::FileManager::setExcludedFromBackup(path, true);
  isPreferenceFileExcluded_.store(true);
}

std::string VUZUserDefaults::preferenceFilePathForSuiteName(std::string_view suiteName) {
  const std::string root = ns::homeRoot();
  if (suiteName.empty() || root.empty()) return {};
  std::string path = root + "/Library/Preferences/";
  path.append(suiteName);
  return path + ".plist";
}
