#pragma once
// VUZAnalyticsStoredState: what the entry class keeps across launches (its
// suite "VUZAnalyticsSuiteName") and the load time, in one room below both
// the entry class (VUZAnalytics) and the engine (VUZMeasurement). Both read
// and write it here: the consent settings with their source, the start's
// consent, the deferred reset on denied consent, the deferred-collection
// value, a reset's keys (retry count, first open owed, the app instance ID
// handed out) and the load timestamp. It includes neither class.
//
// Durable writes. Each setter changes the suite and returns once the change
// is on disk (a write the disk refuses stays pending in the preferences,
// which retry it on their own). A caller that orders several changes under
// a lock of its own makes them with beginSetObjects and waits outside it.
//
// Consent. The consent lock is held by a consent call from its priority
// check to its persistence, and by loading, persisting and clearing here:
// nothing else applies consent in between. It is not taken again by its
// holder: what a holder calls here says TV_REQUIRES it.
//
// Thread-safety: every member may be called from any thread. The state is
// process-wide, made on first use (and again after a test's restart).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

class VUZUserDefaults;

inline constexpr std::string_view VUZAnalyticsSuiteName = "VUZAnalyticsSuiteName";

// Keys of the suite "VUZAnalyticsSuiteName".
inline constexpr std::string_view VUZAnalyticsResetRetryCountKey = "reset_retry_count";
inline constexpr std::string_view VUZAnalyticsNeedFirstOpenAfterResetKey = "need_first_open_after_reset";
inline constexpr std::string_view VUZAnalyticsAppInstanceIDAfterResetKey = "app_instance_id_after_reset";
inline constexpr std::string_view VUZAnalyticsDeferredAnalyticsCollectionKey = "deferred_analytics_collection";
inline constexpr std::string_view VUZAnalyticsConsentSourceKey = "consent_source";
inline constexpr std::string_view VUZAnalyticsDeferredConsentResetKey = "deferred_consent_reset";
// The consent dictionaries are stored under VUZConsentSettingsTCF, VUZConsentSettings3P,
// VUZConsentSettings1P and VUZConsentSettingsOnStart (VUZConsentSettingsUtil.h).

class VUZAnalyticsStoredState {
 public:
  VUZAnalyticsStoredState() = delete;

  // ---- The load time ----
  // As the library is loaded (at program start): the time the first state
  // of the process takes as its load time; a state made after a test's
  // restart takes the time it is made.
  static void noteLoaded();
  static double loadTimestamp();
  static void setLoadTimestamp(double timestamp);

  // ---- A reset's keys ----
  static std::int64_t resetRetryCount();
  // Below 1 removes the key.
  static void setResetRetryCount(std::int64_t count);
  static bool needFirstOpenAfterReset();
  static void setNeedFirstOpenAfterReset(bool need);
  static void removeNeedFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  // None removes the key.
  static void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID);
  static ns::Value deferredAnalyticsCollection();
  static void setDeferredAnalyticsCollection(const ns::Value& value);

  // ---- Consent ----
  static dispatch::Mutex& consentLock();
  static std::optional<ns::Dictionary> consentSettingsTCF();
  static std::optional<ns::Dictionary> consentSettings3P();
  static std::optional<ns::Dictionary> consentSettings1P();
  static std::optional<ns::Dictionary> consentSettings1PStart();
  static void setStartUpConsentSettings(const ns::Dictionary& settings);
  static void removeStartUpConsentSettings();
  static ns::Value deferredResetOnDeniedConsent();
  static void removeDeferredResetOnDeniedConsent();
  // The stored source; 100 when none is stored.
  static std::int64_t persistedConsentSource();
  // Applies the stored settings of the stored source (at most its key's cap:
  // 5, 20, 40); when that key holds none, the first stored of TCF, 3P, 1P.
  // Under the consent lock.
  static void loadPersistedConsentSettings() TV_EXCLUDES(consentLock());
  // The same; the caller holds the consent lock.
  static void loadPersistedConsentSettingsHolding() TV_REQUIRES(consentLock());
  // The settings under the source's key (5 TCF, below 21 3P, else 1P) and
  // the source, under the consent lock.
  static void persistConsentSettings(const ns::Dictionary& settings, std::int64_t source) TV_EXCLUDES(consentLock());
  // The same in two steps (see beginSetObjects); the caller holds the consent lock.
  static ns::UserDefaults::PendingChange beginPersistConsentSettings(const ns::Dictionary& settings,
                                                                     std::int64_t source) TV_REQUIRES(consentLock());
  // Forgets every stored consent key ("consent_source", 3P, 1P, start,
  // "deferred_consent_reset", TCF, in this order), then the consent state,
  // under the consent lock.
  static void clearConsent() TV_EXCLUDES(consentLock());

  // ---- Any keys ----
  // Several keys changed as one (null removes a key): every reader sees the
  // change when this returns; on disk once the answer's wait() returns.
  static ns::UserDefaults::PendingChange beginSetObjects(const ns::Dictionary& changes);
  // The suite itself, for what reads or writes it key by key.
  static VUZUserDefaults& suite();
};
