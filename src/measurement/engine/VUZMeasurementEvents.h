#pragma once
// VUZMeasurementEvents: the engine's event pipeline. Every event on its way
// from the worker-side entry to its raw row passes through it: the entry and
// the default event parameters; the pipeline that checks, filters and edits
// each event (allowlist, background sessions, subscription and rollout
// dedupe, event editing, conditional user properties, blocklist); the start
// of a session with its follow-ups; and one storage transaction per event
// (lifetime value, daily limits, the real-time decision, the raw row and its
// metadata template). Besides, the user properties: stored and removed
// within their limits, with the user ID's stitching token and "_lair", the
// personalised-ads property "_npa" and the consent it echoes, and read back
// for the entry class; and the backfills of stored events.
//
// The engine (VUZMeasurement) makes one with what never changes
// (VUZMeasurementEventsSources) and its host (VUZMeasurementEventsHost),
// through which alone it reads the engine's parts and asks the engine for
// work items. It never schedules uploads itself: what it stores owes the
// upload schedule, which it answers to its caller (the road, or the engine
// for its own events). The event road (VUZEventRoad) calls it directly for
// each waiting event and for what a commit leaves to do
// (VUZEventRoadPipeline), and it writes every event's rows through the road
// (VUZEventRoad::store).
//
// Threads. The operations under "Any thread" queue their work on the worker
// queue (holding the engine weakly, through the host: nothing once it is
// gone) and do nothing more; every other operation runs on the worker
// queue. The pipeline's state, and the engine's parts it reads there, are
// touched only after a check of that queue (dispatch::SequenceChecker): the
// build refuses any other access (TV_GUARDED_BY, -Wthread-safety).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"
#include "measurement/engine/VUZEventCall.h"
#include "measurement/engine/VUZEventRoad.h"
#include "measurement/engine/VUZRawEventTemplate.h"

class VUZDailyCounts;
class VUZDatabase;
class VUZEvent;
class VUZIdentity;
class VUZMeasurementEvents;
class VUZMeasurementODM;
class VUZPersistedConfig;
class VUZRawEventData;
class VUZRemoteConfig;
class VUZSessionReporter;
class VUZUserAttribute;
class VUZValue;

// How far before a session's ID (a time in seconds) its events are looked for.
inline constexpr double VUZSessionIDBackfillingTimeInterval = 15.0;
// Raw events read at a time by the backfills.
inline constexpr std::int32_t VUZBackfillPageSize = 500;

// A change of the default event parameters: what one call gives (none
// clears them all), or what several calls give together while they wait
// (VUZLatestCall.h): the stored defaults cleared first when one of them
// cleared them, then each parameter as the latest call that named it left
// it (a null value removes it), as the calls one after the other would.
struct VUZDefaultEventParametersChange {
  bool clearsFirst = false;
  ns::Dictionary parameters;
  // The parameters hold only what the worker keeps: refused ones were told
  // (logged) already and left out.
  bool checked = false;
  // No less than VUZEventQueueBound::approximateCallBytes of the parameters.
  std::size_t bytes = 0;

  // One call's change.
  static VUZDefaultEventParametersChange of(const std::optional<ns::Dictionary>& parameters);
  // Joins a later call's change to this one. False, leaving this one as it
  // was, when the parameters together would pass VUZKeptCallsMaxBytes.
  bool join(VUZDefaultEventParametersChange&& later);
  // Logs the parameters the worker refuses, as it does, and leaves them out.
  void check();
};

// What a work item of the pipeline does with what is stored: changes it, or
// reads it to answer a caller.
enum class VUZStoredDataUse { Changes, AnswersACaller };

// What the pipeline reads of the engine that made it, and asks of it: the
// engine's parts as they stand, read here each time (the engine's start
// makes them, a wipe makes some again), and its work items. Each runs on the
// worker queue unless it says otherwise.
class VUZMeasurementEventsHost {
 public:
  virtual ~VUZMeasurementEventsHost() = default;

  // ---- What it reads ----
  // Any thread: the remote settings and identity the engine's start made
  // (none before it).
  virtual std::shared_ptr<VUZRemoteConfig> remoteConfigInstance() const = 0;
  virtual std::shared_ptr<VUZIdentity> identity() const = 0;
  // The database and session reporter the engine's start made (none before it).
  virtual const std::shared_ptr<VUZDatabase>& database() const = 0;
  virtual const std::shared_ptr<VUZSessionReporter>& sessionReporter() const = 0;
  // Any thread: the engine's load time (seconds since 1970), which separates
  // this run's events from older ones.
  virtual double initTimestamp() const = 0;
  // Enabled, or being enabled by the start now running.
  virtual bool isEnabledOnWorkerQueue() const = 0;

  // ---- What it asks ----
  // Any thread: queues the work item `blockID`, holding the engine weakly
  // (the work does nothing once it is gone), in its entry call's place. An
  // item that answers a caller from what is stored first has the engine make
  // a reset it owes (VUZMeasurement::oweFoldedReset).
  virtual void scheduleOnWorkerQueue(const std::string& blockID, VUZStoredDataUse use,
                                     std::function<void(VUZMeasurementEvents&)> work) = 0;
};

// What the pipeline reads that never changes, given at creation.
struct VUZMeasurementEventsSources {
  dispatch::QueuePtr workerQueue;
  std::shared_ptr<VUZPersistedConfig> persistedConfig;
  // The allowlist of event names (none or empty: every name passes).
  std::optional<std::set<std::string>> safelistedEvents;
  // On-device conversion measurement, which the engine owns beside the
  // pipeline: a session start's follow-ups, and its values and links in the
  // metadata template.
  VUZMeasurementODM* onDeviceMeasurement = nullptr;
};

class VUZMeasurementEvents final : public VUZEventRoadPipeline {
 public:
  // Asks the engine through `host`, which it keeps; writes its events' rows
  // through `road`. The event road calls it as its VUZEventRoadPipeline.
  VUZMeasurementEvents(std::unique_ptr<VUZMeasurementEventsHost> host, VUZEventRoad& road,
                       VUZMeasurementEventsSources sources);
  VUZMeasurementEvents(const VUZMeasurementEvents&) = delete;
  VUZMeasurementEvents& operator=(const VUZMeasurementEvents&) = delete;

  // ==== Events ====

  // ---- Any thread ----
  // Queues ("VUZMeasurement:2607") the defaults' change, with a backfill of
  // this run's events when shouldBackfillEvents says so. None clears them.
  // A change that would pass VUZKeptCallsMaxBytes joined to the one waiting
  // is dropped and told (VUZEventQueueBound).
  void setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters);
  void setDefaultEventParameters(VUZDefaultEventParametersChange change);

  // ---- On the worker queue ----
  // The defaults changed (the entry class's waiting calls, joined), with a
  // backfill of this run's events when shouldBackfillEvents says so.
  void setDefaultEventParametersOnWorkerQueue(const VUZDefaultEventParametersChange& change);
  // One of the engine's own events (a first open, a session start, a
  // campaign): default parameters added (not for "_err"), the pipeline,
  // then the entry class's listeners, whatever the pipeline decided (its
  // storage failed included). Whether the pipeline reached its writes: the
  // caller then owes the upload schedule (VUZMeasurement::updateSchedule).
  bool handleInternalEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event);
  // Conditional user properties, then writeFilteredEventOnWorkerQueue for
  // the event and the events they answer (the conditional user properties'
  // controller calls both).
  void writeEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event);
  // Blocklist, identifiers, conversion mark, then the storage transaction,
  // which the event road takes and settles (VUZEventRoad::store).
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event);
  // "_fx" (origin "auto", real-time) with the first-open-consented
  // parameters and "_fxs" = the source, at the time given.
  void logFirstOpenConsentedEventWithSource(const std::string& source, double timestamp);
  // A session starts, when the session reporter says one is due (tested and
  // begun in one step: an activation on the main thread may be starting one
  // at the same moment): its properties "_sid" and "_sno", then its "_s"
  // event (marked as logged in the background when `appInBackground` and
  // the setting appInBackgroundParameterEnabled say so) as one of the
  // engine's own events. Whether the caller owes the upload schedule.
  bool reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  // An expired session's properties "_sid", "_sno" and "_se" go (in one
  // transaction; a failure is logged and rolls them back).
  void removeSessionUserPropertiesOnWorkerQueue();
  // The persisted count as decimal text; setting text that is no whole
  // number stores nothing (level 2, 23340); none clears it.
  std::optional<std::string> previousFirstOpenCount();
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);

  // ==== User properties ====

  // ---- Any thread ----
  // Each queues its worker operation. `consentGeneration`: the ad
  // personalization decision a "_npa" value echoes
  // (VUZConsentSettingsUtil::takeAdPersonalizationGeneration).
  void setUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                        std::optional<std::uint64_t> consentGeneration = std::nullopt);
  void removeUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute);
  // The callbacks run once, on the default-priority global queue, once the
  // worker has read (also after an error: none, or an empty dictionary), or
  // with that answer when the worker's item never runs (the end closed the
  // worker queue first, the engine is gone).
  void userAttributeWithName(const std::string& name,
                             std::function<void(const std::shared_ptr<VUZUserAttribute>&)> callback);
  void userPropertiesIncludingInternal(bool includeInternal, std::function<void(const ns::Dictionary&)> callback);
  // 25 for every non-empty origin, asynchronously on the default-priority global queue.
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(std::int32_t)> callback);
  // 0 or 1 (a number), or null when nothing says whether ads may be
  // personalised: the persisted choice, the consent, the Info.plist's
  // default, the default consent.
  ns::Value shouldDisableAdPersonalization();

  // ---- On the worker queue ----
  // Whether the property was stored (not while disabled: level 7, 23081).
  bool setUserAttributeOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                                     std::optional<std::uint64_t> consentGeneration = std::nullopt);
  // Not while disabled (level 7, 23076).
  void removeUserAttributeOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute);
  // Whether the property was stored: the limits of its origin, the user
  // ID's stitching token and "_lair", the consent "_npa" echoes.
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                                              std::optional<std::uint64_t> consentGeneration = std::nullopt);
  // A stored user property, errors ignored.
  std::shared_ptr<VUZUserAttribute> storedUserAttribute(const std::string& name);
  // The personalised-ads property "_npa" follows shouldDisableAdPersonalization
  // (removed when it says nothing), and the consent follows it where the
  // consent has not decided.
  void setPersonalizedAdsUserPropertyOnWorkerQueue();

 private:
  // The pipeline's own from here on: tests reach these through
  // VUZMeasurementTestPeer.
  friend class VUZMeasurementTestPeer;

  // ---- What the event road calls (VUZEventRoadPipeline) ----
  // The entry: defaults added (unless ignoreInterceptor), the event made
  // (none: level 1, 23219), screen parameters added, then the pipeline or
  // the interceptor, with or without the listeners. What it answers (the
  // copy the listeners hear, the schedule owed) is the road's to do once the
  // event's round has ended. A purchase fingerprint goes with the event
  // (VUZEvent::purchaseFingerprint).
  VUZLoggedEvent logEventOnWorkerQueueWithOrigin(VUZEventCall call) override;
  // What a stored event's transaction left to do, once it has committed.
  void applyStorageFollowUps(const VUZStorageFollowUps& followUps) override;

  // ---- The entry and the default parameters ----
  // The pipeline; when notifying, the listeners hear a copy taken before it,
  // after it, whatever it decided: also an event whose storage failed
  // (rolled back, or its commit refused). The copy is answered, with whether
  // the schedule is owed, for the road to do once the round has ended.
  VUZLoggedEvent logEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event, bool notifyEventListeners);
  void handleSetDefaultEventParametersOnWorkerQueue(const std::optional<ns::Dictionary>& parameters,
                                                    bool backfillEvents);
  void handleSetDefaultEventParametersOnWorkerQueue(const VUZDefaultEventParametersChange& change, bool backfillEvents);
  // No for an empty store or a failed read, or once an event of an origin
  // starting with "app" is stored from this run (at or after initTimestamp).
  bool shouldBackfillEvents();
  // Applies the parameters to every stored raw event from minimumTimestamp
  // on that the filter accepts (no filter: all), rewriting each; read in
  // pages of VUZBackfillPageSize. Failures are logged (23270, 23271).
  void backfillEventsWithParameters(const ns::Dictionary& parameters, bool isPublic, double minimumTimestamp,
                                    const std::function<bool(const VUZRawEventData&)>& eventFilter);
  // Writes "_sid" and "_sno" into this session's stored events that lack a session ID.
  void backfillSessionID(const std::shared_ptr<VUZValue>& sessionID, const std::shared_ptr<VUZValue>& sessionNumber);
  double backfillStartTimestampForSessionID(const VUZValue& sessionID);
  // The stored defaults with the parameters over them (the event's own win).
  ns::Dictionary parametersWithAddedDefaultEventParameters(const ns::Dictionary& parameters);
  // "_pfo" and "_uwa" of the first-open-consented event.
  ns::Dictionary firstOpenConsentedEventParams();
  ns::Dictionary paramsWithAddedFirstOpenConsentedEventParams(const ns::Dictionary& parameters);

  // ---- The pipeline ----
  // Whether the caller owes the upload schedule, once, after the writes: the
  // pipeline reached its writes, or the event started a session in the
  // background.
  bool handleEventOnWorkerQueue(std::shared_ptr<VUZEvent> event);
  // The event marked "va_safelisted", unchanged without an allowlist, or
  // none when the allowlist drops it (level 3, 23174; counted).
  std::shared_ptr<VUZEvent> eventAfterSafelistingEvent(const std::shared_ptr<VUZEvent>& event)
      TV_REQUIRES(sequence_);
  // An event logged in the background may extend or start a session; whether
  // a session it started owes the upload schedule.
  bool processSessionFromEvent(const VUZEvent& event) TV_REQUIRES(sequence_);
  // No for a subscription purchase whose ID is stored already (level 4,
  // 23182). A new ID is not stored here but in the event's own storage
  // transaction, so that an event rolled back leaves no ID behind to drop
  // its redelivery; the ID is given back in `newID` meanwhile. A
  // failed lookup is logged (23341) and keeps the event.
  bool dedupeSubscriptionEvent(const VUZEvent& event, std::optional<std::string>& newID) TV_REQUIRES(sequence_);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const VUZEvent& event);
  // "_ae" gains "_ffr" while a feature-rollouts string is stored.
  std::shared_ptr<VUZEvent> appExceptionEventWithVivodivuFeatureRollouts(const std::shared_ptr<VUZEvent>& event);
  // The follow-ups of a session start "_s" (nothing for other events).
  void writeSessionStartEventOnWorkerQueue(const VUZEvent& event);
  // Clears the unmatched first-open flag and queues "_fx" ("VUZMeasurement:1157").
  void logFirstOpenConsentedEvent(double timestamp);
  // The pipeline's steps after the subscription dedupe. The subscription ID
  // (none: nothing new) is stored with the main event.
  void editAndWriteEventOnWorkerQueue(std::shared_ptr<VUZEvent> event, const std::string* subscriptionID);
  void writeEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event, const std::string* subscriptionID);
  void writeFilteredEventOnWorkerQueue(const std::shared_ptr<VUZEvent>& event, const std::string* subscriptionID);
  // The listeners hear one of the engine's own events after its pipeline,
  // whatever it decided and whether or not its storage committed; inside a
  // round of several events, once the round's transaction has ended.
  void notifyEventListenersAfterTransaction(const std::shared_ptr<VUZEvent>& event);

  // ---- The storage transaction ----
  // The block of the event's transaction; false rolls it back whole. What
  // it wrote and leaves to do goes into `transaction`.
  bool storeEventInTransaction(const std::shared_ptr<VUZEvent>& event, VUZEventTransaction& transaction);
  bool updateLifetimeValueWithEvent(const std::shared_ptr<VUZEvent>& event) TV_REQUIRES(sequence_);
  // A purchase event's fingerprint: whether it is stored already (a
  // duplicate, level 4, 23141; a failed lookup is no duplicate), and storing
  // it (a failure: level 1, 23140, and the event is stored all the same).
  bool isStoredPurchaseFingerprint(const std::string& fingerprint, const ns::Dictionary& parameters)
      TV_REQUIRES(sequence_);
  void storePurchaseFingerprint(const std::string& fingerprint, const ns::Dictionary& parameters)
      TV_REQUIRES(sequence_);
  // Counts the event into the day's counters; whether it may be stored.
  bool shouldProcessEvent(const VUZEvent& event, VUZDailyCounts& dailyCounts, bool isPublicEvent, bool isNewEventType)
      TV_REQUIRES(sequence_);
  bool isRealtimeEvent(VUZEvent& event, const VUZDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(VUZEvent& event);
  // The aggregates row of a new name, the metadata template once per
  // fingerprint, room under the stored-events limit and the raw row; false
  // on any failure. What must outlast the transaction (the first-open flag
  // and count, "_fx") waits in `transaction` for its commit.
  // `nameIsKnown`: whether the name's aggregates row exists (the
  // transaction has just read it); none reads it.
  bool writeEvent(const std::shared_ptr<VUZEvent>& event, bool isPublicEvent, bool isRealtime,
                  VUZEventTransaction& transaction, std::optional<bool> nameIsKnown = std::nullopt);
  // The metadata template: everything true of the app, device, identifiers,
  // consent, the given user properties and the on-device values now, read as
  // plain facts; the message built from those facts alone; and the last one
  // built, kept by the writer of raw rows and used again while the facts are
  // equal (VUZRawEventTemplate.h).
  VUZRawEventTemplateFacts rawEventTemplateFacts(const std::vector<std::shared_ptr<VUZUserAttribute>>& userAttributes,
                                                 VUZRawEventTemplateSources& sources);
  static std::shared_ptr<ANMPBMeasurementBundle> rawEventTemplateFromFacts(const VUZRawEventTemplateFacts& facts,
                                                                           const VUZRawEventTemplateSources& sources);
  const VUZKeptRawEventTemplate& rawEventTemplateFor(const VUZRawEventTemplateFacts& facts,
                                                     const VUZRawEventTemplateSources& sources);
  // Off: every stored event builds its metadata template anew (tests compare both ways).
  void setRawEventTemplateReuseForTesting(bool reuse);

  // ---- User properties ----
  // Stores "_lair" once a user ID is stored; answers whether it did. Called
  // inside an event's transaction: the identity's flag is cleared by the
  // writer once that transaction commits, so a rolled-back event leaves the
  // flag for the next one.
  bool setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  bool hasUserPropertyUserIDOnWorkerQueue();
  // The consent's ad personalization follows a "_npa" value (`generation`:
  // the decision the value echoes), unless the consent says as much already.
  void updateAdPersonalizationConsentFromNPAValue(const ns::Value& npa,
                                                  std::optional<std::uint64_t> generation = std::nullopt);

  // The engine's parts, read through the host each time (none before its start).
  const std::shared_ptr<VUZDatabase>& database() const TV_REQUIRES(sequence_) { return host_->database(); }
  const std::shared_ptr<VUZSessionReporter>& sessionReporter() const TV_REQUIRES(sequence_) {
    return host_->sessionReporter();
  }
  // The session reporter's session has expired (no reporter: not expired).
  bool isSessionExpired() TV_REQUIRES(sequence_);
  // Counts a diagnostics signal (VUZIncrementDiagnosticsSignal).
  void countDiagnosticsSignal(std::int64_t count, const std::string& signal,
                              const std::optional<std::string>& metadata) TV_REQUIRES(sequence_);

  // The worker queue.
  dispatch::SequenceChecker sequence_;
  const std::unique_ptr<VUZMeasurementEventsHost> host_;
  VUZEventRoad& road_;
  const VUZMeasurementEventsSources sources_;
  const std::shared_ptr<VUZPersistedConfig>& persistedConfig_;
  VUZMeasurementODM& onDeviceMeasurement_ TV_GUARDED_BY(sequence_);
  // Set once shouldDisableAdPersonalization met the Info.plist's default
  // (any thread): the source the consent's ad personalization then names.
  std::atomic<bool> foundAdPersonalizationPlistFlag_{false};
  // What the pipeline keeps from one event to the next.
  struct KeptBetweenEvents {
    // The raw-event metadata template built last, kept by the writer of raw
    // rows for the next event (VUZRawEventTemplate.h).
    VUZRawEventTemplateCache rawEventTemplates;
    // The user properties' generation in the open transaction at which none
    // of a session's properties was stored (sqlite::Connection::tableGeneration):
    // an expired session's events look again only once the table moved.
    std::optional<std::uint64_t> sessionPropertiesAbsentAt;
  };
  KeptBetweenEvents keptBetweenEvents_ TV_GUARDED_BY(sequence_);
};
