/*
 * Answers the older preferences calls from the application's standard defaults and holds no state
 * of its own. Reads take the type-checked result of SharedPreferencesPlugin::getAllPrefs and
 * narrow it by prefix, while setValue and clear go through that class's store and removeKeys, so
 * both APIs refuse the same values. clear takes its keys from the same read that getAll answers
 * with, so a stored value getAll leaves out also survives a clear.
 */
#include "shared_preferences_foundation/LegacySharedPreferencesPlugin.h"

#include "foundation/UserDefaults.h"
#include "shared_preferences_foundation/SharedPreferencesPlugin.h"

void LegacySharedPreferencesPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  shared_preferences_foundation::LegacyUserDefaultsApiSetup::setUp(
      registrar->messenger(), std::make_shared<LegacySharedPreferencesPlugin>(), "");
}

ns::Dictionary LegacySharedPreferencesPlugin::getAllPrefs(const std::string& prefix, const AllowList& allowList) {
  ns::Dictionary all;
  try {
    // Without a suite name the read cannot be refused; should it ever fail,
    // this API, which reports no errors, sees no values.
    all = SharedPreferencesPlugin::getAllPrefs(allowList, SharedPreferencesPlugin::Options());
  } catch (...) {
    return {};
  }
  ns::Dictionary result;
  for (auto& [key, value] : all) {
    // With the prefix "flutter." the key "flutter.int" stays and "other.str" goes. An empty prefix
    // compares zero characters and so keeps every key.
    if (key.compare(0, prefix.size(), prefix) == 0) result.emplace(key, std::move(value));
  }
  return result;
}

void LegacySharedPreferencesPlugin::remove(const std::string& key) {
  ns::UserDefaults::standardUserDefaults()->removeObjectForKey(key);
}

void LegacySharedPreferencesPlugin::setBool(const std::string& key, bool value) {
  ns::UserDefaults::standardUserDefaults()->setBool(value, key);
}

void LegacySharedPreferencesPlugin::setDouble(const std::string& key, double value) {
  ns::UserDefaults::standardUserDefaults()->setDouble(value, key);
}

void LegacySharedPreferencesPlugin::setValue(const std::string& key, const ns::Value& value) {
  SharedPreferencesPlugin::store(*ns::UserDefaults::standardUserDefaults(), key, value);
}

ns::Dictionary LegacySharedPreferencesPlugin::getAll(const std::string& prefix, const AllowList& allowList) {
  return getAllPrefs(prefix, allowList);
}

bool LegacySharedPreferencesPlugin::clear(const std::string& prefix, const AllowList& allowList) {
  std::vector<std::string> keys;
  for (const auto& entry : getAllPrefs(prefix, allowList)) keys.push_back(entry.first);
  // The reply has room for true or false but not for a message, so the refusal text is not asked
  // for.
  return SharedPreferencesPlugin::removeKeys(*ns::UserDefaults::standardUserDefaults(), keys, nullptr);
}
