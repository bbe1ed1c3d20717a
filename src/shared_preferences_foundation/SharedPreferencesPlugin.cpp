#include "shared_preferences_foundation/SharedPreferencesPlugin.h"

#include <algorithm>
#include <set>

#include "flutter/FlutterCodecs.h"
#include "foundation/Bundle.h"
#include "foundation/PropertyList.h"
#include "shared_preferences_foundation/LegacySharedPreferencesPlugin.h"

using shared_preferences_foundation::UserDefaultsApiSetup;

void SharedPreferencesPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  UserDefaultsApiSetup::setUp(registrar->messenger(), std::make_shared<SharedPreferencesPlugin>(), "");
  shared_preferences_foundation::LegacyUserDefaultsApiSetup::setUp(
      registrar->messenger(), std::make_shared<LegacySharedPreferencesPlugin>(), "");
}

std::shared_ptr<ns::UserDefaults> SharedPreferencesPlugin::getUserDefaults(const Options& options) {
  auto defaults = ns::UserDefaults::initWithSuiteName(options.suiteName);
  if (defaults) return defaults;
  if (options.suiteName) {
    throw FlutterError("Argument Error", "The provided Suite Name '" + *options.suiteName + "' does not exist",
                       ns::Value(""));
  }
  throw FlutterError("Argument Error", "The application's own defaults are not available", ns::Value(""));
}

namespace {

// Lists inside lists, the list itself included: `depth` of them are open
// around `value`.
bool isTypeCompatibleAt(const ns::Value& value, int depth) {
  if (value.isBool() || value.isDouble() || value.isString() || value.isInteger()) return true;
  if (auto list = value.ifArray()) {
    if (depth >= SharedPreferencesPlugin::kMaxListNesting) return false;
    for (const auto& element : *list) {
      if (!isTypeCompatibleAt(element, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool SharedPreferencesPlugin::isTypeCompatible(const ns::Value& value) { return isTypeCompatibleAt(value, 0); }

bool SharedPreferencesPlugin::isReservedKey(const std::string& key) {
  for (std::string_view prefix : kReservedKeyPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

ns::Dictionary SharedPreferencesPlugin::getAllPrefs(const AllowList& allowList, const Options& options) {
  std::optional<std::set<std::string>> allowed;
  if (allowList) allowed.emplace(allowList->begin(), allowList->end());

  std::string domainName;
  if (options.suiteName) {
    domainName = *options.suiteName;
  } else {
    auto bundle = ns::Bundle::mainBundle();
    auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
    if (!identifier) return {};
    domainName = *identifier;
  }

  auto defaults = getUserDefaults(options);
  auto domain = defaults->persistentDomainForName(domainName);
  if (!domain) return {};

  ns::Dictionary result;
  for (const auto& [key, value] : *domain) {
    if (allowed ? allowed->count(key) == 0 : !options.suiteName && isReservedKey(key)) continue;
    if (!isTypeCompatible(value)) continue;
    result.emplace(key, value);
  }
  return result;
}

namespace {

// What a value is, in the Dart side's words, for the messages below.
std::string dartKind(const ns::Value& value) {
  switch (value.kind()) {
    case ns::Value::Kind::Dictionary: return "a map";
    case ns::Value::Kind::Array: return "a list";
    case ns::Value::Kind::Data: return "a Uint8List";
    case ns::Value::Kind::Date: return "a date";
    case ns::Value::Kind::Null: return "null";
    case ns::Value::Kind::Object:
      if (value.ifObject<FlutterStandardMap>()) return "a map";
      if (value.ifObject<FlutterStandardTypedData>()) return "typed data";
      return "a " + value.asObject()->className();
    default: return std::string("a ") + ns::Value::kindName(value.kind());
  }
}

// The first part of a value that reads would leave out; `tooDeep` when that
// part is a list one level past kMaxListNesting.
const ns::Value& firstIncompatible(const ns::Value& value, bool& tooDeep) {
  const ns::Value* part = &value;
  for (int depth = 0; const ns::Array* list = part->ifArray(); ++depth) {
    if (depth >= SharedPreferencesPlugin::kMaxListNesting) {
      tooDeep = true;
      break;
    }
    auto bad = std::find_if(list->begin(), list->end(),
                            [&](const ns::Value& element) { return !isTypeCompatibleAt(element, depth + 1); });
    if (bad == list->end()) break;
    part = &*bad;
  }
  return *part;
}

}  // namespace

void SharedPreferencesPlugin::store(ns::UserDefaults& defaults, const std::string& key, const ns::Value& value) {
  using shared_preferences_foundation::PigeonError;
  if (key.find('\0') != std::string::npos) {
    throw PigeonError(host_api::kInvalidArgumentsCode, "A key holding a NUL character cannot be stored in the preferences");
  }
  // Stored, it would answer success and never come back.
  if (!isTypeCompatible(value)) {
    bool tooDeep = false;
    const ns::Value& part = firstIncompatible(value, tooDeep);
    const std::string what = tooDeep ? "lists nested more than " + std::to_string(kMaxListNesting) + " deep are"
                                     : dartKind(part) + (&part == &value ? "" : " inside a list") + " is";
    throw PigeonError(host_api::kInvalidArgumentsCode,
                      "The value for the key '" + key + "' cannot be stored in the preferences: " + what +
                          " never read back (only booleans, integers, doubles, strings and lists of them are)");
  }
  if (!ns::PropertyList::isPropertyListValue(value)) {
    throw PigeonError(host_api::kInvalidArgumentsCode,
                      "The value for the key '" + key + "' cannot be stored in the preferences (" +
                          ns::Value::kindName(value.kind()) + " holding a value that is not a property-list value)");
  }
  // A refusal (too large, or what the preferences already hold) changed
  // nothing and is said; a write the disk refused keeps the value in memory,
  // pending, and the defaults write it again on their own, on their
  // back-off, and log it.
  ns::Error error;
  if (!defaults.setObject(value, key, &error) && error.code == ns::NSPropertyListWriteInvalidError) {
    if (error.underlyingError()) {
      throw PigeonError(std::string(kUnwritablePreferencesCode),
                        "The key '" + key + "' cannot be stored in the preferences: " + error.localizedDescription());
    }
    throw PigeonError(host_api::kInvalidArgumentsCode,
                      "The value for the key '" + key + "' cannot be stored in the preferences: " +
                          error.localizedDescription());
  }
}

bool SharedPreferencesPlugin::removeKeys(ns::UserDefaults& defaults, const std::vector<std::string>& keys,
                                         std::string* refusal) {
  // One write of the domain for all the keys: one write per key would make a
  // long list, or a large domain, rewrite the whole file as many times. A
  // write the disk refused stays pending and lands on its own.
  ns::Error error;
  if (defaults.removeObjectsForKeys(keys, &error) || error.code != ns::NSPropertyListWriteInvalidError) return true;
  if (refusal) *refusal = "The preferences cannot be cleared: " + error.localizedDescription();
  return false;
}

void SharedPreferencesPlugin::set(const std::string& key, const ns::Value& value, const Options& options) {
  auto defaults = getUserDefaults(options);
  store(*defaults, key, value);
}

void SharedPreferencesPlugin::clear(const AllowList& allowList, const Options& options) {
  auto defaults = getUserDefaults(options);
  // Only what this API reports: the application's own defaults also hold the
  // host's keys (the window frame, the components' switches), which stay.
  std::vector<std::string> keys;
  if (allowList) {
    keys = *allowList;
  } else {
    for (const auto& entry : getAllPrefs(std::nullopt, options)) keys.push_back(entry.first);
  }
  std::string refusal;
  if (!removeKeys(*defaults, keys, &refusal)) {
    throw shared_preferences_foundation::PigeonError(std::string(kUnwritablePreferencesCode), refusal);
  }
}

ns::Dictionary SharedPreferencesPlugin::getAll(const AllowList& allowList, const Options& options) {
  return getAllPrefs(allowList, options);
}

ns::Value SharedPreferencesPlugin::getValue(const std::string& key, const Options& options) {
  auto defaults = getUserDefaults(options);
  ns::Value value = defaults->objectForKey(key);
  return isTypeCompatible(value) ? value : ns::Value();
}

std::vector<std::string> SharedPreferencesPlugin::getKeys(const AllowList& allowList, const Options& options) {
  std::vector<std::string> keys;
  for (const auto& entry : getAllPrefs(allowList, options)) keys.push_back(entry.first);
  return keys;
}
