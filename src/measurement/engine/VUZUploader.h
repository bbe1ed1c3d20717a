#pragma once
// VUZUploader: the engine's upload. It works out when the next upload is
// due and arms the upload alarm for it; each pass packs the oldest queued
// bundles, stamped with the consent, data controls and upload time of the
// moment, into one batch and POSTs it; the reply deletes the batch's rows
// (200, 204) or raises their retry counts, and records the failure and the
// server's back-off that the schedule then honours.
//
// State it owns: the row IDs of the batch in flight (none between uploads),
// the failure mark from before that batch's attempt, and the suspension
// after uploaded rows could not be deleted. The persisted times (last
// success, failure, back-off) are the persisted configuration's.
//
// Threads. Everything runs on the worker queue and asserts it; the network
// client calls the reply on the worker queue, and the alarm's fire queues
// the pass there. Work that outlives a call (the reply, the alarm) holds the
// uploader weakly and then its host (VUZUploaderHost::retain): once either
// is gone it does nothing.
//
// What it needs of the engine it asks its host: the engine's parts that a
// start or a wipe makes again (database, remote settings, identity),
// bundling, the other exchanges of the engine's one network client, and
// the engine's own follow-ups (configuration fetch, background task).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "foundation/Error.h"

class VUZAlarm;
class VUZDatabase;
class VUZIdentity;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZScheduler;
struct VUZBundleRowIDPair;

// The most of a reply's body the upload's transfer keeps. The reply's status
// alone decides (200 and 204 are a success); its body is never read, and a
// longer one is cut here rather than held up to the client's own limit.
inline constexpr std::size_t VUZUploadMaxReplyBytes = 64 * 1024;

// What the schedule asks of the stored data.
struct VUZUploadScheduleInputs {
  double latestRawEventTime = 0;  // seconds since 1970; 0: none
  double latestBundleTime = 0;
  bool realtimeBundles = false;
  bool realtimeRawEvents = false;
};

// The engine as the uploader sees it. Each call is made on the worker queue.
class VUZUploaderHost {
 public:
  virtual ~VUZUploaderHost() = default;
  // Keeps the host alive for one work item of the reply or the alarm; none
  // once it is gone (the work item then does nothing).
  virtual std::shared_ptr<void> retain() = 0;
  // Enabled, or being enabled by the start now running.
  virtual bool isEnabledOnWorkerQueue() = 0;
  // None before the start made them.
  virtual std::shared_ptr<VUZDatabase> database() = 0;
  virtual std::shared_ptr<VUZRemoteConfig> remoteConfig() = 0;
  virtual std::shared_ptr<VUZIdentity> identity() = 0;
  virtual VUZUploadScheduleInputs scheduleInputs() = 0;
  // Raw events or queued bundles wait.
  virtual bool hasDataToUpload() = 0;
  // The engine's schedule update: VUZUploader::updateSchedule, unless the
  // engine defers it (inside a commit of events, which schedules once).
  virtual void updateSchedule() = 0;
  // One bundling pass; whether it made a bundle.
  virtual bool bundleRawEvents() = 0;
  virtual void fetchSBT() = 0;
  virtual void fetchRemoteConfig() = 0;
  virtual void terminateBackgroundTask() = 0;
  virtual void tcfClientSetConsentFromData() = 0;
  // Deletes the rows in their own commit; false on a failure.
  virtual bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) = 0;
  // Where the transfer thread records a batch the collector answered.
  virtual std::string answeredUploadRecordPath() = 0;
  // The flag of the engine's one exchange in flight (upload, configuration
  // fetch, deferred deep link).
  virtual bool isNetworkRequestPending() = 0;
  virtual void setIsNetworkRequestPending(bool pending) = 0;
  // Sends a deferred deep link postponed behind an earlier exchange; false
  // when none was postponed.
  virtual bool requestPostponedDeferredDeepLink() = 0;
  // Sends a set-membership query held back while an upload had the
  // network; false when none was.
  virtual bool retrievePostponedPSMResponse() = 0;
  // Told of reachability changes while no upload can be armed for want of a network.
  virtual std::weak_ptr<DUVNetworkReachabilityDelegate> reachabilityDelegate() = 0;
};

class VUZUploader : public std::enable_shared_from_this<VUZUploader> {
 public:
  // `network` may be none: then nothing is ever sent (the schedule waits).
  VUZUploader(std::shared_ptr<VUZUploaderHost> host, std::shared_ptr<VUZPersistedConfig> persistedConfig,
              std::shared_ptr<DUVNetwork> network, std::shared_ptr<VUZScheduler> scheduler,
              std::shared_ptr<VUZAlarm> alarm);
  VUZUploader(const VUZUploader&) = delete;
  VUZUploader& operator=(const VUZUploader&) = delete;

  // ---- The schedule ----
  // Arms, keeps or cancels the upload alarm for the next due time; its fire
  // queues uploadData ("VUZMeasurement:1854").
  void updateSchedule();
  // Seconds since 1970 of the next upload, 0 when none is due.
  double nextUploadingTime();
  // Uploads at once when connected with data waiting, else the host's updateSchedule.
  void uploadDataOrRegisterAlarm();
  // No exchange of the engine is pending and the client runs no request.
  bool isNetworkReadyForRequest();

  // ---- The upload ----
  // One pass: bundling, the oldest queued bundles stamped into one batch,
  // the POST. A pass that stops without sending, for a reason no event or
  // reply would end, records a failed attempt and schedules again.
  void uploadData();
  // The leading entries that may share one batch: the first always, then
  // each while its app ID equals the first's and its device ID (the given
  // kind) is empty or the given one. Both IDs given: none (23042).
  static std::vector<VUZBundleRowIDPair> filteredBundlesWithCompatibleAppID(
      const std::optional<std::string>& appID, const std::optional<std::string>& resettableDeviceID,
      const std::optional<std::string>& vendorDeviceID, const std::vector<VUZBundleRowIDPair>& bundlesToUpload);
  // Takes the row IDs of the batch in flight; false (23047) while an earlier
  // batch's are still held, which then stay.
  bool setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs);
  // The reply. A 200 or 204 deletes the batch's rows first, in their own
  // commit, then records the times and schedules; any other answer raises
  // their retry counts. During the shutdown a cancel (no answer) is no
  // failed attempt.
  void networkUploadCompletionHandlerWithResponse(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                  const std::optional<ns::Error>& error);
  void incrementRetryCounter();
  // For the shutdown, once the worker queue is closed: the batch in flight
  // was cancelled by it; the failure mark goes back to what it was.
  void forgetUploadAttemptCutByShutdown();

  // The database is being wiped while a batch is out: its rows go, and the
  // new database numbers its rows from 1 again. The batch's reply then
  // deletes no row and counts no retry, so that it cannot take rows logged
  // after the wipe; the batch still holds the network until it ends. Its
  // answer is no longer recorded either: a record the transfer thread wrote
  // before this call is the caller's to remove, and none is written after it
  // (a reply racing the wipe would leave one naming the new rows for the
  // next start). Called before the database goes, so that a wipe that fails
  // sends the batch again rather than lose anything.
  void forgetRowsOfBatchInFlight();

  // ---- State ----
  // Row IDs of the batch in flight; none between uploads.
  const std::optional<std::vector<std::int64_t>>& uploadingBundleIDs() const;
  void setUploadingBundleIDs(std::optional<std::vector<std::int64_t>> rowIDs);
  // 0: uploads not suspended; else the uptime they were suspended at.
  double suspendedUploadTimestamp() const;
  void setSuspendedUploadTimestamp(double timestamp);

  // Off: each queued bundle is decoded whole, its unstamped fields too, and
  // encoded again (tests compare both ways). Any thread.
  static void setKeepsUnstampedFieldsForTesting(bool keeps);

 private:
  void assertOnWorkerQueue() const;
  // Records a failed attempt and schedules again: the retry ladder paces the next.
  void giveUpForNow();
  // The batch in flight has ended (answered, refused or cancelled).
  void endBatch();

  // Whether the transfer thread may still record the answer of the batch it
  // carries: shared with that thread, one per batch. The wipe closes it
  // under the lock, so a record is either written before (and removed by the
  // wipe) or never.
  struct AnswerRecording {
    std::mutex mutex;
    bool open = true;
  };

  const std::shared_ptr<VUZUploaderHost> host_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::shared_ptr<DUVNetwork> network_;
  const std::shared_ptr<VUZScheduler> scheduler_;
  const std::shared_ptr<VUZAlarm> alarm_;

  std::optional<std::vector<std::int64_t>> uploadingBundleIDs_;
  // Its rows went with a wipe (forgetRowsOfBatchInFlight).
  bool batchRowsWiped_ = false;
  // The last batch's, from its send until the next batch's.
  std::shared_ptr<AnswerRecording> answerRecording_;
  // The last failed upload's time before the batch in flight marked its own
  // attempt failed (kept for the shutdown's cancel of it).
  double failedUploadBeforeAttempt_ = 0;
  double suspendedUploadTimestamp_ = 0;
};
