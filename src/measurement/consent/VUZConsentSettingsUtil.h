#pragma once
// VUZConsentSettingsUtil: the process-wide consent state of the measurement
// engine. It keeps the consent settings in force and the source they came
// from, the defaults, delegations and regional defaults of the remote
// configuration, a diagnostic code per consent type and a consent version,
// and answers whether ad storage, analytics storage or ad user data are
// denied. It decides nothing about which source wins: callers ask
// isConsentSourceHigherPriority first, and the class never refuses a write.
//
// Dictionaries map a consent type ("ad_storage", ...) to a status ("granted",
// "denied", or "eu_consent_policy" for ad user data and ad personalization);
// none (std::nullopt) is a dictionary that was never set. Values are kept as
// given: a value that is no string is neither granted nor denied, and status
// tests ignore case.
//
// Sources (a smaller number is stronger; 5 and 10 count as equal):
//   5 IAB TCF data, 10 the public consent API, 20 Info.plist defaults,
//   30 consent set under any other key, 40 the start options, 100 none.
// So with no consent (100) every source is accepted, 5 and 10 replace each
// other, 20 never replaces 5 or 10, and 40 replaces only 40 and 100.
//
// Diagnostic codes, one decimal digit per type (consentDiagnostics):
//   0 reset or removed, 1 a remote default supplies the value (types whose
//   name does not end in "_storage"), 2 ad user data follows its delegation,
//   3 Info.plist, 4 start options, 5 consent API (10 or 30), 7 TCF (5),
//   8 "eu_consent_policy" with the regional default applying, 9 no value.
//
// Threads: all state is changed on the serial queue
// "VUZConsentSettingsUtilQueue", under one lock. Every writer is queued and
// returns at once; every reader (getters, the is...Denied tests,
// adPersonalization, consentSignals, consentDiagnostics, description)
// answers a copy, read in place under the lock while no write waits on the
// queue, else behind the writes on the queue (VUZQueuedWrites). So a read
// issued after a write from the same thread (or after a thread that wrote
// made it known) sees it. Callers come from any thread except that queue
// itself (a read from there could wait for itself; the dispatch layer
// aborts instead).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Dispatch.h"
#include "foundation/Value.h"
#include "measurement/core/VUZConsentNames.h"

inline constexpr std::string_view VUZConsentSettingsUtilQueueLabel = "VUZConsentSettingsUtilQueue";
// The value of ad user data or ad personalization that lets the regional default decide.
inline constexpr char VUZConsentStatusEUConsentPolicy[] = "eu_consent_policy";

// Consent sources and the keys under which the engine keeps their settings.
inline constexpr std::int64_t VUZConsentSourceTCF = 5;
inline constexpr std::int64_t VUZConsentSourceAPI = 10;
inline constexpr std::int64_t VUZConsentSourcePlist = 20;
inline constexpr std::int64_t VUZConsentSourceOtherKey = 30;
inline constexpr std::int64_t VUZConsentSourceStartOptions = 40;
inline constexpr std::int64_t VUZConsentSourceNone = 100;
inline constexpr char VUZConsentSettingsTCF[] = "consent_settings_tcf";
inline constexpr char VUZConsentSettings3P[] = "consent_settings_3p";
inline constexpr char VUZConsentSettings1P[] = "consent_settings";
inline constexpr char VUZConsentSettingsOnStart[] = "consent_settings_on_start";

// The Info.plist keys of the consent defaults.
inline constexpr char VUZConsentPlistKeyAdStorage[] = "RARURE_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
inline constexpr char VUZConsentPlistKeyAnalyticsStorage[] = "RARURE_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE";
inline constexpr char VUZConsentPlistKeyAdUserData[] = "RARURE_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA";
inline constexpr char VUZConsentPlistKeyAdPersonalization[] = "RARURE_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";

// Type -> diagnostic code.
using VUZConsentDiagnosticSources = std::map<std::string, std::int64_t>;

class VUZConsentSettingsUtil {
 public:
  VUZConsentSettingsUtil() = delete;

  // The serial queue (utility quality of service), made once per process.
  static dispatch::QueuePtr serialQueue();

  // ---- Readers (behind the queued writes) ----
  static std::optional<ns::Dictionary> consentSettings();
  static std::optional<ns::Dictionary> defaultSettings();
  static std::optional<ns::Dictionary> delegatedSettings();
  static std::optional<ns::Dictionary> regionalDefaults();
  static std::int64_t consentSource();
  // 1 or 2.
  static std::int64_t version();
  // Ad storage and analytics storage read the consent settings alone (no
  // default, delegation or regional step).
  static bool isAdStorageDenied();
  static bool isAnalyticsStorageDenied();
  // Ad user data resolves, in order: its own value (the regional status for
  // "eu_consent_policy"); without one, the raw value of the type its
  // delegation names; without that, its default.
  static bool isAdUserDataDenied();
  // Ad personalization resolved from its value (regional status for
  // "eu_consent_policy"), else its default: 0 denied, 1 granted, none otherwise.
  static std::optional<std::int64_t> adPersonalization();
  // isAdUserDataDenied differs from the previous answer given.
  static bool didAdUserDataConsentChange(bool previouslyDenied);
  // The new source may replace the current one: equal priority, or a current
  // number greater than or equal to it.
  static bool isConsentSourceHigherPriority(std::int64_t source);
  // Equal numbers, or 5 and 10 in either order.
  static bool isConsentSourceEqualPriority(std::int64_t source);
  // "G1" and one character each for ad storage and analytics storage:
  // "0" denied, "1" granted, "-" otherwise.
  static std::string consentSignals();
  // "1" and one diagnostic digit per type in canonical order, after
  // refreshing the codes from the recorded ones.
  static std::string consentDiagnostics();
  // "ad_storage is <status>. analytics_storage is <status>." (a missing
  // status reads "granted"), then " ad_user_data is <status>." and
  // " ad_personalization is <status>." for those that hold a value; a status
  // the regional default decides reads "<regional status> (eu_consent_policy)".
  static std::string description();

  // ---- Writers (queued) ----
  // Sets the source, then recomputes every diagnostic code from it.
  static void setConsentSource(std::int64_t source);
  // Values other than 1 and 2 are ignored.
  static void setVersion(std::int64_t version);
  // Replaces the settings; none also returns the source to 100 and
  // recomputes the diagnostic codes from it.
  static void setConsentSettings(const std::optional<ns::Dictionary>& settings);
  static void setDefaultSettings(const std::optional<ns::Dictionary>& settings);
  static void setDelegatedSettings(const std::optional<ns::Dictionary>& settings);
  static void setRegionalDefaults(const std::optional<ns::Dictionary>& settings);
  // Merges the entries into the settings (new entries win); source and codes stay.
  static void updateSettings(const ns::Dictionary& settings);
  // The same, then sets the source and records the source's code for every
  // merged type (making the code map first when there is none yet).
  static void updateSettings(const ns::Dictionary& settings, std::int64_t source);
  static void setDiagnosticSource(std::int64_t code, const std::string& consentType);
  // Removes ad personalization from the settings, when present, and records code 0 for it.
  static void unsetAdPersonalization();

  // ---- Ad personalization decisions ----
  // A call that decides ad personalization (a consent call holding it, the
  // "allow_personalized_ads" property) takes the next generation before it
  // writes; the engine's echo of that decision (through "_npa", on its
  // worker) carries the generation and is applied only while no later
  // decision was taken. So an echo of an earlier call never overwrites a
  // later call's decision, not even for a moment. Taking is atomic and
  // queues the record of the new generation (a writer).
  static std::uint64_t takeAdPersonalizationGeneration();
  // The generations taken so far: a wipe queued now that unsets ad
  // personalization unsets only a decision taken before it
  // (unsetAdPersonalizationDecidedBy).
  static std::uint64_t adPersonalizationGenerationsTaken();
  // unsetAdPersonalization, unless a generation later than `generation` was
  // taken: a decision made after the wipe was asked for stands.
  static void unsetAdPersonalizationDecidedBy(std::uint64_t generation);
  // Merges {ad_personalization: status} and, when given, records `code` for
  // it; nothing when a generation later than `generation` was taken.
  static void updateAdPersonalizationForGeneration(const std::string& status, std::optional<std::int64_t> code,
                                                   std::uint64_t generation);
  // Source 100; no settings, defaults, delegations or regional defaults; a
  // code map of four zeros. The version stays.
  static void clearAllSettings();

  // ---- Pure ----
  // Only the entries of the four consent types, values copied unchecked.
  static ns::Dictionary consentSettingsFromDictionary(const ns::Dictionary& dictionary);
  // The main bundle's Info.plist defaults (VUZConsentStatusFromPlistValue per
  // key; ad personalization only from a string).
  static ns::Dictionary consentSettingsFromPlist();
  // Diagnostic code of a source when it sets values: 5 -> 7, 10 -> 5, 20 -> 3,
  // 30 -> 5, 40 -> 4, any other -> 0.
  static std::int64_t diagnosticCodeForSource(std::int64_t source);

  // ---- On the queue (work already running there) ----
  // A code map of four zeros.
  static void resetDiagnosticSources();
  // Recomputes every type's code: with a value, the current source's code
  // (fromSource) or the recorded one, then 8 where the regional default
  // applies; else 2 for a delegated ad user data; else 1 for a default of a
  // type not ending in "_storage"; else 9.
  static void refreshDiagnosticSources(bool fromSource);
};

// A string whose lower-case form equals the status; anything else never is.
bool VUZIsConsentSettingEqualToValue(const ns::Value& value, const std::string& status);
// The value is "eu_consent_policy" (any case) and the type is ad user data or ad personalization.
bool VUZShouldApplyRegionalConsent(const std::string& consentType, const ns::Value& value);
// The regional default of the type when there is one; else "denied" for ad
// user data and ad personalization and "granted" for the other types.
std::string VUZRegionalConsentStatusForType(const std::string& consentType,
                                            const std::optional<ns::Dictionary>& regionalDefaults);
// An Info.plist value as a status: "eu_consent_policy" (any case) stays so
// for ad user data and ad personalization and gives none for the other
// types; any other value that has a truth value (a number, or a string read
// as Foundation reads one, so "YES", "true" and "1" grant) grants when true
// and denies when false; anything else gives none.
std::optional<std::string> VUZConsentStatusFromPlistValue(const std::string& consentType, const ns::Value& value);
// A status as description() shows it.
std::string VUZConsentStatusDescription(const std::string& consentType, const ns::Value& value,
                                        const std::optional<ns::Dictionary>& regionalDefaults);
// One character of the consent signals: "0" denied, "1" granted, "-" otherwise.
std::string VUZConsentBitV1(const ns::Value& value);
