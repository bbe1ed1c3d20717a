#pragma once
// VUZAnalytics: the class-method entry of the measurement engine. Every
// public analytics call and every internal event of the SDK's other parts
// passes through it on its way to the engine object (VUZMeasurement).
//
// Queues. Three, all process-wide:
//  - the operation queue "VUZAnalyticsOperationQueue": one operation at a
//    time, suspended until start. Each operation only posts its work to the
//    serial queue, so calls made before start reach the engine after it, in
//    call order. Before start it holds at most VUZAnalyticsMaxBufferedCalls
//    calls; later ones are dropped and logged (level 3, 25061).
//  - the serial queue "VUZAnalyticsQueue": every work item that touches the
//    engine or the class's serial-queue state (enabled flag, interceptor,
//    listeners, open-URL listener) runs there.
//  - the timestamp critical section ("VUZAnalyticsTimestampQueue"): held
//    while an event gets its time and is queued, so that queue order and
//    timestamp order agree across threads. Nothing is ever queued on it, so
//    it is a lock.
// Between a logging call and the engine's worker queue at most
// VUZEventQueueMaxEvents events, or VUZEventQueueMaxBytes of them, wait
// (VUZEventQueueBound.h): past either, the call drops its event at once
// without waiting; the drops are counted and reported (level 1, 25070).
// User properties, queries, opened URLs, purchases, user data and the
// session ID hold places shared with the events, and are dropped the same
// way, told by kind; a call with a completion hears at once what it would
// without an answer. A reset and a listener change hold places in a reserve
// of their kind, which no flood of another kind takes. The calls whose
// latest call is all that counts (enablement, ad personalization, user ID,
// default parameters, session timeout, interceptor, open-URL listener) are
// never dropped for want of room: a call made while one of its kind waits
// joins it (VUZLatestCall.h), so the state ends as the last call left it.
// Every completion is called once: when its work ran, at once without a
// place, or with what a disabled analytics answers when its work is dropped
// unrun (the end closed a queue first).
//
// Start. startWithAppID checks who collects (an older library, the public
// analytics class, the service file), takes the log tag, and once per
// process reads the options, posts the engine's creation to the serial queue
// and releases the operation queue behind it.
//
// Threads. Every class method may be called from any thread; the section
// headings say where the work then runs. Callbacks run on the serial queue
// (listeners, interceptor store), on the queue the caller names, or on a
// global queue (session ID), never on the caller's thread unless stated.
// The suite accessors and the consent calls run on the caller's thread; the
// consent calls hold one lock from the priority check to persistence.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/engine/VUZAnalyticsStoredState.h"
#include "measurement/engine/VUZEventCall.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZLogEventInterceptor.h"

class NSUserActivity;
class VUZEntryCalls;
class SKPaymentQueue;
class SKPaymentTransactionObserver;
class VUZEvent;
struct SKPaymentTransaction;

inline constexpr std::string_view VUZAnalyticsOperationQueueName = "VUZAnalyticsOperationQueue";
inline constexpr std::string_view VUZAnalyticsQueueLabel = "VUZAnalyticsQueue";
// The description of the error 13 a session ID query gets at once when too
// many calls wait for the worker to take it.
inline constexpr std::string_view VUZErrorDescriptionAnalyticsBusy = "Too many calls waiting";
// Calls the operation queue keeps for a start that has not happened yet.
inline constexpr std::size_t VUZAnalyticsMaxBufferedCalls = 1000;

// Start options.
inline constexpr std::string_view VUZIsAnalyticsCollectionEnabled = "VIVODIVU_ANALYTICS_COLLECTION_ENABLED";
inline constexpr std::string_view VUZIsAnalyticsCollectionDeactivated = "VIVODIVU_ANALYTICS_COLLECTION_DEACTIVATED";
inline constexpr std::string_view VUZAnalyticsConfiguration = "VIVODIVU_ANALYTICS_CONFIGURATION";
inline constexpr std::string_view VUZSafelistedEventsOptionKey = "safelisted_events";
inline constexpr std::string_view VUZMonitorLogTagOptionKey = "app_measurement_log_tag";

// Posted by the configuration object; its userInfo holds the boolean under the same string.
inline constexpr std::string_view VUZAnalyticsConfigurationSetEnabledNotification = "RIZEzedidevoConfigurationSetEnabledNotification";
inline constexpr std::string_view VUZAnalyticsWillStartNotification = "kRIZEzedidevoWillStartNotification";

// The suite "VUZAnalyticsSuiteName" and its keys: VUZAnalyticsStoredState.h.

// A listener told of every event the engine logs (on the serial queue).
using VUZLogEventListener = std::function<void(const std::shared_ptr<VUZEvent>& event)>;
using VUZLogEventListenerToken = std::uint64_t;
// Told of every URL the application was opened with (on the serial queue).
using VUZOpenURLListener = std::function<void(const ns::URL& url)>;
using VUZSessionIDCompletion = std::function<void(std::int64_t sessionID, const std::optional<ns::Error>& error)>;
using VUZUserPropertiesCallback = std::function<void(const ns::Dictionary& userProperties)>;
using VUZMaxUserPropertiesCallback = std::function<void(std::int32_t maxUserProperties)>;

class VUZAnalytics : public ns::Object {
  struct Token {};

 public:
  explicit VUZAnalytics(Token) {}
  // Stops observing StoreKit's payment queue.
  ~VUZAnalytics() override;
  VUZAnalytics(const VUZAnalytics&) = delete;
  VUZAnalytics& operator=(const VUZAnalytics&) = delete;
  std::string className() const override { return "VUZAnalytics"; }

  // ---- Process-wide (any thread) ----

  // As the library is loaded (at program start): the load time. The queues
  // and the suite are made on first use. The SDK's own error events reach
  // logInternalEventWithOrigin through the engine's answers once the engine
  // has started.
  static void load();
  // The receiver of the instance methods below and the payment observer.
  static std::shared_ptr<VUZAnalytics> sharedInstance();
  // What the engine and the layers below it ask of this class
  // (VUZEntryCalls.h): given to the engine when it is made. Never destroyed.
  static std::shared_ptr<VUZEntryCalls> entryCalls();

  // Start-up (caller's thread). Steps, each stopping the start:
  //  1. a class "VUZADatabase" exists: level 1, 25029;
  //  2. the class "RIZEzedidevo" exists and the origin is not "fa": level 3, 25026;
  //  3. no "RIZEzedidevo", the origin is not "fa" and a service file
  //     exists: level 0, 25027. A start from the default app ("fa") is this
  //     library's own: the application's service file never stops it.
  //  4. with options, "app_measurement_log_tag" as a non-empty string becomes
  //     the monitor's tag, anything else logs level 2, 25030 (start goes on).
  // Once per process: persisted consent loads when none applies, the
  // will-start notification is posted, the options are read (collection
  // enabled unless the option is a false number, deactivated only by a true
  // number, the configuration observed, an invalid safelist dropped, start
  // consent stored), the engine creation is posted to the serial queue, the
  // payment observer is registered on the main queue and the operation
  // queue is released. A later call repeats only steps 1-4.
  static void startWithAppID(const std::string& appID, const std::string& origin, const ns::Dictionary& options);

  // The serial queue "VUZAnalyticsQueue".
  static dispatch::QueuePtr queue();
  // The current dispatch queue is labelled "VUZAnalyticsQueue".
  static bool isCurrentQueueSerialQueue();
  // Posts the work to the serial queue, started or not.
  static void dispatchAsyncOnSerialQueue(dispatch::Work work);
  // Adds an operation that posts the work to the serial queue. Before start,
  // a call beyond VUZAnalyticsMaxBufferedCalls waiting ones is dropped:
  // level 3, 25061, with `what` (the call's name) as context. False when
  // the work was dropped (that, or the shutdown has begun).
  static bool queueOperationWithBlock(dispatch::Work work, std::string_view what = "operation");
  // The same; then, once started, waits until every waiting operation has
  // posted its work, suspends the operation queue and resumes it from the
  // serial queue 0.5 s later (calls made meanwhile wait). Before start it
  // returns at once. Never call it from the operation queue.
  static void queueOperationWithBlockThenWait(dispatch::Work work, std::string_view what = "operation");
  static void unsuspendOperationQueue();

  // When the class was loaded (seconds since 1970); a reset moves it.
  static double loadTimestamp();
  static void setLoadTimestamp(double timestamp);

  // = setAnalyticsEnabled(enabled, false).
  static void setAnalyticsEnabled(bool enabled);
  // Persists the state (1 enabled, 2 disabled) when asked, on the caller's
  // thread: on disk before the call returns (a write the disk refused is
  // retried by the preferences on their own). Then, in line with the other
  // calls (straight to the serial queue before the start, through the
  // operation queue after it), unless enabling a deactivated collection:
  // the enabled flag, then the engine's enablement on the worker. A reset
  // called before it and one called after it may be one wipe: made after
  // it, on the engine it leaves.
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  // The enabled flag. Serial queue only.
  static bool isAnalyticsEnabled();
  // Set by the start options; once true it stays for the process. Any thread.
  static bool isAnalyticsCollectionDeactivated();

  // Stops observing every notification, then observes the configuration's
  // set-enabled notification when one is given.
  static void observeNotificationsForAnalyticsConfiguration(const ns::Value& configuration);
  // A number under the notification's key: setAnalyticsEnabled(its truth,
  // false); anything else: level 4, 25000.
  static void handleSetEnabled(const ns::Notification& notification);
  // Once per process: the application-delegate proxy, with the interceptor
  // registered.
  static void createAppDelegateProxy();
  // Runs "VTMManager" +initializeSharedInstance when the class exists (a
  // class without it: level 2, 25016).
  static void maybeEnableServerTagging();
  static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                  std::function<void()> completionHandler);

  // ---- The suite "VUZAnalyticsSuiteName" (caller's thread) ----

  static std::int64_t resetRetryCount();
  static bool needFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  // None removes the key.
  static void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID);
  static std::optional<ns::Dictionary> consentSettingsTCF();
  static std::optional<ns::Dictionary> consentSettings3P();
  static std::optional<ns::Dictionary> consentSettings1P();

  // ---- Events (caller's thread, then the queues) ----

  // = logEventWithOrigin("app", name, parameters).
  static void logEventWithName(const std::string& name, const ns::Dictionary& parameters);
  // A public event: a name the public check refuses becomes an "_err" event
  // (13 for a reserved name, else 2) and a dropped-event diagnostic.
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const ns::Dictionary& parameters);
  // An internal event: no name check.
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const ns::Dictionary& parameters);
  // An internal event of the in-app purchase reporter: as above, and the
  // purchase's fingerprint (when given) goes with the event to its storage
  // transaction (VUZEvent::purchaseFingerprint).
  static void logPurchaseEventWithOrigin(const std::string& origin, const std::string& name,
                                         const ns::Dictionary& parameters,
                                         const std::optional<std::string>& purchaseFingerprint);
  // An internal event with the caller's timestamp: no "screen_view" road, no timestamp lock.
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                         const ns::Dictionary& parameters);
  // The common road: "screen_view" goes to the screen-view reporter on this
  // thread; any other event gets the reporter's screen parameters unless it
  // carries its own, and its timestamp and queue position under the
  // timestamp lock.
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const ns::Dictionary& parameters);
  // Queues the event as given: no checks, no screen handling.
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const ns::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);
  // Serial queue: hands the event to the engine with the enabled flag and
  // the interceptor; without an engine the event is dropped.
  // The call's enabled flag and interceptor are set here.
  static void logEventOnSerialQueueWithOrigin(VUZEventCall call, VUZEventQueueTicket ticket = {});
  // The instance form of logInternalEventWithOrigin: with origin "am", an
  // "_aeid" string that is a whole number fitting in 64 bits becomes that
  // integer; any other string stays and logs level 2, 25024.
  void logInternalEventConvertingAdEventIDWithOrigin(const std::string& origin, const std::string& name,
                                                     const ns::Dictionary& parameters);
  // Passes the purchase unchanged, on this thread, to the in-app purchase reporter.
  static void logTransactionWithProductID(
      const std::string& productID, const std::string& transactionID, const std::string& originalTransactionID,
      const std::optional<std::string>& webOrderLineItemID, std::int64_t productType, bool isFreeTrial,
      bool isIntroductoryOffer, std::int64_t paymentQuantity, ns::Date purchaseDate, ns::Date originalPurchaseDate,
      const std::optional<ns::Date>& subscriptionExpirationDate, const std::optional<ns::Date>& cancellationDate,
      const std::optional<std::string>& environment, bool isVerified);
  // Queued; the engine's defaults (none clears them).
  static void setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters);

  // The interceptor (null clears), stored at once on the serial queue, else queued.
  static void setLogEventInterceptor(VUZLogEventInterceptor interceptor);
  // Null: level 2, 25012, none. Otherwise the token at once; the listener is
  // added at once on the serial queue, else queued.
  static std::optional<VUZLogEventListenerToken> addLogEventListener(VUZLogEventListener listener);
  // None: level 2, 25013. Otherwise at once, on the caller's thread, even
  // before the listener's addition reached the table: a token not (or no
  // longer) there logs 25015, or 25014 while no token was ever handed out
  // (level 2).
  static void removeLogEventListener(std::optional<VUZLogEventListenerToken> token);
  // Queued; then every listener with the event, on the serial queue.
  static void notifyEventListeners(const std::shared_ptr<VUZEvent>& event);
  // Serial queue: calls the listeners registered when it starts; a listener
  // added or removed meanwhile changes later notifications only.
  static void notifyEventListenersOnSerialQueue(const std::shared_ptr<VUZEvent>& event);

  // ---- Consent (caller's thread, under the consent lock) ----

  // Applies the stored settings of the stored source (at most its key's cap:
  // 5, 20, 40); when that key holds none, the first stored of TCF, 3P, 1P.
  static void loadPersistedConsentSettings();
  // The stored source; 100 when none is stored.
  static std::int64_t persistedConsentSource();
  // = setConsent(settings, "consent_settings").
  static void setConsent(const ns::Dictionary& settings);
  // Keeps the four consent types with "granted" or "denied" (others logged
  // 25042 and counted), refuses an empty result (25041) and a lower-priority
  // source (25043), applies and persists; then "_dcu" when the ad-user-data
  // state changed under remote consent defaults, and the personalized-ads
  // property when ad personalization was given.
  static void setConsent(const ns::Dictionary& settings, const std::string& key);
  // Forgets every stored consent key, then the consent state.
  static void clearConsent();

  // ---- Reset, identity, session and user data ----

  // Caller's thread, then one queued operation: a new app instance ID (kept
  // for the next start unless analytics storage is denied), the first-open
  // flag raised and the retry count with it (once for the resets waiting
  // together: a failed wipe raises it again), on disk before the call
  // returns; then the engine's reset (NO: level 1, 25037). The resets
  // waiting together are one wipe, with the latest one's ID: the worker
  // folds each into the newest reset called after it (waiting a few
  // milliseconds for one when none has been called yet), its wipe made by
  // that one, or earlier by the first upload, or question asked of the
  // engine directly, that would otherwise see or send what it wipes; an
  // enablement call between them applies in its turn, and the later reset
  // runs on the engine it leaves. A question the application asks (the user
  // properties, the session ID) keeps the resets before it and after it
  // apart: it sees what the calls before it stored, as it would in their
  // turn. With too many resets waiting (their reserve,
  // VUZEventQueueBound.h), or once the shutdown has begun, it changes
  // nothing: level 1, 25037.
  static void resetAnalyticsData();
  // Caller's thread: none while analytics storage is denied; else the ID
  // kept by a reset, else the identity's.
  static std::optional<std::string> appInstanceID();
  // Negative (or not a number): level 4, 25060, at once. Otherwise straight
  // to the serial queue before the start, through the operation queue after
  // it (in line with the other calls).
  static void setSessionTimeoutInterval(double seconds);
  // Straight to the serial queue before the start, through the operation
  // queue after it; the completion runs once on the default global queue. Before the engine's start: 0 and error 13 "Analytics uninitialized".
  // With too many calls waiting for the worker (VUZEventQueueBound.h): at
  // once, 0 and error 13 VUZErrorDescriptionAnalyticsBusy.
  static void sessionIDWithCompletion(VUZSessionIDCompletion completion);
  // queueOperationWithBlockThenWait of setUserDataOnSerialQueue.
  static void setUserData(const ns::Dictionary& userData);
  // Disabled: level 4, 25044; else the engine's.
  static void setUserDataOnSerialQueue(const ns::Dictionary& userData);

  // ---- Opened URLs, user activities and purchases ----

  // Timed at the call; the debug-mode switch reads the URL at once; queued:
  // the diagnostics count, the engine's handling with that time, then the
  // open-URL listener.
  static void handleOpenURL(const ns::URL& url, const std::optional<std::string>& metadata = std::nullopt);
  // Timed at the call; queued: the diagnostics count, then the engine's
  // handling of the activity's deep link when it has one.
  static void handleUserActivity(const std::shared_ptr<NSUserActivity>& activity,
                                 const std::optional<std::string>& metadata = std::nullopt);
  // Stored on the serial queue (null clears): straight there before the
  // start, through the operation queue after it.
  static void setOpenURLListener(VUZOpenURLListener listener);
  // Queued: while analytics is enabled, the engine filters the updates and
  // the in-app purchase reporter gets what is left; otherwise dropped.
  static void paymentQueue(const std::shared_ptr<SKPaymentQueue>& paymentQueue,
                           const std::vector<std::shared_ptr<const SKPaymentTransaction>>& transactions);
  // The payment-transaction observer's entry (StoreKit's queue, from the
  // start on): forwards to paymentQueue.
  void paymentQueueUpdatedTransactions(const std::shared_ptr<SKPaymentQueue>& paymentQueue,
                                       const std::vector<std::shared_ptr<const SKPaymentTransaction>>& transactions);

  // ---- User properties (validated on the caller's thread, then queued) ----

  // "allow_personalized_ads" goes to its own operation; a null value removes;
  // a refused public name is an "_err" event (15 reserved, 6 otherwise); a
  // non-string logs level 0, 25003; a too-long value is "_err" 7.
  static void setUserPropertyString(const ns::Value& value, const std::string& name);
  // Null removes "_id" and "_lair"; a string sets "_id"; else level 0, 25004.
  static void setUserID(const ns::Value& userID);
  // Removes the property when the public name check accepts the name.
  static void removeUserAttributeForName(const std::string& name);
  // A number under a public name, with origin "auto"; anything else is ignored.
  static void setUserAttributeNumber(const ns::Value& number, const std::string& name);
  // Internal name check ("_err" 6), origin of 1 to 32 UTF-16 units (level 2,
  // 25005), null removes, value check ("_err" 7 when too long); then queued.
  void setInternalUserProperty(const ns::Value& value, const std::string& name, const std::string& origin);
  // Queued removal, without checks.
  static void removeInternalUserAttributeForName(const std::string& name);
  // Queued. No callback: level 2, 25006. No queue: level 2, 25007 and an
  // empty answer on the main queue. Disabled: level 5, 25008 and an empty
  // answer on the given queue. Else the engine's answer on the given queue.
  static void userPropertiesIncludingInternal(bool includeInternal, const dispatch::QueuePtr& queue,
                                              VUZUserPropertiesCallback callback);
  // Checked on the caller's thread (empty origin 25009, no queue 25010, no
  // callback 25011, level 2); then queued; the engine's answer on the given queue.
  void maxUserPropertiesForOrigin(const std::string& origin, const dispatch::QueuePtr& queue,
                                  VUZMaxUserPropertiesCallback callback);

 private:
  // What StoreKit's payment queue calls (it holds its observers weakly);
  // set once, on the main queue, at the start.
  std::shared_ptr<SKPaymentTransactionObserver> paymentTransactionObserver_;
};

// Whether a safelist given at start is an array of valid internal event
// names (not an array: level 0, 25034; an invalid name: level 0, 25035).
bool VUZValidateSafelistedEvents(const ns::Value& safelist);
