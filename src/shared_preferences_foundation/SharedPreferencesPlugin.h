#pragma once
// Key-value preferences for the Dart side, kept in user defaults: the suite
// API here, and through the same registration the legacy API
// (LegacySharedPreferencesPlugin.h).
//
// Reads report only type-compatible values (a boolean, a double, a string, an
// integer, or a list of such values, lists nested at most kMaxListNesting
// deep); other stored values stay in the store unreported. So the writes of
// both APIs (`set`, `setValue`) refuse, with the "invalid-arguments" error
// triple and nothing changed, a value reads would never hand back (a map,
// typed data, a list holding either or null), any value under a key holding
// a NUL character, and a value the defaults refuse as too large.
//
// The application's own defaults are shared with the rest of the host: the
// window layer keeps the main window's frame there and the Vivodivu
// components keep their switches there, under the prefixes of
// kReservedKeyPrefixes. A read or clear of those defaults without an
// allow-list ("all the preferences") leaves such keys out; naming one in an
// allow-list reaches it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flutter/FlutterCodecs.h"
#include "flutter/FlutterPlugin.h"
#include "foundation/UserDefaults.h"
#include "shared_preferences_foundation/messages.h"

// The code of the error triple that answers a change the defaults refused
// for what the preferences already hold (a value of their file that its
// writer refuses), not for the call's own arguments: nothing changed.
inline constexpr std::string_view kUnwritablePreferencesCode = "unwritable-preferences";

// Key prefixes of the host's own entries in the application's defaults.
inline constexpr std::string_view kReservedKeyPrefixes[] = {"NSWindow Frame ", "/rarure/"};

class SharedPreferencesPlugin : public FlutterPlugin, public shared_preferences_foundation::UserDefaultsApi {
 public:
  using AllowList = shared_preferences_foundation::AllowList;
  using Options = shared_preferences_foundation::SharedPreferencesPigeonOptions;

  // Opens the suite API's channels, then the legacy API's, on the registrar's messenger.
  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);

  // The persistent domain of the options' suite (or of the application, named
  // by the bundle identifier), narrowed to the allow-list when one is given
  // (else, for the application's defaults, to the keys outside
  // kReservedKeyPrefixes), then to type-compatible values. Empty without a
  // domain, and without a
  // suite name when the bundle has no identifier. Raises the "Argument Error"
  // FlutterError for a refused suite name.
  static ns::Dictionary getAllPrefs(const AllowList& allowList, const Options& options);
  // Lists nest at most this deep in a value reads report: as deep as the
  // codec reads, so that every list the Dart side can set (one level inside
  // its message's argument list) and every list of a preferences file that
  // deep still goes back inside getAll's reply, two levels below its top
  // (see FlutterCodecs.h). A file's deeper list is left out of reads like a
  // map, instead of leaving the reply unwritable for every key beside it.
  static constexpr int kMaxListNesting =
      FlutterStandardWriter::kMaxNestingDepth - FlutterStandardWriter::kReplyEnvelopeLevels;
  static bool isTypeCompatible(const ns::Value& value);
  static bool isReservedKey(const std::string& key);

  void set(const std::string& key, const ns::Value& value, const Options& options) override;
  // Without an allow-list: removes the keys getAll would report, and nothing
  // else (other components' keys in the same defaults stay). One the
  // defaults refuse (what they hold besides the keys cannot be written)
  // raises PigeonError kUnwritablePreferencesCode, with nothing removed.
  void clear(const AllowList& allowList, const Options& options) override;
  ns::Dictionary getAll(const AllowList& allowList, const Options& options) override;
  // Looks through the whole search list; null when absent or not type-compatible.
  ns::Value getValue(const std::string& key, const Options& options) override;
  std::vector<std::string> getKeys(const AllowList& allowList, const Options& options) override;

  // Stores a value after checking that reads would hand it back, that it is a
  // property-list value and that the key holds no NUL character (else
  // PigeonError "invalid-arguments", nothing changed); a value the defaults
  // refuse as too large raises the same, and one they refuse for what the
  // preferences already hold raises kUnwritablePreferencesCode, the error's
  // message naming the key that holds it. A value the disk refuses now stays
  // in memory, pending, and the defaults write it again on their own, on
  // their back-off.
  static void store(ns::UserDefaults& defaults, const std::string& key, const ns::Value& value);
  // Removes the keys with one write of the domain: true, or false (with what
  // to tell the caller in `refusal`, when given) when the defaults refused
  // it, with nothing removed. A write the disk refused answers true: it
  // lands on its own.
  static bool removeKeys(ns::UserDefaults& defaults, const std::vector<std::string>& keys, std::string* refusal);

 private:
  static std::shared_ptr<ns::UserDefaults> getUserDefaults(const Options& options);
};
