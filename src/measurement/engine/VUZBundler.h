#pragma once
// VUZBundler: bundling. Out of the oldest run of raw rows of one metadata
// template it makes one measurement bundle in the upload queue, in one
// database transaction, after the bundle rules of each event (rejection,
// internal names, the conversion and real-time caps, purchases, deep-link
// parameters), the event aggregates and audiences, the session and
// engagement totals, sampling, and the bundle's indices, time span and
// attachments.
//
// The engine makes one for each bundle (VUZMeasurement::bundleRawEvents),
// over what that bundle reads: the database, the remote settings, the
// persisted state, the audience evaluator (none: no audience step) and the
// app ID of the identity, all as they are at that moment. What bundling asks
// of the engine itself (counting a diagnostics signal, storing an
// engagement property as the engine stores user properties, what follows a
// stored bundle) comes in as VUZBundlerCalls.
//
// Threads. Every operation runs on the worker queue given at construction,
// inside the transaction of the bundle being built (bundleRawEvents opens
// it), and asserts the queue. The free functions at the end run there too.
//
// Failures. A step that fails rolls the whole bundle back, and the rows are
// tried again at the next upload. A step whose input is damaged (rows that
// no longer read, a template that is gone) uses the rows up instead, so
// that they can never hold up the rows behind them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZAudience;
class VUZAudienceTimestampsCache;
class VUZDailyCounts;
class VUZDatabase;
class VUZEvent;
class VUZMonitor;
class VUZPersistedConfig;
class VUZRawEventData;
class VUZRemoteConfig;
class VUZUserAttribute;

// What bundling asks of the engine that made the bundler. Each is called on
// the worker queue, inside the bundle's transaction unless it says otherwise;
// an empty one does nothing (and a property it does not store fails the bundle).
struct VUZBundlerCalls {
  // Counts a diagnostics signal `count` times (the engine counts only while
  // the setting diagnosticsEnabled is on).
  std::function<void(std::int64_t count, const std::string& signal, const std::optional<std::string>& metadata)>
      countDiagnosticsSignal;
  // Stores an engagement user property ("_lte", "_se") with the engine's
  // checks; false rolls the bundle back.
  std::function<bool(const std::shared_ptr<VUZUserAttribute>& userAttribute)> setUserProperty;
  // Once a bundle's transaction has committed and the bundler has spent what
  // it took from outside (outside the transaction).
  std::function<void()> bundleDidCommit;
};

class VUZBundler {
 public:
  // `uploadOnResign`: the upload the bundle is made for runs as the
  // application resigns active (the diagnostics signals then go at once).
  VUZBundler(std::shared_ptr<VUZDatabase> database, std::shared_ptr<VUZRemoteConfig> settings,
             std::shared_ptr<VUZPersistedConfig> persistedConfig, std::shared_ptr<VUZAudience> audience,
             std::optional<std::string> identityAppID, VUZMonitor& monitor, dispatch::QueuePtr workerQueue,
             VUZBundlerCalls calls, bool uploadOnResign);
  VUZBundler(const VUZBundler&) = delete;
  VUZBundler& operator=(const VUZBundler&) = delete;

  // ---- One bundle ----
  // One bundle out of the oldest run of raw rows of one template, in one
  // transaction. True when a bundle was stored or the run was used up
  // without one (sampling dropped every event, the rows could not be read,
  // their template is gone); false when there was nothing to bundle, every
  // event was rejected, or a step failed (then nothing of it is kept).
  // What the bundle changes outside the database (the monitor's sample, the
  // consent signals last bundled, then bundleDidCommit) follows only once
  // it is stored.
  bool bundleRawEvents();
  // The run of rows of the fingerprint that fits one bundle: consecutive
  // rows of one clock hour, at most uploadMaxEventsPerBundle of them and
  // (from the second on) under uploadMaxSizeLimitBytes encoded bytes; none
  // when the reading failed (23097).
  std::optional<std::vector<std::shared_ptr<VUZRawEventData>>> rawEventsWithMetadataFingerprint(
      std::int64_t fingerprint);

  // ---- The bundle rules of each event ----
  // The bundle rules of each raw event (rejection, internal names, the
  // conversion and real-time caps, purchases, deep-link parameters); the
  // empty list when all were rejected (and their rows removed); none on a
  // failure.
  std::optional<std::vector<std::shared_ptr<VUZEvent>>> processRawEvents(
      const std::vector<std::shared_ptr<VUZRawEventData>>& rawEvents, std::int64_t fingerprint);
  bool shouldRejectRawEvent(const VUZRawEventData& rawEvent);
  std::shared_ptr<VUZRawEventData> internalEventFromPublicEvent(const std::shared_ptr<VUZRawEventData>& rawEvent);
  bool checkConversion(const VUZRawEventData& rawEvent, VUZDailyCounts& dailyCounts);
  bool checkRealtime(const VUZRawEventData& rawEvent, VUZDailyCounts& dailyCounts);
  std::shared_ptr<VUZRawEventData> processInAppPurchaseEvent(const std::shared_ptr<VUZRawEventData>& rawEvent);
  std::shared_ptr<VUZRawEventData> validateAutomaticInAppPurchaseEvent(const std::shared_ptr<VUZRawEventData>& rawEvent);
  std::shared_ptr<VUZRawEventData> processManualInAppPurchaseEvent(const std::shared_ptr<VUZRawEventData>& rawEvent);
  std::shared_ptr<VUZRawEventData> stripDeepLinkParametersFromEventData(const std::shared_ptr<VUZRawEventData>& rawEvent);

  // ---- Aggregates, audiences, engagement and consent ----
  // Each event counted into its name's aggregates (and given the previous
  // time of its name) and, when allowed, through the audience event filters;
  // none on a failure. The events are taken: an event held nowhere else
  // takes its previous time without a copy.
  std::optional<std::vector<std::shared_ptr<VUZEvent>>> eventsAfterUpdatingEventAggregates(
      std::vector<std::shared_ptr<VUZEvent>> events, const std::shared_ptr<VUZAudienceTimestampsCache>& cache,
      bool allowEventFilterEvaluation);
  // "_ct": "returning" once any purchase was counted, else "new".
  std::shared_ptr<VUZEvent> purchaseEventWithCustomerTypeParam(const std::shared_ptr<VUZEvent>& event);
  // The same, reading the database only while `purchasedBefore` is unknown
  // (it then keeps the answer).
  std::shared_ptr<VUZEvent> purchaseEventWithCustomerTypeParam(const std::shared_ptr<VUZEvent>& event,
                                                               std::optional<bool>& purchasedBefore);
  // The session start and engagement totals of the rows read; false when a
  // database step failed (the bundle then rolls back, its "_et" kept).
  bool evaluationTimeFromRawEvents(const std::vector<std::shared_ptr<VUZRawEventData>>& rawEvents,
                                   const std::shared_ptr<ANMPBMeasurementBundle>& bundle);
  bool updateUserEngagement(std::int64_t milliseconds, const std::shared_ptr<ANMPBMeasurementBundle>& bundle,
                            bool sessionScoped);
  // Takes or restores the events snapshot when the bundle's consent signals
  // turn analytics storage off or on; answers the signals to remember as the
  // last bundled ones once the bundle is stored (none: unchanged).
  std::optional<std::string> handleAnalyticsStorageConsentTransitions(
      const std::shared_ptr<ANMPBMeasurementBundle>& bundle);

  // ---- Indices, time span and attachments ----
  // `encodedEventCount`: events of the bundle kept encoded beside it.
  bool updateAppMetadataForBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle, double bundleStartTimestamp,
                                  double bundleEndTimestamp, std::int64_t encodedEventCount = 0);
  // Experiment IDs, configuration version, app ID and time span; the
  // monitor's sample is left in the monitor until the bundle is stored (its
  // first-filled time goes to *monitorSampleTimestamp, -1 when none was taken).
  void addBundleMetadataIntoBundle(const std::shared_ptr<ANMPBMeasurementBundle>& bundle, double bundleStartTimestamp,
                                   double bundleEndTimestamp, double* monitorSampleTimestamp);

  // ---- Sampling (VUZBundlerSampling.cpp) ----
  // The events kept, in order; none (with the database's error) on a failure.
  std::optional<std::vector<std::shared_ptr<ANMPBEvent>>> sampleEvents(
      const std::vector<std::shared_ptr<ANMPBEvent>>& events, ns::Error* error);
  bool canEventBeSampled(ANMPBEvent& event);
  static bool isEventBundledAfterRoll(std::int32_t rate);
  // Replaces the roll (a number below the rate, kept when 0) for tests; null
  // goes back to the system's random numbers. Any thread.
  static void setSamplingRollForTesting(std::function<std::uint32_t(std::uint32_t rate)> roll);

 private:
  // A bundle's events as it carries them: as messages (for sampling, or an
  // event whose stored form must change), else already encoded.
  struct EncodedEvents {
    std::vector<std::shared_ptr<ANMPBEvent>> wireEvents;
    ns::Data encodedEvents;
    std::int64_t encodedEventCount = 0;
    // An "_fx" of on-device measurement is among them.
    bool hasOnDeviceConsentedMark = false;
  };
  // The steps of bundleRawEvents inside its transaction; false rolls it
  // back. What it sets is applied only once the transaction has committed.
  bool storeBundle(bool& bundled, std::optional<std::string>& bundledConsentSignals, double& monitorSampleTimestamp);
  // Each event as a message or encoded ("_f" without its "_elt", which moves
  // into field 6), then sampled when `sampling`; none when one cannot be
  // encoded (23362) or the sampling failed.
  std::optional<EncodedEvents> encodeBundledEvents(const std::vector<std::shared_ptr<VUZEvent>>& events,
                                                   bool sampling);
  // The events (their records move into the bundle) and the persisted campaign information.
  bool setEventsAndCampaign(const std::shared_ptr<ANMPBMeasurementBundle>& bundle,
                            const std::vector<std::shared_ptr<ANMPBEvent>>& wireEvents);
  // Without ad storage (and no on-device "_fx" among the events) the
  // bundle's on-device information and "_psm" properties go; the audience
  // filters then see the user properties and their results join the bundle.
  // False when a step failed.
  bool addUserPropertiesAndAudiences(const std::shared_ptr<ANMPBMeasurementBundle>& bundle,
                                     const std::shared_ptr<VUZAudienceTimestampsCache>& cache, double start,
                                     bool analyticsStorageDenied, bool hasOnDeviceConsentedMark);
  VUZMonitor& monitor() const { return monitor_; }
  void assertOnWorkerQueue() const;
  void incrementOnWorkerQueueByCount(std::int64_t count, const std::string& signal,
                                     const std::optional<std::string>& metadata);
  void incrementOnWorkerQueueDiagnosticsSignal(const std::string& signal, const std::optional<std::string>& metadata);

  const std::shared_ptr<VUZDatabase> database_;
  const std::shared_ptr<VUZRemoteConfig> settings_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::shared_ptr<VUZAudience> audience_;
  const std::optional<std::string> identityAppID_;
  VUZMonitor& monitor_;
  const dispatch::QueuePtr workerQueue_;
  const VUZBundlerCalls calls_;
  const bool uploadOnResign_;
};

// ---- The free functions of bundling ----

// Deletes every raw row up to maxRowID and, when no row of the fingerprint
// is left, its metadata template; false (23119, 23120, 23121) when a step failed.
bool VUZCleanupRawEvents(VUZDatabase& database, std::int64_t maxRowID, std::int64_t metadataFingerprint);

// The user properties (UserAttribute messages) without those named "_psm...".
ns::Array VUZUserPropertiesWithoutPSMUserProperties(const ns::Array& userProperties);

// While diagnostics are on, at most once per diagnosticsUploadInterval (any
// time during an upload on resign): the stored diagnostics signals move into
// the bundle (tag 89) and the time of the move is kept in the app metadata
// (a failure there, 23331, keeps the signals in the bundle).
void VUZAddDiagnosticSignalsToBundle(VUZDatabase& database, VUZRemoteConfig& remoteConfig,
                                     const std::shared_ptr<ANMPBMeasurementBundle>& bundle, bool uploadOnResign);

// Any of the events is real-time.
bool VUZHasRealTimeEvents(const std::vector<std::shared_ptr<VUZEvent>>& events);

// Adds "_sr" = rate to the event, unless it has one (level 2, 23153 when it cannot).
void VUZAddSamplingParam(ANMPBEvent& event, std::int32_t rate);
