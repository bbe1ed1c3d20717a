// The entry class's consent calls with their sources and persistence, the
// reset of analytics data, the app instance ID, the session calls and the
// user data.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZAnswerOnce.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// The source a consent call has, by the key it is made with.
std::int64_t sourceForKey(const std::string& key) {
  if (key == VUZConsentSettingsTCF) return VUZConsentSourceTCF;
  if (key == VUZConsentSettings3P) return VUZConsentSourceAPI;
  return VUZConsentSourceOtherKey;
}

bool isConsentStatus(const ns::Value& value) {
  const std::string* status = value.ifString();
  return status != nullptr && (*status == VUZConsentStatusGranted || *status == VUZConsentStatusDenied);
}

void incrementDiagnosticsSignal(const std::shared_ptr<VUZMeasurement>& engine, const std::string& signal,
                                const std::optional<std::string>& metadata) {
  if (engine) engine->incrementDiagnosticsSignal(signal, metadata);
}

}  // namespace

// ---------------------------------------------------------------------------
// Consent

void VUZAnalytics::loadPersistedConsentSettings() { VUZAnalyticsStoredState::loadPersistedConsentSettings(); }

std::int64_t VUZAnalytics::persistedConsentSource() { return VUZAnalyticsStoredState::persistedConsentSource(); }

void VUZAnalytics::setConsent(const ns::Dictionary& settings) { setConsent(settings, VUZConsentSettings1P); }

void VUZAnalytics::setConsent(const ns::Dictionary& settings, const std::string& key) {
  // From the priority check to persistence nothing else may apply consent:
  // two calls interleaving there would store what neither decided.
  dispatch::UniqueLock lock(VUZAnalyticsStoredState::consentLock());
  if (VUZConsentSettingsUtil::consentSource() == VUZConsentSourceNone) {
    VUZAnalyticsStoredState::loadPersistedConsentSettingsHolding();
  }

  const auto engine = VUZAnalyticsEngine();
  if (engine) {
    const auto& types = VUZAllConsentTypes();
    for (const auto& entry : settings) {
      if (std::find(types.begin(), types.end(), entry.first) == types.end()) {
        incrementDiagnosticsSignal(engine, "invalid_consent_type", std::nullopt);
      }
    }
  }
  ns::Dictionary kept = VUZConsentSettingsUtil::consentSettingsFromDictionary(settings);
  for (auto entry = kept.begin(); entry != kept.end();) {
    if (isConsentStatus(entry->second)) {
      ++entry;
      continue;
    }
    VUZMeasurementMonitor().logWithLevel(3, 25042,
                           "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
                           entry->second);
    incrementDiagnosticsSignal(engine, "invalid_consent_status", std::nullopt);
    entry = kept.erase(entry);
  }
  if (kept.empty()) {
    VUZMeasurementMonitor().logWithLevel(3, 25041, "Discarding empty consent settings");
    return;
  }
  const std::int64_t source = sourceForKey(key);
  if (!VUZConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
    VUZMeasurementMonitor().logWithLevel(3, 25043, "Ignoring lower priority consent settings");
    return;
  }
  const bool wasAdUserDataDenied = VUZConsentSettingsUtil::isAdUserDataDenied();
  // What this call decides is worked out here, not read back after the
  // write: the engine's worker also writes ad personalization (the "_npa"
  // echo of an earlier call), and reading back could keep and announce that
  // stale value instead of this one.
  ns::Dictionary decided = VUZConsentSettingsUtil::consentSettings().value_or(ns::Dictionary{});
  for (const auto& [type, value] : kept) decided[type] = value;
  // Taken before the write: the echo of an earlier call queued after it is
  // then seen as earlier and left out.
  std::optional<std::uint64_t> adPersonalizationGeneration;
  if (kept.contains(VUZConsentTypeAdPersonalization)) {
    adPersonalizationGeneration = VUZConsentSettingsUtil::takeAdPersonalizationGeneration();
  }
  VUZConsentSettingsUtil::updateSettings(kept, source);
  // Made under the lock, so that the suite holds the decision of the call
  // that applied last; on disk before the call returns, outside it, so that
  // calls coming together share one write.
  auto persisted = VUZAnalyticsStoredState::beginPersistConsentSettings(decided, source);
  lock.unlock();
  persisted.wait();

  if (source == VUZConsentSourceAPI) VUZMeasurementMonitor().logWithLevel(8, 25055, VUZConsentSettingsUtil::description());
  // The settings of the engine this call reached (the built-in defaults before its start).
  const auto engineSettings = engine ? engine->remoteConfigInstance() : nullptr;
  if (!(engineSettings ? engineSettings : VUZRemoteConfig::defaultInstance())->consentDefaults().empty() &&
      VUZConsentSettingsUtil::didAdUserDataConsentChange(wasAdUserDataDenied)) {
    logInternalEventWithOrigin("auto", "_dcu", ns::Dictionary{{"_r", ns::Value(1)}});
  }
  if (const auto adPersonalization = kept.find(VUZConsentTypeAdPersonalization); adPersonalization != kept.end()) {
    const bool granted = adPersonalization->second == ns::Value(VUZConsentStatusGranted);
    VUZAnalyticsQueueAllowPersonalizedAds(ns::Value(granted ? "YES" : "NO"), *adPersonalizationGeneration);
  }
}

void VUZAnalytics::clearConsent() { VUZAnalyticsStoredState::clearConsent(); }

// ---------------------------------------------------------------------------
// Reset and identity

namespace {

// The reset's place, its item and what the suite tells of it, made under
// the reset lock; on disk once the answer's wait() returns.
ns::UserDefaults::PendingChange queueReset() {
  auto& state = VUZAnalyticsSharedState();
  auto& bound = VUZEventQueueBound::shared();
  // One reset at a time takes its place, raises the epoch and changes the
  // suite, so that the suite names the reset queued last, and so that a
  // reset's completion tells the suite after its call did.
  dispatch::MutexLock lock(state.resetMutex);
  // A place first, in the reserve of resets, which a flood of another kind
  // never takes. Without one (too many resets waiting) the reset changes
  // nothing: no new app instance ID is handed out that no upload would carry.
  auto place = bound.enterCall(VUZWaitingCallOverhead, VUZWaitingCall::Reset);
  if (!place) {
    VUZMeasurementMonitor().logWithLevel(1, 25037, "Failed to reset Analytics data");
    return {};
  }
  const double now = ns::Clock::now();
  const std::string newID = VUZIdentity::randomAppInstanceID();
  if (newID.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 25039, "Cannot generate a new app instance ID");
    return {};
  }
  std::optional<std::string> appInstanceID;
  if (!VUZConsentSettingsUtil::isAnalyticsStorageDenied()) appInstanceID = newID;
  const std::uint64_t number = state.latestResetNumber + 1;
  const std::uint64_t epoch = bound.resetEpoch() + 1;
  const VUZResetCall call{appInstanceID, now, number, VUZConsentSettingsUtil::adPersonalizationGenerationsTaken(),
                          epoch};
  if (!VUZAnalyticsQueueLatestCall<VUZWaitingCall::Reset>(call, std::move(place), epoch, "resetAnalyticsData")) {
    // Refused all the same (the shutdown has begun): as if it had never been asked.
    VUZMeasurementMonitor().logWithLevel(1, 25037, "Failed to reset Analytics data");
    return {};
  }
  // Every call made from now on is made after this reset.
  bound.setResetEpoch(epoch);
  state.latestResetNumber = number;

  // What the next start finds should the end come before the engine reset:
  // the retry count raised (once for the resets waiting together: each is
  // no failed attempt), a first open owed, and the ID the application is
  // told from now on. One write, on disk before the call returns.
  VUZAnalytics::setLoadTimestamp(now);
  ns::Dictionary changes{{std::string(VUZAnalyticsNeedFirstOpenAfterResetKey), ns::Value(true)}};
  if (!state.resetRetryRaised) {
    changes.emplace(std::string(VUZAnalyticsResetRetryCountKey), ns::Value(VUZAnalytics::resetRetryCount() + 1));
    state.resetRetryRaised = true;
  }
  if (appInstanceID) changes.emplace(std::string(VUZAnalyticsAppInstanceIDAfterResetKey), ns::Value(*appInstanceID));
  return VUZAnalyticsStoredState::beginSetObjects(changes);
}

}  // namespace

void VUZAnalytics::resetAnalyticsData() {
  // On disk before the call returns: made under the reset lock, written
  // outside it, so that resets coming together share one write.
  queueReset().wait();
}

bool VUZResetAnalyticsDataCall::atSerialQueue(const VUZResetCall&) {
  if (VUZAnalyticsEngine()) return true;
  VUZMeasurementMonitor().logWithLevel(1, 25037, "Failed to reset Analytics data");
  return false;
}

void VUZResetAnalyticsDataCall::atWorker(VUZMeasurement& engine, VUZResetCall&& call) {
  const bool reset =
      engine.resetAnalyticsDataOnWorkerQueue(call.appInstanceID, call.loadTimestamp, call.adPersonalizationDecidedBy);
  if (!reset) {
    VUZMeasurementMonitor().logWithLevel(1, 25037, "Failed to reset Analytics data");
    return;
  }
  // What waits from before it, it wiped: void from now on.
  VUZEventQueueBound::shared().voidBefore(call.epoch);
  auto& state = VUZAnalyticsSharedState();
  ns::UserDefaults::PendingChange told;
  {
    dispatch::MutexLock lock(state.resetMutex);
    // A later reset still to come keeps the retry count and its ID: should
    // the end drop it, the next start wipes with its ID.
    if (call.number != state.latestResetNumber) return;
    state.resetRetryRaised = false;
    ns::Dictionary changes{{std::string(VUZAnalyticsResetRetryCountKey), ns::Value()}};
    if (call.appInstanceID && VUZAnalytics::appInstanceIDAfterReset() == call.appInstanceID) {
      changes.emplace(std::string(VUZAnalyticsAppInstanceIDAfterResetKey), ns::Value());
    }
    told = VUZAnalyticsStoredState::beginSetObjects(changes);
  }
  told.wait();
}

std::optional<std::string> VUZAnalytics::appInstanceID() {
  if (VUZConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  if (auto afterReset = appInstanceIDAfterReset(); afterReset && !afterReset->empty()) return afterReset;
  const auto identity = VUZIdentity::sharedInstance();
  return identity ? identity->appInstanceID() : std::nullopt;
}

// ---------------------------------------------------------------------------
// Session and user data

void VUZAnalytics::setSessionTimeoutInterval(double seconds) {
  // Not a number is no interval either: it would be stored as one. Refused
  // at once, so that it never takes the place of a valid interval waiting.
  if (!(seconds >= 0)) {
    VUZMeasurementMonitor().logWithLevel(4, 25060, "Session timeout interval cannot be set to a negative value");
    return;
  }
  // Never dropped: past the reserve of its kind, a later interval joins the latest one waiting.
  VUZAnalyticsQueueLatestCall<VUZWaitingCall::SessionTimeout>(seconds, VUZWaitingCallOverhead, "setSessionTimeoutInterval");
}

bool VUZSessionTimeoutCall::atSerialQueue(const double& seconds) {
  const auto engine = VUZAnalyticsEngine();
  const bool toEngine = engine && engine->didInitializeComponents();
  if (!toEngine) {
    if (const auto persisted = VUZPersistedConfig::sharedInstance()) persisted->setSessionTimeoutValue(ns::Value(seconds));
  }
  VUZMeasurementMonitor().logWithLevel(7, 25059, "Session timeout interval set. (s)", seconds);
  return toEngine;
}

void VUZSessionTimeoutCall::atWorker(VUZMeasurement& engine, double&& seconds) {
  engine.setSessionTimeoutIntervalOnWorkerQueue(seconds);
}

void VUZAnalytics::sessionIDWithCompletion(VUZSessionIDCompletion completion) {
  if (!completion) {
    VUZMeasurementMonitor().logWithLevel(1, 25050, "Analytics sessionID completion cannot be nil");
    return;
  }
  // The caller hears on a global queue, never on its own thread or the
  // serial queue; once, and when the call's work is dropped unrun (the end
  // closed a queue first), with what a disabled analytics answers.
  const VUZAnswerOnce<std::int64_t, const std::optional<ns::Error>&> answer(
      [completion](std::int64_t sessionID, const std::optional<ns::Error>& error) {
        dispatch::Queue::global()->async([completion, sessionID, error] { completion(sessionID, error); });
      },
      0, vuz_errorWithCode(VUZErrorCodeQuery, VUZErrorDescriptionAnalyticsDisabled));
  const bool queued = VUZAnalyticsQueueWaitingCall(VUZWaitingCall::SessionID, VUZWaitingCallOverhead, [answer] {
    const auto engine = VUZAnalyticsEngine();
    if (!engine || !engine->didInitializeComponents()) {
      answer(0, vuz_errorWithCode(13, "Analytics uninitialized"));
      return;
    }
    engine->sessionIDWithCompletion(answer);
  }, "sessionIDWithCompletion");
  // Too many calls waiting: no session ID can be had now, and the caller hears so at once.
  if (!queued) answer(0, vuz_errorWithCode(13, VUZErrorDescriptionAnalyticsBusy));
}

void VUZAnalytics::setUserData(const ns::Dictionary& userData) {
  VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::UserData, VUZEventQueueBound::approximateCallBytes(ns::Value(userData)),
      [userData] { setUserDataOnSerialQueue(userData); }, "setUserData");
}

void VUZAnalytics::setUserDataOnSerialQueue(const ns::Dictionary& userData) {
  auto& state = VUZAnalyticsSharedState();
  dispatch::assertOnQueue(state.serialQueue);
  if (!state.isAnalyticsEnabled) {
    VUZMeasurementMonitor().logWithLevel(4, 25044, "Analytics is disabled. User data not set.");
    return;
  }
  const auto engine = VUZAnalyticsEngine();
  if (engine) engine->setUserData(userData);
}
