/*
 * Wraps the platform's user defaults with checks on keys, value types and an unopened suite,
 * logging a problem instead of failing. Reads go through `objectForKey`, and the scalar getters
 * add a type filter on top of it; writes and removals all end in `setObject`. The store pointer
 * may be null when a suite could not be opened, and these two methods are where that case is
 * handled for the rest.
 */
#include "RarureUtilities/DUVUserDefaults.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "RarureUtilities/DUVLogger.h"
#include "foundation/PropertyList.h"

namespace {

// Used for reads with an invalid key; failed writes and a suite that cannot be opened are logged
// under the other category.
constexpr std::string_view kGetterCategory = "<RarureUtilities>";
constexpr std::string_view kUserDefaultsCategory = "[RarureUtilities/UserDefaults]";

bool isValidKey(const std::string& key) { return !key.empty(); }

}  // namespace

std::shared_ptr<DUVUserDefaults> DUVUserDefaults::standardUserDefaults() {
  static std::once_flag once;
  static std::shared_ptr<DUVUserDefaults>* shared = nullptr;
  // The shared pointer is allocated and never deleted, so the instance remains usable during
  // static destruction at exit.
  std::call_once(once, [] { shared = new std::shared_ptr<DUVUserDefaults>(std::make_shared<DUVUserDefaults>()); });
  return *shared;
}

DUVUserDefaults::DUVUserDefaults() : DUVUserDefaults(std::nullopt) {}

DUVUserDefaults::DUVUserDefaults(const std::optional<std::string>& suiteName) : suiteName_(suiteName.value_or("")) {
  // An empty suite name counts as no suite and selects the standard defaults.
  if (suiteName_.empty()) {
    userDefaults_ = ns::UserDefaults::standardUserDefaults();
    return;
  }
  userDefaults_ = ns::UserDefaults::initWithSuiteName(suiteName_);
  // The object stays usable without a store: reads answer null and writes are dropped with a
  // warning.
  if (!userDefaults_) {
    DUVOSLogError(kDUVLoggerUtilitiesSubsystem, kUserDefaultsCategory, false, "I-DUV000004",
                  "Cannot open user defaults suite %@. Reads will find nothing and writes will be lost.", suiteName_);
  }
}

ns::Value DUVUserDefaults::objectForKey(const std::string& key) const {
  const std::string copy = key;
  if (!isValidKey(copy)) {
    DUVOSLogWarning(kDUVLoggerUtilitiesSubsystem, kGetterCategory, false, "I-DUV000001",
                    "Cannot get object for invalid user default key.");
    return ns::Value();
  }
  return userDefaults_ ? userDefaults_->objectForKey(copy) : ns::Value();
}

void DUVUserDefaults::setObject(const ns::Value& object, const std::string& key) {
  const std::string copy = key;
  if (!isValidKey(copy)) {
    DUVOSLogWarning(kDUVLoggerUtilitiesSubsystem, kUserDefaultsCategory, false, "I-DUV000002",
                    "Cannot set object for invalid user default key.");
    return;
  }
  // Null is let through because it means removal. An invalid value is refused before the store is
  // touched, so the value already stored under the key stays.
  if (!object.isNull() && !ns::PropertyList::isPropertyListValue(object)) {
    DUVOSLogWarning(kDUVLoggerUtilitiesSubsystem, kUserDefaultsCategory, false, "I-DUV000003",
                    "Cannot set invalid object to user defaults. Must be a string, number, array, dictionary, date, "
                    "or data. Value: %@",
                    object);
    return;
  }
  if (!userDefaults_) {
    DUVOSLogWarning(kDUVLoggerUtilitiesSubsystem, kUserDefaultsCategory, false, "I-DUV000005",
                    "Cannot write user default %@: the suite %@ could not be opened.", copy, suiteName_);
    return;
  }
  // A file that cannot be written keeps the value in memory; the defaults
  // write it again with their next change.
  if (object.isNull()) {
    userDefaults_->removeObjectForKey(copy);
  } else {
    userDefaults_->setObject(object, copy);
  }
}

// Goes through `setObject`, so an empty key or an unopened suite is logged as a failed write.
void DUVUserDefaults::removeObjectForKey(const std::string& key) { setObject(ns::Value(), key); }

// Answers null for a missing key, a missing store or a type other than number and string. The
// getters below depend on this: a result that is not null proves that `userDefaults_` is set, so
// they may use it without another check.
ns::Value DUVUserDefaults::numericObjectForKey(const std::string& key) const {
  ns::Value v = objectForKey(key);
  return v.isNumber() || v.isString() ? v : ns::Value();
}

// The conversions are the defaults' own; the wrapper only refuses other types.
std::int64_t DUVUserDefaults::integerForKey(const std::string& key) const {
  if (numericObjectForKey(key).isNull()) return 0;
  return userDefaults_->integerForKey(key);
}

double DUVUserDefaults::doubleForKey(const std::string& key) const {
  if (numericObjectForKey(key).isNull()) return 0;
  return userDefaults_->doubleForKey(key);
}

// Converting a double outside float's range is undefined in C++, so such values become infinity
// first: 1e39 is above the largest float, about 3.4e38, and gives infinity. NaN fails both
// comparisons and is converted as it is.
float DUVUserDefaults::floatForKey(const std::string& key) const {
  const double d = doubleForKey(key);
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  if (d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool DUVUserDefaults::boolForKey(const std::string& key) const {
  if (numericObjectForKey(key).isNull()) return false;
  return userDefaults_->boolForKey(key);
}

std::optional<std::string> DUVUserDefaults::stringForKey(const std::string& key) const {
  // Arrays, dictionaries, dates and data arrive here as null because of the filter; numbers pass
  // as well as strings.
  return ns::textOfScalar(numericObjectForKey(key));
}

std::optional<ns::Array> DUVUserDefaults::arrayForKey(const std::string& key) const {
  const ns::Value v = objectForKey(key);
  // Returns a copy, since `v` ends with this call. An empty result means missing or of another
  // type, which differs from a stored array without elements.
  if (auto a = v.ifArray()) return *a;
  return std::nullopt;
}

std::optional<ns::Dictionary> DUVUserDefaults::dictionaryForKey(const std::string& key) const {
  const ns::Value v = objectForKey(key);
  // Same rule as for arrays: a stored dictionary without entries is still a result.
  if (auto d = v.ifDictionary()) return *d;
  return std::nullopt;
}

// The typed setters only wrap the value, so the checks and warnings of `setObject` apply to them
// too.
void DUVUserDefaults::setInteger(std::int64_t value, const std::string& key) { setObject(ns::Value(value), key); }
void DUVUserDefaults::setFloat(float value, const std::string& key) { setObject(ns::Value(value), key); }
void DUVUserDefaults::setDouble(double value, const std::string& key) { setObject(ns::Value(value), key); }
void DUVUserDefaults::setBool(bool value, const std::string& key) { setObject(ns::Value(value), key); }
