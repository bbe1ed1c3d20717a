// The upload (VUZUploader.h): when the next upload is due and the alarm
// that waits for it; each upload pass (bundling, the oldest queued bundles
// stamped and packed into one batch, the gzip POST) and its reply.
//
// Nothing leaves the queue before the server took it (200 or 204); every
// other answer raises the retry counts of the rows sent and keeps them. A
// pass that stops without sending, for any reason that another event or
// reply would not end, records a failed attempt and re-arms the alarm, so
// that the retry ladder paces the next attempt: the queue is never left
// waiting for an event that may not come, nor tried again in a tight loop.

#include "measurement/engine/VUZUploader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/NoDestroy.h"
#include "foundation/URL.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/consent/ANMTCFClient.h"
#include "measurement/consent/VUZConsentSignals.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/engine/VUZAnsweredUploadRecord.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

namespace Batch = ANMPBMeasurementBatchField;
namespace Bundle = ANMPBMeasurementBundleField;

// The test for zero of every time of the schedule.
constexpr double kEpsilon = 2.220446049250313e-16;
// How long uploads stay suspended after uploaded bundles could not be deleted.
constexpr double kSuspensionTimeInterval = 3600.0;
// A wait longer than this lets the persisted state go to disk now.
constexpr double kBackgroundTaskInterval = 30.0;
// Requests never use a background session in this build.
constexpr bool kUseBackgroundSession = false;

bool isZero(double value) { return std::fabs(value) < kEpsilon; }

// The host of an origin text, without the brackets of an IPv6 address.
std::string hostOfOrigin(const std::string& origin) {
  const auto url = ns::URL::URLWithString(origin);
  std::string host = url ? url->host() : std::string();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

VUZMonitor& uploaderMonitor() { return VUZMeasurementMonitor(); }

std::optional<std::string> nonEmptyString(NANOMessageRef message, std::int32_t index) {
  auto text = NANOGetString(message, index);
  if (text && text->empty()) text.reset();
  return text;
}

// The uptime at which uploads are suspended; never 0, which means "not suspended".
double suspensionUptime() { return std::max(ns::Clock::uptime(), 1e-6); }

// Whether the queued bundle holds a first open ("_f"), also among events it
// keeps encoded.
bool isFirstOpen(const VUZBundleRowIDPair& entry) {
  return VUZIsFirstOpenBundle(entry.bundle) || VUZEncodedEventsHoldName(entry.encodedEvents, "_f");
}

// A queued bundle's encoding, its fields kept as stored and its events kept
// encoded put back where the encoder writes them: the bytes the bundle
// holding them would encode to.
std::optional<ns::Data> bundleEncoding(const VUZBundleRowIDPair& entry) {
  auto encoding = entry.bundle->protoBuffer();
  if (encoding && !entry.keptFields.empty()) encoding = VUZMergeEncodedFields(*encoding, entry.keptFields);
  if (!encoding || entry.encodedEventCount == 0) return encoding;
  return VUZSpliceEncodedFields(*encoding, nano::kSchemaMeasurementBundle.fields[Bundle::events].tag,
                                entry.encodedEvents);
}

// The bundle fields a pass reads or writes: the batch filter's app and
// device IDs, what the consent stamping, the data controls and the batch's
// consent check read and write, the retry count, the upload time, library
// version and checksum. Every other field goes out as it was stored.
bool isStampedBundleField(std::uint32_t tag) {
  static const std::vector<std::uint32_t>& stamped = ns::neverDestroyed<std::vector<std::uint32_t>>([] {
    const std::int32_t fields[] = {
        Bundle::user_attributes,      Bundle::upload_timestamp_millis,   Bundle::os_version,
        Bundle::device_model,         Bundle::app_id,                    Bundle::uploading_library_version,
        Bundle::resettable_device_id, Bundle::limited_ad_tracking,       Bundle::app_instance_id,
        Bundle::vendor_device_id,     Bundle::audience_evaluation_results, Bundle::retry_count,
        Bundle::checksum,             Bundle::consent_signals,           Bundle::apple_consent_status,
        Bundle::session_stitching_token, Bundle::redacted_fields,        Bundle::ephemeral_app_instance_id,
        Bundle::consent_diagnostics,  Bundle::is_dma_region,             Bundle::core_platform_services,
        Bundle::sbt_micros,
    };
    std::vector<std::uint32_t> tags;
    for (const std::int32_t field : fields) tags.push_back(nano::kSchemaMeasurementBundle.fields[field].tag);
    std::sort(tags.begin(), tags.end());
    return tags;
  }());
  return std::binary_search(stamped.begin(), stamped.end(), tag);
}

// Off: every queued bundle is decoded whole, as before the fields were kept.
std::atomic<bool> keepsUnstampedFields{true};

}  // namespace

std::string VUZUploadReachabilityHost() {
  const char* upload = std::getenv(kVUZUploadOriginVariable);
  if (upload && *upload) {
    std::string host = hostOfOrigin(upload);
    if (!host.empty()) return host;
  }
  return hostOfOrigin(std::string(kVUZCollectionOrigin));
}

VUZUploader::VUZUploader(std::shared_ptr<VUZUploaderHost> host, VUZUploadScheduleSource& scheduleSource,
                         std::shared_ptr<VUZPersistedConfig> persistedConfig, std::shared_ptr<DUVNetwork> network,
                         std::shared_ptr<VUZScheduler> scheduler, std::shared_ptr<VUZAlarm> alarm,
                         std::string answeredUploadRecordPath,
                         std::weak_ptr<DUVNetworkReachabilityDelegate> reachabilityDelegate)
    : host_(std::move(host)),
      scheduleSource_(scheduleSource),
      persistedConfig_(std::move(persistedConfig)),
      network_(std::move(network)),
      scheduler_(std::move(scheduler)),
      alarm_(std::move(alarm)),
      answeredUploadRecordPath_(std::move(answeredUploadRecordPath)),
      reachabilityDelegate_(std::move(reachabilityDelegate)) {}

void VUZUploader::setKeepsUnstampedFieldsForTesting(bool keeps) { keepsUnstampedFields = keeps; }

void VUZUploader::assertOnWorkerQueue() const { dispatch::assertOnQueue(scheduler_->workerQueue()); }

bool VUZUploader::hasDataToUpload(const VUZUploaderInputs& inputs, VUZUploadScheduleInputs* stored) {
  return inputs.database && scheduleSource_.hasDataToUpload(*inputs.database, stored);
}

const std::optional<std::vector<std::int64_t>>& VUZUploader::uploadingBundleIDs() const {
  assertOnWorkerQueue();
  return uploadingBundleIDs_;
}

void VUZUploader::setUploadingBundleIDs(std::optional<std::vector<std::int64_t>> rowIDs) {
  assertOnWorkerQueue();
  uploadingBundleIDs_ = std::move(rowIDs);
  batchRowsWiped_ = false;
}

void VUZUploader::forgetRowsOfBatchInFlight() {
  assertOnWorkerQueue();
  if (uploadingBundleIDs_ && !uploadingBundleIDs_->empty()) batchRowsWiped_ = true;
  if (answerRecording_) {
    dispatch::MutexLock lock(answerRecording_->mutex);
    answerRecording_->open = false;
  }
}

void VUZUploader::endBatch() {
  uploadingBundleIDs_.reset();
  batchRowsWiped_ = false;
}

double VUZUploader::suspendedUploadTimestamp() const {
  assertOnWorkerQueue();
  return suspendedUploadTimestamp_;
}

void VUZUploader::setSuspendedUploadTimestamp(double timestamp) {
  assertOnWorkerQueue();
  suspendedUploadTimestamp_ = timestamp;
}

// An attempt that could not even be sent: it counts as failed, so that the
// retry ladder spaces the next one.
void VUZUploader::giveUpForNow(const VUZUploaderInputs& inputs) {
  persistedConfig_->setLastFailedUploadTimestamp(ns::Clock::now());
  updateSchedule(inputs);
}

void VUZUploader::terminateBackgroundTask() { persistedConfig_->synchronizeToDisk(); }

// ---------------------------------------------------------------------------
// The schedule

double VUZUploader::nextUploadingTime(const VUZUploaderInputs& inputs) {
  assertOnWorkerQueue();
  if (!inputs.database || !inputs.settings) return 0;
  return nextUploadingTime(inputs, scheduleSource_.scheduleInputs(*inputs.database));
}

double VUZUploader::nextUploadingTime(const VUZUploaderInputs& inputs, const VUZUploadScheduleInputs& stored) {
  const auto& settings = inputs.settings;
  if (!settings) return 0;
  const double now = ns::Clock::now();
  const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
  // A failure written while the clock ran ahead lies in the future once the
  // clock is set right; taken as it is, the ladder would climb past it and
  // hold every upload until the clock caught up. It counts as one now.
  const double lastFailure = std::min(persistedConfig_->lastFailedUploadTimestamp(), now);

  const double latest = std::max(stored.latestRawEventTime, stored.latestBundleTime);
  if (isZero(latest)) return 0;

  const bool debug = uploaderMonitor().isDebugModeEnabled();
  const bool realtime = debug || stored.realtimeBundles || stored.realtimeRawEvents;
  const double interval = realtime ? settings->uploadingRealTimeInterval() : settings->uploadingInterval();

  const double base = now - std::fabs(latest - now);
  double t = std::fabs(now - lastSuccess) < interval ? lastSuccess + interval
                                                     : base + settings->uploadingInitialDelayInterval();
  if (lastFailure >= base) {
    const std::int32_t rungs = settings->uploadingRetryCount();
    if (rungs <= 0) return 0;
    const double retry = settings->uploadingRetryInterval();
    double step = retry;
    for (std::int32_t i = 0; i < rungs; ++i, step *= 2) {
      t += step;
      if (t > lastFailure) return t;
    }
    // Past the last rung the attempts go on at its spacing: data that waits
    // for no new event is still sent before it ages out of the queue.
    const double spacing = step / 2;
    if (!(spacing > 0) || !std::isfinite(spacing)) return 0;
    return t + (std::floor((lastFailure - t) / spacing) + 1) * spacing;
  }
  if (debug) t = std::min(t, base + settings->uploadingDebugModeInterval());
  return t;
}

void VUZUploader::updateSchedule(const VUZUploaderInputs& inputs) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  assertOnWorkerQueue();
  const auto stopWaiting = [this] {
    alarm_->cancel();
    if (network_) network_->setReachabilityDelegate({});
    terminateBackgroundTask();
  };
  // A disabled engine uploads nothing, also when a reply arrives after it
  // was disabled.
  if (!inputs.enabled || !inputs.database) {
    stopWaiting();
    return;
  }
  if (!isZero(suspendedUploadTimestamp_)) {
    const double elapsed = std::fabs(ns::Clock::uptime() - suspendedUploadTimestamp_);
    if (elapsed < kSuspensionTimeInterval) {
      uploaderMonitor().logWithLevel(3, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
                             kSuspensionTimeInterval - elapsed);
      stopWaiting();
      return;
    }
    suspendedUploadTimestamp_ = 0;
  }
  const auto& settings = inputs.settings;
  // What waits and what the schedule reads of it, asked once.
  VUZUploadScheduleInputs stored;
  if (!hasDataToUpload(inputs, &stored)) {
    if (settings->activateNewSnapshot()) host_->fetchSBT();
    uploaderMonitor().logWithLevel(8, 23024, "No data to upload. Upload task will not be scheduled");
    stopWaiting();
    return;
  }
  double t = nextUploadingTime(inputs, stored);
  if (isZero(t)) {
    uploaderMonitor().logWithLevel(8, 23025, "No next uploading time. Upload task will not be scheduled");
    stopWaiting();
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    uploaderMonitor().logWithLevel(8, 23026, "No network. Upload task will not be scheduled");
    // A change of reachability schedules again.
    if (network_) network_->setReachabilityDelegate(reachabilityDelegate_);
    alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  network_->setReachabilityDelegate({});
  const double now = ns::Clock::now();
  // A back-off written while the clock ran ahead starts now, not at a
  // moment the clock has yet to reach (see nextUploadingTime).
  const double backoff = std::min(persistedConfig_->lastBackoffTimestamp(), now);
  const double backoffInterval = settings->uploadingBackoffInterval();
  if (!isZero(backoff) && backoffInterval > now - backoff) t = std::max(backoff + backoffInterval, t);

  if (const auto pending = alarm_->scheduledTimestamp();
      pending && !isZero(pending->timeIntervalSince1970) && t >= pending->timeIntervalSince1970) {
    const double wait = pending->timeIntervalSince1970 - now;
    uploaderMonitor().logWithLevel(8, 23027, "Do not schedule an upload task. Task already exists. Will be executed in seconds",
                           wait);
    if (wait > kBackgroundTaskInterval) terminateBackgroundTask();
    return;
  }
  double delay = t - now;
  if (isZero(delay)) delay = 0.001;
  alarm_->runAfterDelay(delay, [weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) {
      self->scheduler_->scheduleOnWorkerQueueBlockID("VUZMeasurement:1854", [weakSelf] {
        const auto uploader = weakSelf.lock();
        if (!uploader) return;
        if (const VUZUploaderInputs inputs = uploader->host_->inputs(); inputs.engine) uploader->uploadData(inputs);
      });
    }
  });
  uploaderMonitor().logWithLevel(8, 23028, "Upload task scheduled to be executed in approx. (s)", delay);
  if (delay > kBackgroundTaskInterval) terminateBackgroundTask();
}

void VUZUploader::uploadDataOrRegisterAlarm(const VUZUploaderInputs& inputs) {
  assertOnWorkerQueue();
  if (network_ && network_->isNetworkConnected() && hasDataToUpload(inputs)) {
    uploadData(inputs);
  } else {
    updateSchedule(inputs);
  }
}

bool VUZUploader::isNetworkRequestPending() const {
  assertOnWorkerQueue();
  return isNetworkRequestPending_;
}

bool VUZUploader::isNetworkReadyForRequest() {
  assertOnWorkerQueue();
  const bool busy = network_ && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_) return !busy;
  if (!busy) uploaderMonitor().logWithLevel(1, 23041, "Analytics is uploading but network is not uploading");
  return false;
}

void VUZUploader::takeNetwork() {
  assertOnWorkerQueue();
  isNetworkRequestPending_ = true;
}

void VUZUploader::releaseNetwork() {
  assertOnWorkerQueue();
  isNetworkRequestPending_ = false;
}

// ---------------------------------------------------------------------------
// The upload

void VUZUploader::uploadData(const VUZUploaderInputs& inputs) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  assertOnWorkerQueue();
  if (!passMayStart(inputs)) return;
  host_->makeOwedReset();
  bundleWaitingEvents(*inputs.settings);
  const auto queued = queuedBundles(inputs);
  if (!queued) return;
  const auto to = destination(*inputs.settings);
  if (!to) {
    giveUpForNow(inputs);
    return;
  }
  stampConsent(inputs, *queued);
  auto batch = packBatch(inputs, *queued, to->serverSideTagging);
  if (!batch) {
    giveUpForNow(inputs);
    return;
  }
  send(inputs, *to, std::move(*batch));
}

bool VUZUploader::passMayStart(const VUZUploaderInputs& inputs) {
  // Once the process is ending no transfer starts: a pass now could only
  // fail, and a failed attempt recorded after the last event would put the
  // next start's upload a retry interval away. The rows go at the next start.
  if (VUZShutdownHasBegun()) return false;
  if (!inputs.enabled || !inputs.database) return false;
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule(inputs);
    return false;
  }
  uploaderMonitor().logWithLevel(8, 23033, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    // The exchange in flight schedules again when it ends.
    uploaderMonitor().logWithLevel(8, 23034, "Network operation is pending. Ignoring upload request");
    return false;
  }
  // A deferred deep link postponed behind an earlier exchange goes first;
  // its reply schedules this upload again.
  if (host_->requestPostponedDeferredDeepLink() && isNetworkRequestPending_) return false;
  if (!network_ || !network_->isNetworkConnected()) {
    uploaderMonitor().logWithLevel(7, 23035, "Network not connected, ignoring upload request");
    updateSchedule(inputs);
    return false;
  }
  return true;
}

void VUZUploader::bundleWaitingEvents(VUZRemoteConfig& settings) {
  if (settings.isExpired()) return;
  const std::int32_t passes = settings.maxBundlesCreatedPerIteration();
  for (std::int32_t made = 0; made < passes && host_->bundleRawEvents(); ++made) {
  }
}

std::optional<std::vector<VUZBundleRowIDPair>> VUZUploader::queuedBundles(const VUZUploaderInputs& inputs) {
  const auto& settings = inputs.settings;
  ns::Error error;
  // The events go out as they are stored, and so does every field the pass
  // does not stamp: they are not decoded.
  auto queued = inputs.database->queryBundlesForUploadWithCountLimit(
      settings->uploadMaxBundlesLimit(), settings->uploadMaxSizeLimitBytes(), &error,
      keepsUnstampedFields.load() ? VUZKeptBundleField([](std::uint32_t tag) { return !isStampedBundleField(tag); })
                                  : VUZKeptBundleField());
  if (!queued) {
    uploaderMonitor().logWithLevel(1, 23036, "Failed to query bundles. Error", error);
    terminateBackgroundTask();
    giveUpForNow(inputs);
    return std::nullopt;
  }
  if (!queued->empty()) return queued;
  if (settings->activateNewSnapshot()) host_->fetchSBT();
  uploaderMonitor().logWithLevel(8, 23037, "No data to upload");
  if (settings->isExpired()) {
    // The fetch's reply schedules the uploads again.
    host_->fetchRemoteConfig();
  } else if (hasDataToUpload(inputs)) {
    // Raw events that made no bundle in this pass (a run rejected whole
    // ends the bundling, or the bundling failed) still wait: they are
    // tried again on the retry ladder rather than left for the next event.
    giveUpForNow(inputs);
  } else {
    terminateBackgroundTask();
  }
  return std::nullopt;
}

std::optional<VUZUploader::Destination> VUZUploader::destination(VUZRemoteConfig& settings) {
  Destination to;
  to.url = settings.uploadURL();
  to.serverSideTagging = settings.SSTUploadEnabled();
  if (!to.serverSideTagging) return to;
  to.url = settings.SSTUploadURL();
  if (!to.url) {
    uploaderMonitor().logWithLevel(1, 23263, "Unable to get a valid SST upload URL.");
    return std::nullopt;
  }
  if (const auto sst = settings.SSTUploadHTTPHeaders()) {
    for (const auto& [name, value] : *sst) {
      if (value.isString()) to.headers[name] = value.asString();
    }
  }
  if (const auto preview = VUZSSTPreviewHeaders()) {
    for (const auto& [name, value] : *preview) {
      if (value.isString()) to.headers[name] = value.asString();
    }
  }
  return to;
}

void VUZUploader::stampConsent(const VUZUploaderInputs& inputs, const std::vector<VUZBundleRowIDPair>& queued) {
  if (inputs.tcfClient) inputs.tcfClient->setConsentFromTCFData();
  const std::string signals = VUZConsentSettingsUtil::consentSignals();
  const std::string diagnostics = VUZConsentSettingsUtil::consentDiagnostics();
  const bool adUserDataDenied = VUZConsentSettingsUtil::isAdUserDataDenied();
  const auto npaAttribute = inputs.database->userAttributeWithName("_npa", nullptr);
  const auto npa = npaAttribute ? npaAttribute->protoUserAttribute() : nullptr;
  const VUZIdentitySnapshot identityFacts =
      inputs.identity ? VUZIdentitySnapshot::fromIdentity(*inputs.identity) : VUZIdentitySnapshot{};
  bool overwrite = signals.find('0') != std::string::npos;
  for (const auto& entry : queued) {
    if (!overwrite) overwrite = isFirstOpen(entry);
    VUZUpdateConsentSignalsAndIdentifiers(entry.bundle, signals, *inputs.settings, identityFacts, overwrite);
    VUZUpdateDMAConsentSignals(entry.bundle, diagnostics, adUserDataDenied, npa, *inputs.settings, overwrite);
  }
}

std::optional<VUZUploader::PackedBatch> VUZUploader::packBatch(const VUZUploaderInputs& inputs,
                                                         const std::vector<VUZBundleRowIDPair>& queued,
                                                         bool serverSideTagging) {
  const auto& settings = inputs.settings;
  const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
  if (!isZero(lastSuccess)) {
    uploaderMonitor().logWithLevel(8, 23038, "Uploading events. Elapsed time since last successful upload (s)",
                           std::fabs(ns::Clock::now() - lastSuccess));
  }

  const auto appID = NANOGetString(queued.front().bundle, Bundle::app_id);
  std::optional<std::string> resettableDeviceID;
  std::optional<std::string> vendorDeviceID;
  for (const auto& entry : queued) {
    resettableDeviceID = nonEmptyString(entry.bundle, Bundle::resettable_device_id);
    if (resettableDeviceID) break;
    vendorDeviceID = nonEmptyString(entry.bundle, Bundle::vendor_device_id);
    if (vendorDeviceID) break;
  }
  const auto filtered = filteredBundlesWithCompatibleAppID(appID, resettableDeviceID, vendorDeviceID, queued);

  const std::int64_t uploadMillis = VUZMillisecondsFromSeconds(ns::Clock::now());
  const auto reference = filtered.size() >= 2 ? filtered.front().bundle : nullptr;
  const std::vector<std::string> dataControls = settings->dataControls();
  const bool checksum = settings->checksumEnabled();
  // The batch is encoded bundle by bundle, each behind its field's key:
  // the bytes the batch message holding them would encode to.
  const std::uint32_t bundlesTag = nano::kSchemaMeasurementBatch.fields[Batch::bundles].tag;
  ns::Data bundleFields;
  std::vector<std::int64_t> rowIDs;
  rowIDs.reserve(filtered.size());
  bool encoded = true;
  for (const auto& entry : filtered) {
    const auto& bundle = entry.bundle;
    NANOSetInt64(bundle, Bundle::uploading_library_version, VUZIdentity::zadIvuredozuroLibraryVersion());
    NANOSetInt64(bundle, Bundle::upload_timestamp_millis, uploadMillis);
    if (inputs.identity) VUZUpdateDataControls(bundle, dataControls, *inputs.identity);
    if (checksum) {
      NANOClearField(bundle, Bundle::checksum);
      if (const auto encoding = bundleEncoding(entry)) NANOSetInt64(bundle, Bundle::checksum, vuz_64LSBMD5(*encoding));
    }
    if (reference && bundle != reference && !VUZBundlesHaveCompatibleConsentState(reference, bundle)) break;
    if (const auto encoding = bundleEncoding(entry)) {
      VUZAppendMessageField(bundleFields, bundlesTag, *encoding);
    } else {
      encoded = false;
    }
    rowIDs.push_back(entry.rowID);
  }
  if (rowIDs.empty()) {
    uploaderMonitor().logWithLevel(2, 23046, "Bundle list is empty. Cancelling upload");
    return std::nullopt;
  }

  auto batch = ANMPBMeasurementBatch::initWithMessageInfo();
  if (batch && serverSideTagging) {
    if (const auto subdomain = settings->uploadSubdomain(); subdomain && !subdomain->empty()) {
      NANOSetString(batch, Batch::upload_subdomain, *subdomain);
    }
  }
  const auto batchEncoding = encoded && batch ? batch->protoBuffer() : std::nullopt;
  auto payload = batchEncoding ? VUZSpliceEncodedFields(*batchEncoding, bundlesTag, bundleFields) : std::nullopt;
  if (!payload) {
    uploaderMonitor().logWithLevel(1, 23363, "Unable to build the upload batch. Bundles",
                           static_cast<std::int64_t>(rowIDs.size()));
    return std::nullopt;
  }
  // The batch as a message only for a report that is kept.
  if (uploaderMonitor().isReported(7)) {
    uploaderMonitor().logWithLevel(7, 23039, "Measurement data sent to network. Timestamp (ms), data", uploadMillis,
                           ns::Value(ANMPBMeasurementBatch::initWithBuffer(*payload)));
  }
  return PackedBatch{std::move(*payload), std::move(rowIDs)};
}

void VUZUploader::send(const VUZUploaderInputs& inputs, const Destination& to, PackedBatch batch) {
  // Sent while an earlier batch's rows are held, the reply to one would
  // delete or count the rows of the other. Nothing else re-arms the alarm
  // here, so the attempt counts as failed and waits for its rung.
  if (!setUploadInProgressWithBundleIDs(batch.rowIDs)) {
    giveUpForNow(inputs);
    return;
  }

  const double failedBefore = persistedConfig_->lastFailedUploadTimestamp();
  failedUploadBeforeAttempt_ = failedBefore;
  persistedConfig_->setLastFailedUploadTimestamp(ns::Clock::now());
  // The reply schedules the next upload; an alarm armed before this upload
  // (one on resign, or one re-armed while bundling) would otherwise fire
  // regardless of what the reply asks, a back-off included.
  alarm_->cancel();
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(inputs.settings->networkTimeout());
  // The reply's body is never read: a long one is cut at a small cap (the
  // status, already in hand, still decides, and the cut is no network
  // error), never held up to the client's own limit or to the cap an earlier
  // fetch set.
  network_->setMaximumResponseBodyBytes(VUZUploadMaxReplyBytes, true);
  // The collector's answer is recorded on the transfer thread the moment it
  // is known: the completion below reaches this queue only after two more
  // thread wake-ups, and a process killed in between would send the answered
  // batch again at its next start. Same statuses as the completion's delete.
  // Not once a wipe took the batch's rows (forgetRowsOfBatchInFlight).
  answerRecording_ = std::make_shared<AnswerRecording>();
  auto recordAnswer = [path = answeredUploadRecordPath_, rowIDs = batch.rowIDs, recording = answerRecording_](
                          const std::shared_ptr<ns::HTTPURLResponse>& response, const std::optional<ns::Error>&) {
    const std::int64_t status = response ? response->statusCode() : 0;
    if (status != kDUVNetworkHTTPStatusOK && status != kDUVNetworkHTTPStatusNoContent) return;
    dispatch::MutexLock lock(recording->mutex);
    if (!recording->open) return;
    // Not written (a full disk): the completion deletes the rows all the same.
    VUZAnsweredUploadRecord::write(path, rowIDs);
  };
  const auto sessionID = network_->postURL(
      to.url, to.headers, batch.payload, scheduler_->workerQueue(), kUseBackgroundSession,
      [weakSelf = weak_from_this()](std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data>,
                                    std::optional<ns::Error> error) {
        const auto self = weakSelf.lock();
        if (!self) return;
        const VUZUploaderInputs inputs = self->host_->inputs();
        if (!inputs.engine) return;
        self->isNetworkRequestPending_ = false;
        self->networkUploadCompletionHandlerWithResponse(inputs, response, error);
      },
      std::move(recordAnswer));
  if (!sessionID) {
    // The client reports the failure through the completion, which counts a
    // retry for the rows held until then.
    uploaderMonitor().logWithLevel(2, 23040, "Unable to create network session.");
    // Refused because the shutdown began while this pass bundled: no attempt
    // was made, and none may be recorded after the last event (see above).
    if (VUZShutdownHasBegun()) persistedConfig_->setLastFailedUploadTimestamp(failedBefore);
  }
}

// The pass marked its attempt failed as it sent the batch, so that a kill
// counts. The shutdown cancels the batch in flight (its rows stay and go at
// the next start): that cancel is no failed attempt, and the mark goes back
// to what it was. Left, it would be later than events logged before the pass
// but stored after it (a worker behind its callers, as on a loaded machine),
// and the next start would hold those events a retry interval (30 minutes by
// default) instead of sending them. The cancel's completion may never reach
// the closed worker queue, so the shutdown also calls this at the close.
void VUZUploader::forgetUploadAttemptCutByShutdown() {
  assertOnWorkerQueue();
  if (!uploadingBundleIDs_ || uploadingBundleIDs_->empty()) return;
  endBatch();
  persistedConfig_->setLastFailedUploadTimestamp(failedUploadBeforeAttempt_);
}

std::vector<VUZBundleRowIDPair> VUZUploader::filteredBundlesWithCompatibleAppID(
    const std::optional<std::string>& appID, const std::optional<std::string>& resettableDeviceID,
    const std::optional<std::string>& vendorDeviceID, const std::vector<VUZBundleRowIDPair>& bundlesToUpload) {
  const bool hasResettable = resettableDeviceID && !resettableDeviceID->empty();
  const bool hasVendor = vendorDeviceID && !vendorDeviceID->empty();
  if (hasResettable && hasVendor) {
    uploaderMonitor().logWithLevel(2, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  const std::string key = hasResettable ? *resettableDeviceID : hasVendor ? *vendorDeviceID : std::string();
  const std::int32_t field = hasResettable ? Bundle::resettable_device_id : Bundle::vendor_device_id;
  std::vector<VUZBundleRowIDPair> run;
  for (const auto& entry : bundlesToUpload) {
    // The first bundle always forms a batch: the others are measured against it.
    if (!run.empty()) {
      const auto device = nonEmptyString(entry.bundle, field);
      if (device && !key.empty() && *device != key) break;
      if (NANOGetString(entry.bundle, Bundle::app_id) != appID) break;
    }
    run.push_back(entry);
  }
  return run;
}

bool VUZUploader::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs) {
  assertOnWorkerQueue();
  if (uploadingBundleIDs_ && !uploadingBundleIDs_->empty()) {
    uploaderMonitor().logWithLevel(2, 23047, "Set uploading progress before finishing the previous upload");
    return false;
  }
  uploadingBundleIDs_ = rowIDs;
  batchRowsWiped_ = false;
  return true;
}

void VUZUploader::networkUploadCompletionHandlerWithResponse(const VUZUploaderInputs& inputs,
                                                             const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                             const std::optional<ns::Error>& error) {
  assertOnWorkerQueue();
  const std::int64_t code = response ? response->statusCode() : 0;
  const double now = ns::Clock::now();
  const ns::Value errorContext = error ? ns::Value(std::make_shared<ns::ErrorObject>(*error)) : ns::Value();
  if (code != kDUVNetworkHTTPStatusOK && code != kDUVNetworkHTTPStatusNoContent) {
    if (VUZShutdownHasBegun()) {
      // No answer: the shutdown's cancel, which is no failed attempt (see
      // forgetUploadAttemptCutByShutdown). A refusal that came as the process
      // ends stays recorded as the attempt marked itself when it began, as a
      // kill leaves it. Either way the rows keep their retry counts and go at
      // the next start.
      if (code == 0) {
        forgetUploadAttemptCutByShutdown();
      } else {
        endBatch();
      }
      return;
    }
    persistedConfig_->setLastFailedUploadTimestamp(now);
    if (code == kDUVNetworkHTTPStatusCodeUnavailable || code == kDUVNetworkHTTPStatusCodeCannotAcceptTraffic) {
      persistedConfig_->setLastBackoffTimestamp(now);
    }
    uploaderMonitor().logWithLevel(7, 23043, "Network upload failed. Will retry later. Code, error", code, errorContext);
    incrementRetryCounter(inputs);
    endBatch();
    updateSchedule(inputs);
    return;
  }
  // The collector has the batch: its rows leave the queue first, in a
  // commit of their own, before anything else is recorded or scheduled. Until
  // then a process that dies sends the batch again.
  bool removed = true;
  if (!batchRowsWiped_ && uploadingBundleIDs_ && !uploadingBundleIDs_->empty()) {
    removed = removeBundlesFromDatabaseWithIDs(inputs.database.get(), *uploadingBundleIDs_);
  }
  endBatch();
  // The transfer thread's record of the answer has done its part once the
  // rows are gone; it goes before any new row could take their IDs. When the
  // delete failed, the rows go again (as they did before the record).
  VUZAnsweredUploadRecord::remove(answeredUploadRecordPath_);
  uploaderMonitor().logWithLevel(7, 23044, "Successful upload. Got network response. Code, size", code,
                         response->expectedContentLength());
  persistedConfig_->setLastSuccessfulUploadTimestamp(now);
  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);
  if (removed) {
    suspendedUploadTimestamp_ = 0;
  } else {
    uploaderMonitor().logWithLevel(1, 23045, "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
                           kSuspensionTimeInterval);
    suspendedUploadTimestamp_ = suspensionUptime();
  }
  updateSchedule(inputs);

  const auto& settings = inputs.settings;
  if (network_ && network_->isNetworkConnected() && hasDataToUpload(inputs)) {
    uploadData(inputs);
  } else if (!settings || !settings->isExpired()) {
    // A set-membership query held back while this upload had the network
    // goes out now that the upload is over.
    if (!host_->retrievePostponedPSMResponse()) updateSchedule(inputs);
  } else {
    uploadData(inputs);
  }
}

bool VUZUploader::removeBundlesFromDatabaseWithIDs(VUZDatabase* database, const std::vector<std::int64_t>& rowIDs) {
  ns::Error error;
  if (!database || !database->deleteBundlesWithRowIDs(rowIDs, &error)) {
    uploaderMonitor().logWithLevel(1, 23122, "Failed to delete bundles from database. Error", error);
    return false;
  }
  return true;
}

void VUZUploader::incrementRetryCounter(const VUZUploaderInputs& inputs) {
  assertOnWorkerQueue();
  const auto& database = inputs.database;
  if (!database || batchRowsWiped_ || !uploadingBundleIDs_ || uploadingBundleIDs_->empty()) return;
  ns::Error error;
  if (!database->incrementRetryCounterForBundlesWithIDs(*uploadingBundleIDs_, &error)) {
    uploaderMonitor().logWithLevel(2, 23166, "Failed to update the bundles' retry counts. Error", error);
  }
}
