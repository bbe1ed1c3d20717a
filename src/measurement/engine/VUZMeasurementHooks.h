#pragma once
// Where the engine calls into parts of the measurement SDK that are not
// built yet. Each hook is named after the operation that will replace it,
// and says what the engine does while it is unset. When the part lands, its
// operation is called directly where the engine calls the hook, and the hook
// is removed (not kept beside it).
//
// The engine reads the hooks in force at the moment of each call
// (VUZMeasurement::hooks()); a test sets them with
// VUZMeasurement::setHooksForTesting, and a restart of the process
// (a reset of the shared instances) unsets them all.
//
// Threads: each hook is called where the operation it stands for runs: the
// "worker" ones on the engine's worker queue, the others on the thread
// named beside them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZEvent;
class VUZIdentity;
class VUZUserAttribute;
class VUZDatabase;
class VUZMeasurement;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZSearchAdReporter;
class VUZSessionReporter;

// The log-event interceptor of the entry class: (origin, name, parameters, timestamp).
using VUZLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                       double timestamp)>;

struct VUZMeasurementHooks {
  // ---- The entry class VUZAnalytics (its start-up, queues and suite) ----
  // +[VUZAnalytics loadTimestamp]: when the entry class was loaded. Unset: now.
  std::function<double()> loadTimestamp;
  // +[VUZAnalytics queueOperationWithBlock:]: hands work to the entry class's
  // operation queue, behind what is already queued there. Unset: the work
  // runs at once on the calling thread.
  std::function<void(dispatch::Work)> queueOperationWithBlock;
  // The entry class's suite "VUZAnalyticsSuiteName", key by key. Unset
  // readers answer absent (0, false, none); unset writers do nothing.
  std::function<std::int64_t()> resetRetryCount;                       // "reset_retry_count"
  std::function<void(std::int64_t)> setResetRetryCount;                // below 1 removes the key
  std::function<bool()> needFirstOpenAfterReset;                        // "need_first_open_after_reset"
  std::function<void()> removeNeedFirstOpenAfterReset;
  std::function<std::optional<std::string>()> appInstanceIDAfterReset;  // "app_instance_id_after_reset"
  std::function<void(const std::optional<std::string>&)> setAppInstanceIDAfterReset;
  std::function<ns::Value()> deferredAnalyticsCollection;               // "deferred_analytics_collection"
  std::function<void(const ns::Value&)> setDeferredAnalyticsCollection;
  std::function<std::optional<ns::Dictionary>()> consentSettings3P;      // "consent_settings_3p"
  std::function<std::optional<ns::Dictionary>()> consentSettings1PStart;  // "consent_settings_on_start"
  std::function<std::optional<ns::Dictionary>()> consentSettingsTCF;     // "consent_settings_tcf"
  std::function<void()> removeStartUpConsentSettings;
  std::function<void()> removeDeferredResetOnDeniedConsent;
  // +[VUZAnalytics persistConsentSettings:source:].
  std::function<void(const ns::Dictionary&, std::int64_t)> persistConsentSettings;
  // +[VUZAnalytics clearConsent]: forgets the stored consent, then the
  // consent state. Unset: only the consent state is cleared
  // (VUZConsentSettingsUtil::clearAllSettings).
  std::function<void()> clearConsent;
  // +[VUZAnalytics setConsent:forKey:], through which TCF data applies its
  // consent (the caller's thread). Unset: the consent is dropped.
  std::function<void(const ns::Dictionary& settings, const std::string& key)> setConsent;
  // +[VUZAnalytics logInternalEventWithOrigin:name:parameters:], through
  // which the error events of the layers below and the "_tcf" event are
  // logged (the caller's thread). Unset: they are dropped.
  std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters)>
      logInternalEventWithOrigin;

  // +[VUZAnalytics notifyEventListeners:]: the event as logged, for the
  // entry class's listeners (worker). Unset: no listener hears of it.
  std::function<void(const std::shared_ptr<VUZEvent>& event)> notifyEventListeners;
  // VUZShouldEventSkipInterceptorAndListeners (worker). Unset: no event skips them.
  std::function<bool(const VUZEvent& event)> shouldEventSkipInterceptorAndListeners;

  // ---- Lifetime value (worker, inside the event's storage transaction) ----
  // +[VUZLifetimeValueRecorder recordLifetimeValueToDatabase:event:] for a
  // purchase event; false rolls the event back. Unset: true (nothing recorded).
  std::function<bool(VUZDatabase& database, const std::shared_ptr<VUZEvent>& event)> recordLifetimeValueToDatabase;

  // ---- Conditional user properties (worker) ----
  // -[VUZConditionalUserPropertyController processEventOnWorkerQueue:]: the
  // events of the properties the event triggers (the timed-out and expired
  // ones it writes itself through writeFilteredEventOnWorkerQueue), or none
  // when its transaction failed. Unset: no events.
  std::function<std::optional<std::vector<std::shared_ptr<VUZEvent>>>(VUZMeasurement&,
                                                                      const std::shared_ptr<VUZEvent>& event)>
      processEventOnWorkerQueue;

  // ---- App Store receipt (worker) ----
  // VUZParseVersion: the running version is the one first bought. Unset: no.
  std::function<bool()> parseVersion;

  // ---- Opened URLs and the attribution cache (worker) ----
  // VUZIsAttributionCacheExpired with the application's preferences and the
  // setting attributionCacheTTLInterval. Unset: no.
  std::function<bool(VUZMeasurement&)> isAttributionCacheExpired;
  // VUZAttributionTimestampMillisRoundedToPreviousHour. Unset: the time as given.
  std::function<std::int64_t(std::int64_t millis)> attributionTimestampMillisRoundedToPreviousHour;
  // VUZClearAttributionCache. Unset: the stored campaign stays.
  std::function<void()> clearAttributionCache;
  // -handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:.
  // Unset: the campaign is dropped.
  std::function<void(VUZMeasurement&, const std::optional<ns::URL>& url, std::optional<std::int64_t> clickTimestampInMs,
                     double eventTimestampInSeconds, const ns::Dictionary& extraParameters)>
      handleOpenURLOnWorkerQueue;

  // ---- Session reporter (worker) ----
  // Each with the engine's session reporter, when it has one (without one:
  // no session has expired, none starts, and nothing is extended).
  // isSessionExpired, extendSession, shouldStartNewSession and
  // updatePropertiesForNewSessionStart unset answer no and do nothing.
  std::function<bool(VUZSessionReporter&)> isSessionExpired;
  std::function<void(VUZSessionReporter&)> extendSession;
  std::function<bool(VUZSessionReporter&)> shouldStartNewSession;
  std::function<void(VUZSessionReporter&)> updatePropertiesForNewSessionStart;
  // sessionIDPropertyWithTimestamp: ("_sid") and sessionNumberProperty ("_sno"). Unset: none.
  std::function<std::shared_ptr<VUZUserAttribute>(VUZSessionReporter&, double timestamp)>
      sessionIDPropertyWithTimestamp;
  std::function<std::shared_ptr<VUZUserAttribute>(VUZSessionReporter&)> sessionNumberProperty;
  // VUZCreateSessionStartEvent(session number, in background, timestamp): the "_s" event. Unset: none.
  std::function<std::shared_ptr<VUZEvent>(std::int64_t sessionNumber, bool inBackground, double timestamp)>
      createSessionStartEvent;

  // ---- Search-ad reporter (worker) ----
  // -[VUZSearchAdReporter adClientInstance]. Unset: none.
  std::function<std::shared_ptr<ns::Object>(VUZSearchAdReporter&)> adClientInstance;

  // ---- On-device measurement (worker) ----
  // initiateODM1ProtocolWithUserData: (user data handed in by the entry class).
  std::function<void(VUZMeasurement&, const ns::Dictionary& userData)> initiateODM1ProtocolWithUserData;
  // The follow-ups of every session start.
  std::function<void(VUZMeasurement&, double timestamp)> initiateODMSessionStartProtocolWithTimestamp;
  std::function<void(VUZMeasurement&)> updateAdsOnDeviceConversionMeasurementForSession;
  std::function<void(VUZMeasurement&)> updateODFIDs;
  std::function<void(VUZMeasurement&)> updateAdsOnDeviceConversionGroupInfo;
  // The wipe: new, empty set-membership and group contexts, and the
  // conversion data wiped.
  std::function<void(VUZMeasurement&)> resetODMContexts;
  std::function<void(VUZMeasurement&)> resetAndWipeAdsOnDeviceConversionData;
  // The three on-device clients whose presence the metadata announces
  // (client capabilities). Unset: not linked.
  std::function<bool(VUZMeasurement&)> isVUZPrivateSetMembershipClientLinked;
  std::function<bool(VUZMeasurement&)> isAlphaAppAdsOnDeviceConversionLinked;
  std::function<bool(VUZMeasurement&)> isZudivaRedUvAzizurAdavizarazLinked;
  // ANMODMValueFromDictionary: a stored on-device value ("set_timestamp",
  // "value") as its wire message. Unset: none, so the metadata carries no
  // on-device values.
  std::function<std::shared_ptr<ANMPBOnDeviceMeasurementValue>(const ns::Dictionary& storedValue)>
      ODMValueFromDictionary;

  // ---- On-device measurement around the upload and the configuration fetch (worker) ----
  // updateAdsOnDeviceConversionMeasurement, after every usable configuration reply.
  std::function<void(VUZMeasurement&)> updateAdsOnDeviceConversionMeasurement;
  // The set-membership context's postponed request, asked after a successful
  // upload: isPSMRequestPostponed (unset: no), setIsPSMRequestPostponed: and
  // retrievePSMResponse: with the context.
  std::function<bool(VUZMeasurement&)> isPSMRequestPostponed;
  std::function<void(VUZMeasurement&, bool)> setIsPSMRequestPostponed;
  std::function<void(VUZMeasurement&)> retrievePSMResponse;

  // ---- Opened URLs and the attribution cache ----
  // VUZClearAttributionCacheIfExpired with the engine's settings (worker).
  std::function<void(VUZMeasurement&)> clearAttributionCacheIfExpired;
  // +handleStoredURLAfterAppLaunchWithNotification: (the notification's thread).
  std::function<void(const ns::Notification&)> handleStoredURLAfterAppLaunchWithNotification;

  // ---- Deferred deep link (worker) ----
  // shouldAllowRequestDeferredDeepLink. Unset: false.
  std::function<bool(VUZMeasurement&)> shouldAllowRequestDeferredDeepLink;
  std::function<void(VUZMeasurement&)> requestDeferredDeepLink;

  // ---- Automatic reporters ----
  // -[VUZSessionReporter initWithPersistedConfig:] (worker). Unset: none.
  std::function<std::shared_ptr<VUZSessionReporter>(const std::shared_ptr<VUZPersistedConfig>&)>
      sessionReporterWithPersistedConfig;
  // -[VUZSessionReporter setReportingEnabled:] and setTimeoutSessionInterval: (worker).
  std::function<void(VUZSessionReporter&, bool)> setReportingEnabled;
  std::function<void(VUZSessionReporter&, double)> setTimeoutSessionInterval;
  // -[VUZSearchAdReporter initWithWorkerQueue:persistedConfig:] (worker). Unset: none.
  std::function<std::shared_ptr<VUZSearchAdReporter>(const dispatch::QueuePtr&,
                                                     const std::shared_ptr<VUZPersistedConfig>&)>
      searchAdReporterWithWorkerQueue;
  // -[VUZSearchAdReporter setSearchAdReporterEnabled:] and start (worker).
  std::function<void(VUZSearchAdReporter&, bool)> setSearchAdReporterEnabled;
  std::function<void(VUZSearchAdReporter&)> startSearchAdReporter;
  // +[VUZScreenViewReporter sharedInstance], made when the application has
  // finished launching (the notification's thread).
  std::function<void()> screenViewReporterSharedInstance;
  // VUZIsScreenReportingEnabled. Unset: false.
  std::function<bool()> isScreenReportingEnabled;
  // The screen-view reporter's screenParameters (any thread). Unset: none.
  std::function<ns::Dictionary()> screenParameters;
  // VUZIsAppActive: the screen-view reporter's isAppActive (any thread).
  // Unset: the application counts as inactive.
  std::function<bool()> isAppActive;

  // ---- On-device measurement start calls (worker) ----
  std::function<void(VUZMeasurement&)> checkPSMDependencyOnWorkerQueue;
  std::function<void(VUZMeasurement&)> checkODM2DependencyOnWorkerQueue;
  std::function<void(VUZMeasurement&)> setupODM2ConversionService;
  std::function<void(VUZMeasurement&)> fetchSBT;
  std::function<void(VUZMeasurement&)> maybeDeleteExpiredPSMValueOnWorkerQueue;
  std::function<void(VUZMeasurement&)> initiateODMGroupIDProtocol;

  // ---- Purchases (worker) ----
  // +[VUZInAppPurchaseTransactionReporter transactionFingerprint:]. Unset or
  // empty: the transaction has no fingerprint (kept, not deduplicated).
  std::function<std::optional<std::string>(const ns::Value& transaction)> transactionFingerprint;
  // The StoreKit transaction's transactionState and its payment's
  // productIdentifier. Unset: state 0 (not purchased) and no identifier.
  std::function<std::int64_t(const ns::Value& transaction)> transactionState;
  std::function<std::optional<std::string>(const ns::Value& transaction)> transactionProductIdentifier;
};
