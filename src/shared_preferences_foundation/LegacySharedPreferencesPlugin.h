#pragma once
// The older preferences API: every value in the application's standard
// defaults; reading all values and clearing work on the keys that begin with
// a prefix, optionally narrowed to an allow-list. Its channels are opened by
// SharedPreferencesPlugin::registerWith.

#include <memory>
#include <string>

#include "flutter/FlutterPlugin.h"
#include "shared_preferences_foundation/messages.h"

class LegacySharedPreferencesPlugin : public FlutterPlugin, public shared_preferences_foundation::LegacyUserDefaultsApi {
 public:
  using AllowList = shared_preferences_foundation::AllowList;

  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);

  // The application's type-compatible values, narrowed to the allow-list
  // (when given) and to the keys that begin with `prefix`.
  static ns::Dictionary getAllPrefs(const std::string& prefix, const AllowList& allowList);

  void remove(const std::string& key) override;
  void setBool(const std::string& key, bool value) override;
  void setDouble(const std::string& key, double value) override;
  // A value that is not a property-list value is refused with the
  // "invalid-arguments" error triple (see SharedPreferencesPlugin::store).
  void setValue(const std::string& key, const ns::Value& value) override;
  ns::Dictionary getAll(const std::string& prefix, const AllowList& allowList) override;
  // Removes the keys getAll would report: true, or false when the defaults
  // refused it (what the preferences hold besides those keys cannot be
  // written), with nothing removed. A write the disk refused answers true:
  // it lands on its own.
  bool clear(const std::string& prefix, const AllowList& allowList) override;
};
