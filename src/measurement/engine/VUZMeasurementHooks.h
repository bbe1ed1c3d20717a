#pragma once
// Where the engine and its entry class (VUZAnalytics) call into parts of the
// measurement SDK that are not built yet. Each hook is named after the operation that will replace it,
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
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

class ANMTCFClient;
class NSUserActivity;
class SKPaymentQueue;
struct SKPaymentTransaction;
class VUZAnalytics;
class VUZAudience;
class VUZDatabase;
class VUZMeasurement;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZSearchAdReporter;
class VUZSessionReporter;
class VUZUserAttribute;

// The log-event interceptor of the entry class: (origin, name, parameters, timestamp).
using VUZLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                       double timestamp)>;

// The fourteen values of a StoreKit 2 purchase, as the entry class passes
// them unchanged to the in-app purchase reporter.
struct VUZTransactionReport {
  std::string productID;
  std::string transactionID;
  std::string originalTransactionID;
  std::optional<std::string> webOrderLineItemID;
  std::int64_t productType = 0;
  bool isFreeTrial = false;
  bool isIntroductoryOffer = false;
  std::int64_t paymentQuantity = 0;
  ns::Date purchaseDate;
  ns::Date originalPurchaseDate;
  std::optional<ns::Date> subscriptionExpirationDate;
  std::optional<ns::Date> cancellationDate;
  std::optional<std::string> environment;
  bool isVerified = false;
};

// The log-event interceptor of the entry class: (origin, name, parameters, timestamp).
using VUZLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name, const ns::Dictionary& parameters,
                       double timestamp)>;

struct VUZMeasurementHooks {
  // ---- Start-up events and properties (worker) ----
  std::function<void(VUZMeasurement&)> setPersonalizedAdsUserPropertyOnWorkerQueue;
  std::function<void(VUZMeasurement&)> reportFirstOpenOnWorkerQueue;
  std::function<void(VUZMeasurement&)> updateConsentSettingsUtilWithRemoteConfig;
  std::function<void(VUZMeasurement&)> updateCachedAdCampaignInfoWithExistingRBRAIDProperty;
  std::function<void(VUZMeasurement&)> removeLegacyRBRAIDUserProperty;
  std::function<void(VUZMeasurement&)> backfillSessionNumber;
  // reportStoredCampaignEventOnWorkerQueue: with no URL.
  std::function<void(VUZMeasurement&)> reportStoredCampaignEventOnWorkerQueue;
  std::function<void(VUZMeasurement&)> reportAppUpdateOnWorkerQueue;
  std::function<void(VUZMeasurement&)> reportOSUpdateOnWorkerQueue;

  // ---- The worker-side event entry (worker) ----
  // logEventOnWorkerQueueWithOrigin:...addedScreenParameters: with the ten
  // arguments of VUZMeasurement::logEventWithOrigin. Unset: the event is dropped.
  std::function<void(VUZMeasurement&, const std::string& origin, bool isPublicEvent, const std::string& name,
                     const std::optional<ns::Dictionary>& parameters, double timestamp, bool enabled,
                     bool ignoreEnabled, bool ignoreInterceptor, const VUZLogEventInterceptor& interceptor,
                     const ns::Dictionary& addedScreenParameters)>
      logEventOnWorkerQueue;

  // -setDefaultEventParameters: (any thread; the operation moves to the
  // worker queue itself). Unset: the defaults stay as they are.
  std::function<void(VUZMeasurement&, const std::optional<ns::Dictionary>& parameters)> setDefaultEventParameters;

  // ---- User properties (any thread; each operation moves to the worker queue itself) ----
  // -setUserAttribute: and -removeUserAttribute:. Unset: nothing is stored or removed.
  std::function<void(VUZMeasurement&, const std::shared_ptr<VUZUserAttribute>&)> setUserAttribute;
  std::function<void(VUZMeasurement&, const std::shared_ptr<VUZUserAttribute>&)> removeUserAttribute;
  // -userPropertiesIncludingInternal:callback:; the callback gets the
  // properties by name. Unset: the callback gets an empty dictionary at once.
  std::function<void(VUZMeasurement&, bool includeInternal, std::function<void(const ns::Dictionary&)> callback)>
      userPropertiesIncludingInternal;
  // -maxUserPropertiesForOrigin:callback:. Unset: the callback gets 25 (the
  // per-origin limit) at once.
  std::function<void(VUZMeasurement&, const std::string& origin, std::function<void(std::int32_t)> callback)>
      maxUserPropertiesForOrigin;
  // -shouldDisableAdPersonalization: a number, or null when the engine has no
  // answer. Unset: null.
  std::function<ns::Value(VUZMeasurement&)> shouldDisableAdPersonalization;

  // ---- Session ID, user data, diagnostics and reset (any thread) ----
  // -incrementDiagnosticsSignal:metadata:. Unset: nothing is counted.
  std::function<void(VUZMeasurement&, const std::string& signal, const std::optional<std::string>& metadata)>
      incrementDiagnosticsSignal;
  // -resetAnalyticsDataWithAppInstanceID: (none while analytics storage is
  // denied); whether the data was reset. Unset: false.
  std::function<bool(VUZMeasurement&, const std::optional<std::string>& appInstanceID)>
      resetAnalyticsDataWithAppInstanceID;
  // -sessionIDWithCompletion:; the completion is called once with the
  // session ID or 0 and an error. Unset: 0 and an error of code 13,
  // "Session ID not found", at once.
  std::function<void(VUZMeasurement&, std::function<void(std::int64_t, const std::optional<ns::Error>&)> completion)>
      sessionIDWithCompletion;
  // -setUserData:. Unset: the data is dropped.
  std::function<void(VUZMeasurement&, const ns::Dictionary& userData)> setUserData;

  // ---- Reset of analytics data and diagnostics (worker) ----
  // wipeoutAnalyticsDataAndResetComponents: true when the data was wiped. Unset: false.
  std::function<bool(VUZMeasurement&)> wipeoutAnalyticsDataAndResetComponents;
  std::function<void(VUZMeasurement&)> checkAppConfigDiagnosticsOnWorkerQueue;

  // ---- Upload schedule and upload (worker) ----
  std::function<void(VUZMeasurement&)> updateSchedule;
  std::function<void(VUZMeasurement&)> uploadData;

  // ---- Remote configuration fetch (the notification's thread) ----
  std::function<void(VUZMeasurement&, const ns::Notification&)> handleAppDidBecomeActiveEvent;

  // ---- Opened URLs and the attribution cache ----
  // -handleNonFirstOpenEventURL:eventTimestampInSeconds:referrerURL: (any
  // thread but the worker; the referrer may be none). Unset: dropped.
  std::function<void(VUZMeasurement&, const ns::URL& url, double eventTimestampInSeconds,
                     const std::optional<ns::URL>& referrerURL)>
      handleNonFirstOpenEventURL;
  // +handleSSTDebugModeWithURL: (the caller's thread). Unset: nothing changes.
  std::function<void(const ns::URL& url)> handleSSTDebugModeWithURL;
  // +deepLinkFromUserActivity: (any thread): the web URL, or none. Unset: none.
  std::function<std::optional<ns::URL>(const std::shared_ptr<NSUserActivity>& activity)> deepLinkFromUserActivity;
  // VUZClearAttributionCacheIfExpired with the engine's settings (worker).
  std::function<void(VUZMeasurement&)> clearAttributionCacheIfExpired;
  // +handleStoredURLAfterAppLaunchWithNotification: (the notification's thread).
  std::function<void(const ns::Notification&)> handleStoredURLAfterAppLaunchWithNotification;

  // ---- Deferred deep link (worker) ----
  // shouldAllowRequestDeferredDeepLink. Unset: false.
  std::function<bool(VUZMeasurement&)> shouldAllowRequestDeferredDeepLink;
  std::function<void(VUZMeasurement&)> requestDeferredDeepLink;

  // ---- Audience evaluator ----
  // -[VUZAudience initWithDatabase:] (worker). Unset, or none answered: the
  // component start fails.
  std::function<std::shared_ptr<VUZAudience>(const std::shared_ptr<VUZDatabase>&)> audienceWithDatabase;

  // ---- IAB TCF client (worker) ----
  // A new ANMTCFClient with setIsDMARegion: the given value. Unset: none.
  std::function<std::shared_ptr<ANMTCFClient>(bool isDMARegion)> tcfClientWithDMARegion;
  // -[ANMTCFClient setConsentFromTCFData].
  std::function<void(ANMTCFClient&)> setConsentFromTCFData;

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
  // The screen-view reporter's screenParameters, its
  // trackScreenWithParameters:timestamp: and its isAppActive, all on the
  // caller's thread. Unset: no screen parameters, the screen view is
  // dropped, and the application counts as inactive.
  std::function<ns::Dictionary()> screenParameters;
  std::function<void(const ns::Dictionary& parameters, double timestamp)> trackScreenWithParameters;
  std::function<bool()> isAppActive;
  // The in-app purchase reporter: a StoreKit 2 purchase (the caller's
  // thread), and StoreKit 1 updates already filtered by the engine (a global
  // queue). Unset: dropped.
  std::function<void(const VUZTransactionReport& transaction)> reportTransaction;
  std::function<void(const std::shared_ptr<SKPaymentQueue>& paymentQueue,
                     const std::vector<std::shared_ptr<const SKPaymentTransaction>>& transactions)>
      paymentQueueUpdatedFilteredTransactions;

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
  std::function<std::optional<std::string>(const SKPaymentTransaction& transaction)> transactionFingerprint;
  // StoreKit's default payment queue: adding the entry class's shared
  // instance as a transaction observer (the main thread, at start) and
  // removing it (when it goes). Unset: nothing is observed.
  std::function<void(const std::shared_ptr<VUZAnalytics>& observer)> addPaymentTransactionObserver;
  std::function<void(const VUZAnalytics* observer)> removePaymentTransactionObserver;
};
