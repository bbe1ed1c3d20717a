#pragma once
// VUZMeasurement: the measurement engine. One process-wide object that owns
// the worker queue "com.rarure.vuza.worker", the upload alarm "Measurement
// timer", the network client, the database, the remote settings, the
// identity and the automatic reporters, and the rooms beside it: the event
// road and the event pipeline (VUZEventRoad, VUZMeasurementEvents), through
// which every event and user property of the entry class (VUZAnalytics)
// passes, the uploader, on-device measurement and the deferred deep link.
//
// Lifecycle. The entry class creates it once (initializeSharedInstanceWithAppID);
// an empty app ID leaves no engine for the rest of the process. At creation
// the worker queue, alarm, network client and persisted state exist, and
// the engine is enabled or disabled from the persisted enabled state and
// the start options. The first enabling runs the component start once on
// the worker queue: identity, consent, the wipe when the Rarure app ID
// changed, database, remote settings, audiences, reporters, start-up
// reports, TCF data and the application notifications. A failed start
// (no identity, database, remote settings or audience evaluator) leaves
// analytics disabled and is tried again at the next enabling; the engine
// counts as enabled only once a start has succeeded.
//
// Threads. The class side and the operations under "Any thread" may be
// called from any thread; each moves its work to the worker queue itself.
// The operations under "On the worker queue" run only there (they assert
// it), and so do reads and writes of the engine's worker-queue state: the
// build refuses any that has not checked the queue, or does not hold the
// lock of what any thread reads (TV_GUARDED_BY, -Wthread-safety). Work
// items hold the engine weakly and do nothing once it is gone. Lock order:
// the class's creation lock, then the component-start lock; neither is held
// while waiting for a queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/SequenceChecker.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/engine/VUZEventCall.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZEventRoad.h"
#include "measurement/engine/VUZLogEventInterceptor.h"
#include "measurement/engine/VUZMeasurementEvents.h"
#include "measurement/engine/VUZMeasurementODM.h"
#include "measurement/engine/VUZRawEventTemplate.h"
#include "measurement/proto/ANMPBMessages.h"
#include "objc/Runtime.h"

class VUZEntryCalls;
class ANMEManager;
class ANMPSMContext;
class ANMTCFClient;
class VUZGroupContext;
class VUZAlarm;
class VUZAudience;
class VUZAudienceTimestampsCache;
struct VUZBundleRowIDPair;
class VUZDailyCounts;
class VUZDatabase;
class VUZEvent;
class VUZIdentity;
class VUZMeasurementDeferredDeepLink;
class VUZRawEventData;
class VUZUserAttribute;
class VUZValue;
class NSUserActivity;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZScheduler;
class VUZSearchAdReporter;
class VUZSessionReporter;
class VUZUploader;
struct VUZUploaderInputs;
struct SKPaymentTransaction;

// StoreKit transactions, as the payment queue hands them over.
using VUZPaymentTransactions = std::vector<std::shared_ptr<const SKPaymentTransaction>>;

inline constexpr std::string_view VUZMeasurementDatabaseName = "rarure-app-measurement.sql";
inline constexpr std::string_view VUZMeasurementAlarmName = "Measurement timer";
// The version text the banner shows when no public analytics class names one.
inline constexpr std::string_view VUZMeasurementLibraryVersionString = "121902000";
// The origin the public analytics class starts analytics with.
inline constexpr std::string_view VUZZadIvuredozuroOriginVivodivu = "fa";
// The public analytics class, looked up by name.
inline constexpr std::string_view VUZPublicAnalyticsClassName = "RIZEzedidevo";

// The engine's query errors (code 13).
inline constexpr std::string_view VUZErrorDescriptionAnalyticsDeallocated = "Analytics deallocated";
inline constexpr std::string_view VUZErrorDescriptionAnalyticsDisabled = "Analytics disabled";
inline constexpr std::string_view VUZErrorDescriptionSessionExpired = "Session expired";
inline constexpr std::string_view VUZErrorDescriptionSessionIDNotFound = "Session ID not found";
inline constexpr std::int64_t VUZErrorCodeQuery = 13;
// Answered by sessionIDWithCompletion: the session ID, or 0 and the error.
using VUZSessionIDCompletion = std::function<void(std::int64_t sessionID, const std::optional<ns::Error>& error)>;

class VUZMeasurement : public DUVNetworkLoggerDelegate,
                       public DUVNetworkReachabilityDelegate,
                       public std::enable_shared_from_this<VUZMeasurement> {
  struct Token {};

 public:
  // What the entry class, the reporters and consent (through
  // VUZEngineCalls.cpp), the network client and the ordered shutdown call.

  // ---- Class side (any thread) ----

  // Only the first call of the process does anything: with a non-empty app
  // ID it makes the monitor and the engine (over the shared experiments
  // manager) and keeps it as the shared instance; an empty app ID leaves
  // none (level 1, 23170) and later calls change nothing. `entry` is what
  // the engine asks of the entry class that makes it (VUZEntryCalls.h): its
  // own events, the listeners, work in line with the entry class's calls.
  static void initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::optional<std::set<std::string>>& safelistedEvents,
                                                std::shared_ptr<VUZEntryCalls> entry);
  // An engine exists (and the creation call has happened).
  static bool hasSharedInstance();
  // The engine, or none. Asked before any creation call while the public
  // analytics class exists, it first warns through the utilities logger
  // ("I-ACS023147": Vivodivu has not been configured).
  static std::shared_ptr<VUZMeasurement> sharedInstance();
  // As the library is loaded: observes the end of the application's launch.
  // Once per process (the library's registration calls it at program start).
  static void load();

  // ---- Creation ----

  VUZMeasurement(Token, std::string databaseName, std::shared_ptr<VUZPersistedConfig> persistedConfig,
                 std::shared_ptr<DUVNetwork> network, std::shared_ptr<VUZScheduler> scheduler, std::string appID,
                 bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
                 std::optional<std::set<std::string>> safelistedEvents, std::shared_ptr<ANMEManager> experimentManager,
                 std::shared_ptr<VUZEntryCalls> entry);
  // Stops observing notifications.
  ~VUZMeasurement() override;
  VUZMeasurement(const VUZMeasurement&) = delete;
  VUZMeasurement& operator=(const VUZMeasurement&) = delete;

  // ---- Any thread ----

  // Queues setEnabledOnWorkerQueue ("VUZMeasurement:623"), holding the
  // engine weakly; an entry call's place goes along (VUZCarriedPlace).
  void setEnabled(bool enabled);
  // Enabled, and the start behind it succeeded.
  bool isEnabled() const { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  // The one-time component start has completed.
  bool didInitializeComponents() const { return didInitializeComponents_.load(); }
  // What the engine asks of the entry class that made it; fixed at creation.
  const std::shared_ptr<VUZEntryCalls>& entryCalls() const { return options_.entry; }
  // Queues the session reporter's timeout (seconds).
  void setSessionTimeoutInterval(double seconds);
  // Queues the worker-side event entry with the call, moved along. The event
  // waits on the engine's road, holding its ticket of the entry class's
  // bound until the worker takes it up. Events whose work items follow each
  // other on the worker queue, with nothing between them, are stored in one
  // transaction (at most VUZMaxEventsPerCommit), each inside its own
  // savepoint, so that one whose writes fail rolls back alone; a lone event
  // commits at once. What waits for the commit, waits for that one commit:
  // the listeners (who hear its events whether it committed or not), the
  // storage follow-ups and the upload schedule.
  void logEventWithOrigin(VUZEventCall call, VUZEventQueueTicket ticket = {});
  // Keeps each purchased transaction (state 1) whose fingerprint the
  // database does not hold, or that has none (level 2, 23139) or cannot be
  // looked up (level 1, 23140); drops the others (a duplicate: level 4,
  // 23141). The fingerprint is not stored here but with the purchase's event
  // (VUZMeasurementEvents). The kept ones, in order, reach the callback
  // on the default global queue, unless the engine is gone by then.
  void filterPurchaseTransactions(const VUZPaymentTransactions& transactions,
                                  std::function<void(const VUZPaymentTransactions&)> callback);
  // Queues work on the worker queue, holding the engine weakly.
  void scheduleOnWorkerQueue(const std::string& blockID, std::function<void(VUZMeasurement&)> work);

  // DUVNetworkReachabilityDelegate: queues updateSchedule.
  void reachabilityDidChange() override;
  // DUVNetworkLoggerDelegate: the client's lines reach the monitor with the
  // same code, message and contexts; levels 3, 4, 5, 6, 7 become 1, 4, 3, 6,
  // 7, any other level 3.
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                               const ns::Array& contexts) override;
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                               const ns::Value& context) override;
  void DUVNetwork_logWithLevel(DUVNetworkLogLevel level, std::int64_t messageCode,
                               const std::string& message) override;

  // Fixed at creation.
  const std::shared_ptr<VUZScheduler>& scheduler() const { return scheduler_; }
  // Published by the component start for readers on any thread; none before.
  std::shared_ptr<VUZIdentity> identity() const;
  std::shared_ptr<VUZRemoteConfig> remoteConfigInstance() const;

  // ---- On the worker queue ----

  // Components made by the start (a wipe may make the database and remote
  // settings again). None before the start, and where a part is not built.
  const std::shared_ptr<VUZDatabase>& database() const;
  // The session reporter is read from any thread (the screen-view reporter
  // hands it activations and screen changes); it is replaced on the worker
  // queue only, which reads its own field without the lock.
  std::shared_ptr<VUZSessionReporter> sessionReporter() const;

  // ---- The process's ordered shutdown (registered with the engine's class) ----
  // For the shutdown, once the worker queue is closed: the events handed over
  // that will not be stored (left waiting, and, when `itemStillRuns`, those
  // the running item holds whose commit has not begun, which it then
  // stores none of), which are forgotten.
  std::size_t eventsNotKeptAtClose(bool itemStillRuns);
  // For the shutdown, once the worker queue is closed (on its thread): an
  // upload still in flight was cancelled by it, which is no failed attempt
  // (VUZUploader); then the database closes.
  void closeForShutdown();

  // ---- Events and user properties ----
  // The event pipeline, with the user properties, the personalised-ads
  // property, the default event parameters and the start of a session
  // (VUZMeasurementEvents.h); made with the engine.
  VUZMeasurementEvents& events() const { return *events_; }

  // ==== Opened URLs and campaigns (VUZMeasurementOpenURL.cpp) ====
  // An opened URL (a custom scheme, a web link of a user activity, a URL
  // stored at launch, a deferred deep link) becomes a campaign event "_cmp"
  // ("_cmpx" for an expired stored campaign) on the worker queue, and its ad
  // click identifiers the campaign information of later bundles (see
  // VUZCampaign.h for the parameters and the bounds on what is kept).

  // ---- Class side (any thread) ----
  // The web URL of a browsing activity (a non-empty one), or none: no
  // activity (level 7, 23003), another kind of activity (level 3, 23006).
  static std::optional<ns::URL> deepLinkFromUserActivity(const std::shared_ptr<NSUserActivity>& activity);
  // See VUZHandleSSTDebugModeWithURL and VUZSSTPreviewHeadersInForce.
  static void handleSSTDebugModeWithURL(const ns::URL& url);

  // ---- Any thread but the worker ----
  // On the worker queue: level 2, 23163, and nothing happens (a campaign
  // queued from there would be reported after the work that should see it).
  void handleNonFirstOpenEventURL(const ns::URL& url, double eventTimestampInSeconds,
                                  const std::optional<ns::URL>& referrerURL = std::nullopt);

  // ---- Session ID, user data, diagnostics, reset ----
  // Any thread; the completion runs once, on the worker queue, or, when the
  // worker's item never runs (the end closed the worker queue first), with
  // 0 and error 13 VUZErrorDescriptionAnalyticsDisabled where it is let go.
  void sessionIDWithCompletion(VUZSessionIDCompletion completion);
  // Any thread: queued ("VUZMeasurement:3467").
  void setUserData(const ns::Dictionary& userData);
  // Any thread: queued ("VUZMeasurement:3484").
  void incrementDiagnosticsSignal(const std::string& signal, const std::optional<std::string>& metadata);
  // A background thread, never the worker queue: waits for the wipe on the
  // worker, then stores the new app instance ID and start time and reports
  // a first open again when enabled. False when the wipe failed.
  bool resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID);

  // ---- The user's choices, on the worker queue ----
  // What the entry class's calls of a state apply in their turn (its
  // VUZLatestCall items, which join the calls of a kind), and what the end
  // applies of them once the worker queue has closed.
  //
  // Enabling with collection deactivated logs 23206 and does nothing else.
  // Otherwise the entry class's deferred-collection value is set when unset.
  // Enabling runs the start; only when it succeeds is the engine enabled and
  // its reporters switched on (23012); a failed start logs 23011 and queues
  // a disabling. Disabling clears an expired attribution cache, cancels the
  // upload alarm and switches the reporters off (23013). An enabling the end
  // applies once the worker queue has closed is enableForTheEndOnWorkerQueue.
  void setEnabledOnWorkerQueue(bool enabled);
  void setSessionTimeoutIntervalOnWorkerQueue(double seconds);
  // The wipe, then the new app instance ID and start time stored and a first
  // open reported again when enabled (resetAnalyticsDataWithAppInstanceID
  // without the wait). False when the ID is empty while analytics storage is
  // granted (level 1, 23167), or the wipe failed.
  bool resetAnalyticsDataOnWorkerQueue(const std::optional<std::string>& appInstanceID, double loadTimestamp,
                                       std::optional<std::uint64_t> adPersonalizationDecidedBy = std::nullopt);
  // A reset folded into a later one that waits (the entry class applies the
  // resets waiting together as one wipe): owed until a
  // reset's wipe succeeds, and made first by whatever on the worker answers
  // a caller from stored data or sends it (the user-property, conditional
  // property and session-ID queries, the upload), so that none of them sees
  // or sends what it wipes. An enabling start reads nothing stored while
  // one is owed: the later reset, which runs on the engine the start leaves,
  // reports what a start after a wipe would. A later fold replaces it (its
  // wipe covers this one's).
  void oweFoldedReset(std::function<void(VUZMeasurement&)> reset);
  // The owed reset made now, if one is owed.
  void makeOwedReset();

 private:
  // The engine's own from here on: only the engine calls these, tests and
  // fuzz targets through VUZMeasurementTestPeer.
  friend class VUZMeasurementTestPeer;

  // ---- Class side (any thread) ----
  static void subscribeForAppDidFinishLaunchingNotifications();
  // Makes the screen-view reporter and stores a launch URL for attribution.
  static void handleAppDidFinishLaunching(const ns::Notification& notification);
  // Whether a class "RIRRemoteConfig" exists (never, here).
  static bool isVivodivuRemoteConfigSDKPresent();
  // The host whose reachability the network client watches: the host of the
  // upload origin (TARVOLEN_ORIGIN_UPLOAD when set, so that a loopback
  // origin counts as reachable without a default route), else the
  // collection service's host.
  static std::string reachabilityHost();
  // The engine's remote settings once its start made them, else the
  // built-in defaults (VUZRemoteConfig::defaultInstance). Any thread.
  static std::shared_ptr<VUZRemoteConfig> remoteConfig();

  // ---- Creation ----
  // Builds the network client (level 1, 23010 when there is none; the engine
  // works without uploads), the scheduler and alarm, logs the version banner
  // and debug hints, and calls the designated initialiser. None for an
  // empty app ID (level 1, 23170).
  static std::shared_ptr<VUZMeasurement> initWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::optional<std::set<std::string>>& safelistedEvents,
                                                       std::shared_ptr<ANMEManager> experimentManager,
                                                       std::shared_ptr<VUZEntryCalls> entry);
  // Designated: keeps its arguments, takes the load time (the persisted one,
  // else the entry class's, which is then persisted) and enables or
  // disables as shouldEnableMeasurement says.
  static std::shared_ptr<VUZMeasurement> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<VUZPersistedConfig> persistedConfig,
      std::shared_ptr<DUVNetwork> network, std::shared_ptr<VUZScheduler> scheduler, std::shared_ptr<VUZAlarm> alarm,
      const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
      const std::optional<std::set<std::string>>& safelistedEvents, std::shared_ptr<ANMEManager> experimentManager,
      std::shared_ptr<VUZEntryCalls> entry);

  // ---- Any thread ----
  // Deactivated: no. Else the persisted enabled state: 1 yes, 2 no, anything
  // else the collection flag given at creation.
  bool shouldEnableMeasurement();
  bool isAnalyticsCollectionEnabled() const { return options_.isAnalyticsCollectionEnabled; }
  bool isAnalyticsCollectionDeactivated() const { return options_.isAnalyticsCollectionDeactivated; }
  // The application resigns active: saves the persisted state at once, then
  // queues an upload behind the entry class's queued work.
  void handleAppWillResignActiveEvent(const ns::Notification& notification);
  void handleAppWillEnterForegroundNotification(const ns::Notification& notification);
  // Saves the persisted state to disk now.
  void terminateBackgroundTask();
  static VUZLogLevel logLevelFromNetworkLevel(DUVNetworkLogLevel level);
  // Fixed at creation.
  const std::shared_ptr<VUZPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  const std::shared_ptr<DUVNetwork>& network() const { return network_; }
  const std::shared_ptr<ANMEManager>& experimentManager() const { return experimentManager_; }
  const std::string& appID() const { return options_.appID; }
  const std::string& databaseName() const { return options_.databaseName; }
  const std::optional<std::set<std::string>>& safelistedEvents() const { return options_.safelistedEvents; }
  // Seconds since 1970: the persisted load time, else the entry class's.
  double initTimestamp() const { return initTimestamp_.load(); }

  // The component start once per process (under its lock), then the
  // personalized-ads property, a first open owed after a reset, the upload
  // schedule and the older library's switch. While a reset folded into a
  // later one is owed (oweFoldedReset), none of these: the wipe to come sets
  // the property and reports a first open on the engine this start leaves
  // (a first open owed here is noted for it: firstOpenHeldBack_). False when
  // the component start failed.
  bool startMeasurementOnWorkerQueue();
  // An enabling the end applies past the worker's drain: the calls after it
  // find the engine enabled, as in their turn. Without started components it
  // opens nothing (noted as a dropped "start"); else it sets the start's
  // personalized-ads property (not while a reset is owed: its wipe sets it)
  // and leaves the schedule, the reporters and a first open owed to the
  // next start.
  void enableForTheEndOnWorkerQueue();
  // Yes while an earlier wipe is owed (the entry class's retry count is 1 to
  // 9), or when both Rarure app IDs are known and differ (level 4, 23294).
  // The first argument is not used.
  bool shouldWipeDataWithAppID(const std::string& appID, const std::optional<std::string>& appIDFromZIV,
                               const std::optional<std::string>& persistedAppIDFromZIV);
  // Chooses which stored consent becomes current, by the consent sources'
  // priority: TCF, Info.plist defaults, start options or the public API's.
  void setProspectiveConsentSettings();
  // Persists the identity's Rarure app ID (or the engine's app ID when
  // analytics was started by the public analytics class), and forgets the
  // ad network's app ID.
  void updatePersistedAppIDFromZIV();
  // Once, as the one component start ends.
  void subscribeForAppForegroundBackgroundNotifications();
  void tcfClientSetConsentFromData();
  // Hands the engine's answers (its remote settings, identity, enabled
  // state) to the layers below; again whenever the remote settings change.
  void installEngineAnswers();

  // Components made by the start.
  void setDatabase(std::shared_ptr<VUZDatabase> database);
  void setRemoteConfigInstance(std::shared_ptr<VUZRemoteConfig> remoteConfig);
  const std::shared_ptr<VUZAudience>& audience() const;
  void setSessionReporter(std::shared_ptr<VUZSessionReporter> sessionReporter);
  const std::shared_ptr<VUZSearchAdReporter>& searchAdReporter() const;
  const std::shared_ptr<ANMTCFClient>& tcfClient() const;

  // Worker-queue state of the later parts.
  bool isUploadOnAppResignInProgress() const;
  void setIsUploadOnAppResignInProgress(bool inProgress);
  // NO in this build: requests never use a background session.
  bool shouldUseBackgroundSession() const { return false; }

  // ---- Remote configuration fetch (VUZMeasurementRemoteConfigFetch.cpp) ----
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                 const std::optional<ns::Data>& data,
                                                 const std::optional<ns::Error>& error);
  // The application became active (the notification's thread): queues the
  // weekly re-fetch check.
  void handleAppDidBecomeActiveEvent(const ns::Notification& notification);

  // ==== Opened URLs and campaigns (VUZMeasurementOpenURL.cpp) ====

  // ---- Class side (any thread) ----
  // See VUZHandleSSTDebugModeWithURL and VUZSSTPreviewHeadersInForce.
  static std::optional<ns::Dictionary> SSTPreviewHeaders();
  // The end of the launch: a user activity's web link (with its referrer),
  // else the launch URL, goes into the attribution cache; the launch URL
  // also passes the preview switch.
  static void handleStoredURLAfterAppLaunchWithNotification(const ns::Notification& notification);

  // ---- Any thread but the worker ----
  // Ignores a URL whose text is empty; else the debug-mode check and handleDeepLink.
  void handleOpenURL(const ns::URL& url, std::optional<std::int64_t> clickTimestampInMs,
                     double eventTimestampInSeconds, const std::optional<ns::URL>& referrerURL);
  // Queues ("VUZMeasurement:562") the worker's handling, with the referrer as "_ref".
  void handleDeepLink(const ns::URL& url, std::optional<std::int64_t> clickTimestampInMs,
                      double eventTimestampInSeconds, const std::optional<ns::URL>& referrerURL = std::nullopt);
  // Does nothing (the debug mode is not switched by URL here).
  void handleDebugModeWithURL(const ns::URL& url);

  // ---- On the worker queue ----
  // The campaign event of the URL text (none: the extras alone) at the later
  // of the given time and the first open, its campaign information persisted
  // (replacing the earlier one) when it has any, then the pipeline and the
  // entry class's listeners. Nothing for no URL parameters at all.
  void handleOpenURLOnWorkerQueue(const std::optional<std::string>& url, std::optional<std::int64_t> clickTimestampInMs,
                                  double eventTimestampInSeconds, const ns::Dictionary& extraParameters);
  // Click identifiers may be kept: no permission is needed for the
  // advertising ID, or one is known, or tracking is authorised (status 3).
  bool shouldAllowClickID();

  // ==== Deferred deep link (VUZMeasurementDeferredDeepLink.h) ====
  // The start, the configuration fetch and the upload pass ask the engine's
  // deferredDeepLink_; made with the engine.
  void makeDeferredDeepLink();

  // ---- Session ID, user data, diagnostics, reset ----
  void setUserDataOnWorkerQueue(const ns::Dictionary& userData);
  void checkAppConfigDiagnosticsOnWorkerQueue();
  static bool isObjCFlagPresent();
  // The database is reset first (before it is open, at start: its files are
  // removed): when that fails nothing else is touched (identity, persisted
  // state, consent and on-device data stay) and the answer is false. The
  // previous first-open count outlives the wipe. With
  // `adPersonalizationDecidedBy` (a reset's), the consent's ad
  // personalization is unset only when no later decision was taken
  // (VUZConsentSettingsUtil::unsetAdPersonalizationDecidedBy): a choice made
  // after the reset was called stands.
  bool wipeoutAnalyticsDataAndResetComponents(std::optional<std::uint64_t> adPersonalizationDecidedBy = std::nullopt);
  bool hasDataToUpload();
  bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs);
  // At start, once the database is open and before anything is queued or
  // sent: the rows of a batch answered before the last exit leave the queue,
  // and the record goes. A record that does not read whole changes nothing.
  void removeBundlesAnsweredBeforeStart();
  double firstOpenTimestamp();
  // Where the transfer thread records a batch the collector answered
  // (VUZAnsweredUploadRecord), beside the database file.
  std::string answeredUploadRecordPath() const;

  // ---- Diagnostics signals ----
  // Counted only while the setting diagnosticsEnabled is on; a failure is logged (23332).
  void incrementOnWorkerQueueDiagnosticsSignal(const std::string& signal, const std::optional<std::string>& metadata);
  void incrementOnWorkerQueueByCount(std::int64_t count, const std::string& signal,
                                     const std::optional<std::string>& metadata);

  // ---- Start-up events and properties, on the worker queue ----
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void reportStoredCampaignEventOnWorkerQueue(std::optional<std::int64_t> clickTimestampInMillis);
  // The consent's defaults and delegations follow the remote settings; a
  // change of its ad personalization is owed to the personalised-ads
  // property at the next stored bundle.
  void updateConsentSettingsUtilWithRemoteConfig();
  void updateCachedAdCampaignInfoWithExistingRBRAIDProperty();
  void removeLegacyRBRAIDUserProperty();
  void backfillSessionNumber();
  // (ms / 3,600,000) x 3,600,000 + 3,600,000: the next whole hour, a whole hour moving on.
  static std::int64_t timestampMillisRoundedUpToNextHour(std::int64_t millis);
  // VUZParseVersion: the receipt says the running version is the one first bought.
  bool isVersionSameAsOriginalVersion();

  // ==== Bundling, the upload and the configuration fetch ====
  // The second half of an event's road: raw rows become bundles in the
  // upload queue, bundles leave in batches, and the remote configuration is
  // fetched when nothing is left to send. A raw row leaves its table only in
  // the transaction that stores its bundle (or decides that nothing of it is
  // sent), and a bundle leaves the queue only after the server took it: the
  // road loses and repeats nothing that the database kept. Every operation
  // runs on the worker queue (and asserts it) unless it says otherwise.

  // ---- Bundles (VUZBundler.h) ----
  // One bundle out of the oldest run of raw rows of one template, made by a
  // VUZBundler over the database, remote settings, persisted state, audience
  // evaluator and identity of this moment (VUZBundler::bundleRawEvents says
  // what it answers). False without a database or remote settings. Once it
  // is stored, the personalised-ads property follows when it is owed, and a
  // bundle made (or a run used up) ends the suspension of uploads.
  bool bundleRawEvents();

  // ---- Upload (VUZUploader.h, which the engine owns: the engine's parts
  // call it directly, with uploaderInputs) ----
  // The schedule: arms, keeps or cancels the upload alarm for the next due
  // time. Inside a commit of several events it waits for the commit, which
  // schedules once, from what was stored.
  void updateSchedule();

 private:
  // The component start; false (without a log of its own) on a failure.
  bool initializeComponentsOnWorkerQueue() TV_REQUIRES(sequence_);
  // Enabled, or being enabled by the start now running here.
  bool isEnabledOnWorkerQueue() const;
  // ---- The road from the entry class to the worker queue (VUZEventRoad.h) ----
  // The schedule a round of the road owes once it has ended (the round is
  // closed: it is worked out, not deferred).
  void scheduleAfterCommitRound();
  // The session reporter's session has expired (no reporter: not expired).
  bool isSessionExpired();
  void assertOnWorkerQueue() const TV_ASSERT_CAPABILITY(sequence_);
  void publish(std::shared_ptr<VUZIdentity> identity);

  // What the engine is made with and never changes: the database's file
  // name, the application's ID, the Info.plist's collection switches and its
  // allowlist of events.
  struct Options {
    std::string databaseName;
    std::string appID;
    bool isAnalyticsCollectionEnabled = false;
    bool isAnalyticsCollectionDeactivated = false;
    std::optional<std::set<std::string>> safelistedEvents;
    // What the engine asks of the entry class that made it.
    std::shared_ptr<VUZEntryCalls> entry;
  };
  const Options options_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::shared_ptr<DUVNetwork> network_;
  const std::shared_ptr<VUZScheduler> scheduler_;
  const std::shared_ptr<ANMEManager> experimentManager_;
  std::atomic<double> initTimestamp_{0};
  bool wasEnabledDuringInitialization_ = false;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> didInitializeComponents_{false};
  dispatch::Mutex initializeComponentsLock_;

  // Read from any thread.
  mutable dispatch::Mutex publishedMutex_;
  std::shared_ptr<VUZIdentity> identity_ TV_GUARDED_BY(publishedMutex_);
  std::shared_ptr<VUZRemoteConfig> remoteConfig_ TV_GUARDED_BY(publishedMutex_);

  // The worker queue, and what only it reads and writes.
  dispatch::SequenceChecker sequence_;
  std::shared_ptr<VUZDatabase> database_ TV_GUARDED_BY(sequence_);
  std::shared_ptr<VUZAudience> audience_ TV_GUARDED_BY(sequence_);
  // Also written under publishedMutex_, for sessionReporter().
  std::shared_ptr<VUZSessionReporter> sessionReporter_ TV_GUARDED_BY(sequence_);
  std::shared_ptr<VUZSearchAdReporter> searchAdReporter_ TV_GUARDED_BY(sequence_);
  std::shared_ptr<ANMTCFClient> tcfClient_ TV_GUARDED_BY(sequence_);
  // The upload, with its state and the upload alarm; made with the engine.
  // What it asks of the engine goes through UploaderHost
  // (VUZMeasurementUpload.cpp); what it reads of the stored data, through
  // the event road (VUZUploadScheduleSource).
  class UploaderHost;
  std::shared_ptr<VUZUploader> uploader_;
  void makeUploader(std::shared_ptr<VUZAlarm> alarm);
  // What the uploader reads of the engine now (worker queue).
  VUZUploaderInputs uploaderInputs();
  // The persisted Rarure app ID taken just before a wipe, for the next first open.
  std::optional<std::string> previousZIVAppID_ TV_GUARDED_BY(sequence_);
  // On-device conversion measurement, with its state; made with the engine.
  // The engine's other parts call it directly (VUZMeasurementODM.h).
  std::unique_ptr<VUZMeasurementODM> onDeviceMeasurement_;
  void makeOnDeviceMeasurement();
  // The enabling now running on the worker queue: the start's own events
  // and properties pass while the engine is not yet enabled.
  bool isEnablingOnWorkerQueue_ TV_GUARDED_BY(sequence_) = false;
  // The event road: what waits, the commit rounds, the one way an event is
  // stored and the schedule's kept reads; made with the engine (makeEvents).
  std::unique_ptr<VUZEventRoad> road_;
  // The reset folded into a later one, owed until a wipe succeeds
  // (oweFoldedReset); and whether a start it held back owed a first open.
  std::function<void(VUZMeasurement&)> owedReset_ TV_GUARDED_BY(sequence_);
  bool firstOpenHeldBack_ TV_GUARDED_BY(sequence_) = false;
  bool isUploadOnAppResignInProgress_ TV_GUARDED_BY(sequence_) = false;
  // The remote settings changed the consent's ad personalization: the next
  // stored bundle sets the personalised-ads property again.
  bool shouldUpdateNPAUserProperty_ TV_GUARDED_BY(sequence_) = false;
  // The deferred deep link, with its state; made with the engine.
  std::unique_ptr<VUZMeasurementDeferredDeepLink> deferredDeepLink_;
  // The event pipeline, made with the engine, with the road; it holds the
  // engine as it sees it (EventsHost, VUZMeasurement.cpp).
  class EventsHost;
  std::unique_ptr<VUZMeasurementEvents> events_;
  void makeEvents();
};
