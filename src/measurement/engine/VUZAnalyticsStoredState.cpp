/*
 * Keeps one process-wide state, made on demand, and routes each static call through it to a
 * preferences suite, apart from the load time, which lives in memory only. Consent settings are
 * stored under a key chosen from their source number, with the number itself beside them; loading
 * reads the number first, then looks for a dictionary and applies both to the consent utility.
 * Loading, persisting and clearing consent share one lock, while the other keys are read and
 * written without it.
 */
#include "measurement/engine/VUZAnalyticsStoredState.h"

#include <algorithm>
#include <array>
#include <memory>

#include "dispatch/ThreadSafety.h"

#include "foundation/Date.h"
#include "foundation/SharedInstance.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZUserDefaults.h"

namespace {

// The time the library was loaded, given to the first state of the process;
// a state made after a test restart takes the time it is made.
constinit dispatch::Mutex gLoadMutex;
// Empty until the library's load is noted; a state made before that falls back to the clock.
std::optional<double> gLoadedAt TV_GUARDED_BY(gLoadMutex);
bool gLoadTimeTaken TV_GUARDED_BY(gLoadMutex) = false;

struct State {
  State() : suite(std::make_shared<VUZUserDefaults>(VUZAnalyticsSuiteName)) {
    dispatch::MutexLock lock(gLoadMutex);
    // The noted time is used once: if 100 was noted, the first state gets 100 and a second one
    // gets the current time. The load timestamp's own mutex isn't needed here, as no other thread
    // can reach the object during construction.
    loadTimestamp = gLoadedAt && !gLoadTimeTaken ? *gLoadedAt : ns::Clock::now();
    gLoadTimeTaken = true;
  }
  const std::shared_ptr<VUZUserDefaults> suite;
  dispatch::Mutex loadTimestampMutex;
  double loadTimestamp TV_GUARDED_BY(loadTimestampMutex) = 0;
  dispatch::Mutex consentLock;
};

// Never destroyed: what reads it may run while the process exits.
State& state() {
  // The pointer is set up once even when threads race here, but the State behind it can be
  // replaced after a test restart, so callers ask again instead of keeping the reference.
  static auto* shared =
      new ns::SharedInstance<State>("VUZAnalyticsStoredState", [] { return std::make_shared<State>(); });
  return shared->instance();
}

VUZUserDefaults& storedSuite() { return *state().suite; }

// Where the settings of a source are kept.
std::string_view keyForSource(std::int64_t source) {
  // Tested before the range below because the TCF source, 5, is also under 21. So 5 gives TCF, 20
  // gives 3P and 21 gives 1P.
  if (source == VUZConsentSourceTCF) return VUZConsentSettingsTCF;
  if (source < 21) return VUZConsentSettings3P;
  return VUZConsentSettings1P;
}

// The strongest source a stored dictionary may load with.
std::int64_t capForKey(std::string_view key) {
  if (key == VUZConsentSettingsTCF) return VUZConsentSourceTCF;
  // The highest number that keyForSource files under the 3P key; the two limits must change
  // together.
  if (key == VUZConsentSettings3P) return 20;
  return VUZConsentSourceStartOptions;
}

// Settings and source go into one dictionary so that they can be written as a single change.
// Dictionaries under the other sources' keys stay as they are.
ns::Dictionary consentChange(const ns::Dictionary& settings, std::int64_t source) {
  return ns::Dictionary{{std::string(keyForSource(source)), ns::Value(settings)},
                        {std::string(VUZAnalyticsConsentSourceKey), ns::Value(source)}};
}

}  // namespace

VUZUserDefaults& VUZAnalyticsStoredState::suite() { return storedSuite(); }

// ---- The load time ----

void VUZAnalyticsStoredState::noteLoaded() {
  dispatch::MutexLock lock(gLoadMutex);
  // The first call wins. A first call made after a state exists has no effect on any load time,
  // since the chance to use it is already taken.
  if (!gLoadedAt) gLoadedAt = ns::Clock::now();
}

double VUZAnalyticsStoredState::loadTimestamp() {
  // Fetched once, so the mutex locked and the field read belong to the same State.
  State& s = state();
  dispatch::MutexLock lock(s.loadTimestampMutex);
  return s.loadTimestamp;
}

void VUZAnalyticsStoredState::setLoadTimestamp(double timestamp) {
  State& s = state();
  dispatch::MutexLock lock(s.loadTimestampMutex);
  s.loadTimestamp = timestamp;
}

// ---- A reset's keys ----

std::int64_t VUZAnalyticsStoredState::resetRetryCount() {
  return storedSuite().integerForKey(VUZAnalyticsResetRetryCountKey);
}

void VUZAnalyticsStoredState::setResetRetryCount(std::int64_t count) {
  if (count < 1) {
    storedSuite().removeObjectForKey(VUZAnalyticsResetRetryCountKey);
  } else {
    storedSuite().setInteger(count, VUZAnalyticsResetRetryCountKey);
  }
}

bool VUZAnalyticsStoredState::needFirstOpenAfterReset() {
  return storedSuite().boolForKey(VUZAnalyticsNeedFirstOpenAfterResetKey);
}

void VUZAnalyticsStoredState::setNeedFirstOpenAfterReset(bool need) {
  // Storing false leaves the key present, unlike the removal below.
  storedSuite().setBool(need, VUZAnalyticsNeedFirstOpenAfterResetKey);
}

void VUZAnalyticsStoredState::removeNeedFirstOpenAfterReset() {
  storedSuite().removeObjectForKey(VUZAnalyticsNeedFirstOpenAfterResetKey);
}

std::optional<std::string> VUZAnalyticsStoredState::appInstanceIDAfterReset() {
  // The local keeps the value alive while the pointer to its text is in use. A stored value that
  // isn't a string answers none.
  const ns::Value value = storedSuite().objectForKey(VUZAnalyticsAppInstanceIDAfterResetKey);
  if (const std::string* text = value.ifString()) return *text;
  return std::nullopt;
}

void VUZAnalyticsStoredState::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  storedSuite().setObject(appInstanceID ? ns::Value(*appInstanceID) : ns::Value(),
                          VUZAnalyticsAppInstanceIDAfterResetKey);
}

ns::Value VUZAnalyticsStoredState::deferredAnalyticsCollection() {
  return storedSuite().objectForKey(VUZAnalyticsDeferredAnalyticsCollectionKey);
}

void VUZAnalyticsStoredState::setDeferredAnalyticsCollection(const ns::Value& value) {
  storedSuite().setObject(value, VUZAnalyticsDeferredAnalyticsCollectionKey);
}

// ---- Consent ----

dispatch::Mutex& VUZAnalyticsStoredState::consentLock() { return state().consentLock; }

std::optional<ns::Dictionary> VUZAnalyticsStoredState::consentSettingsTCF() {
  return storedSuite().dictionaryForKey(VUZConsentSettingsTCF);
}

std::optional<ns::Dictionary> VUZAnalyticsStoredState::consentSettings3P() {
  return storedSuite().dictionaryForKey(VUZConsentSettings3P);
}

std::optional<ns::Dictionary> VUZAnalyticsStoredState::consentSettings1P() {
  return storedSuite().dictionaryForKey(VUZConsentSettings1P);
}

std::optional<ns::Dictionary> VUZAnalyticsStoredState::consentSettings1PStart() {
  // The load below never searches this key, so start-up settings aren't applied by it.
  return storedSuite().dictionaryForKey(VUZConsentSettingsOnStart);
}

void VUZAnalyticsStoredState::setStartUpConsentSettings(const ns::Dictionary& settings) {
  storedSuite().setObject(ns::Value(settings), VUZConsentSettingsOnStart);
}

void VUZAnalyticsStoredState::removeStartUpConsentSettings() {
  storedSuite().removeObjectForKey(VUZConsentSettingsOnStart);
}

ns::Value VUZAnalyticsStoredState::deferredResetOnDeniedConsent() {
  return storedSuite().objectForKey(VUZAnalyticsDeferredConsentResetKey);
}

void VUZAnalyticsStoredState::removeDeferredResetOnDeniedConsent() {
  storedSuite().removeObjectForKey(VUZAnalyticsDeferredConsentResetKey);
}

std::int64_t VUZAnalyticsStoredState::persistedConsentSource() {
  // The type is checked first so that a missing or non-numeric entry answers 100 instead of
  // passing for a real source.
  if (!storedSuite().objectForKey(VUZAnalyticsConsentSourceKey).isNumber()) return VUZConsentSourceNone;
  return storedSuite().integerForKey(VUZAnalyticsConsentSourceKey);
}

void VUZAnalyticsStoredState::loadPersistedConsentSettings() {
  dispatch::MutexLock lock(consentLock());
  loadPersistedConsentSettingsHolding();
}

void VUZAnalyticsStoredState::loadPersistedConsentSettingsHolding() {
  const std::int64_t stored = persistedConsentSource();
  // Without a source the dictionaries are ignored, and the consent utility keeps what it has.
  if (stored == VUZConsentSourceNone) return;
  // The dictionary of the stored source holds the latest choice (a later
  // source of equal rank is kept under its own key beside an older one);
  // the fixed order decides only when it is missing.
  const std::array<std::string_view, 4> keys{keyForSource(stored), VUZConsentSettingsTCF, VUZConsentSettings3P,
                                             VUZConsentSettings1P};
  // The stored source's key appears twice in the list; when it is missing, the second lookup
  // merely misses again.
  for (const auto& key : keys) {
    const auto settings = storedSuite().dictionaryForKey(key);
    if (!settings) continue;
    VUZConsentSettingsUtil::setConsentSettings(settings);
    // With source 30 stored, a 1P dictionary loads as min(30, 40) = 30; if it is missing and a TCF
    // one is found, that loads as min(30, 5) = 5, so the source fits the key it came from.
    VUZConsentSettingsUtil::setConsentSource(std::min(stored, capForKey(key)));
    return;
  }
}

void VUZAnalyticsStoredState::persistConsentSettings(const ns::Dictionary& settings, std::int64_t source) {
  dispatch::MutexLock lock(consentLock());
  storedSuite().setObjects(consentChange(settings, source));
}

ns::UserDefaults::PendingChange VUZAnalyticsStoredState::beginPersistConsentSettings(const ns::Dictionary& settings,
                                                                                     std::int64_t source) {
  // Takes no lock and doesn't wait: the caller already holds the consent lock and can wait on the
  // result after releasing it.
  return storedSuite().beginSetObjects(consentChange(settings, source));
}

void VUZAnalyticsStoredState::clearConsent() {
  dispatch::MutexLock lock(consentLock());
  // The keys are removed one at a time, the source first: if this stops partway, a later load
  // finds no source and ignores any dictionaries left over.
  for (std::string_view key : {VUZAnalyticsConsentSourceKey, std::string_view(VUZConsentSettings3P),
                               std::string_view(VUZConsentSettings1P), std::string_view(VUZConsentSettingsOnStart),
                               VUZAnalyticsDeferredConsentResetKey, std::string_view(VUZConsentSettingsTCF)}) {
    storedSuite().removeObjectForKey(key);
  }
  // Still under the lock, so a load can't apply settings between the removals and this.
  VUZConsentSettingsUtil::clearAllSettings();
}

// ---- Any keys ----

ns::UserDefaults::PendingChange VUZAnalyticsStoredState::beginSetObjects(const ns::Dictionary& changes) {
  return storedSuite().beginSetObjects(changes);
}
