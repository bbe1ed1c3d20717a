#pragma once
// VUZUploader: the engine's upload. It works out when the next upload is
// due and arms the upload alarm for it; each pass packs the oldest queued
// bundles, stamped with the consent, data controls and upload time of the
// moment, into one batch and POSTs it; the reply deletes the batch's rows
// (200, 204) or raises their retry counts, and records the failure and the
// server's back-off that the schedule then honours.
//
// State it owns: the upload alarm, the flag of the engine's one network
// exchange in flight (the configuration fetch, the deferred deep link and
// the set-membership queries ask for the network and give it back:
// takeNetwork, releaseNetwork), the row IDs of the batch in flight (none
// between uploads), the failure mark from before that batch's attempt, and
// the suspension after uploaded rows could not be deleted. The persisted
// times (last success, failure, back-off) are the persisted configuration's.
//
// Threads. Everything runs on the worker queue and asserts it; the network
// client calls the reply on the worker queue, and the alarm's fire queues
// the pass there. Work that outlives a call (the reply, the alarm) holds the
// uploader weakly and then takes the engine's inputs from its host, which
// keep the engine alive: once either is gone it does nothing.
//
// What it reads of the engine (enabled, database, remote settings,
// identity, TCF client) is handed in with each call, as VUZUploaderInputs;
// what it asks the engine to do is VUZUploaderHost's few calls: bundling and
// the engine's other exchanges. What the schedule reads of the stored data
// comes from its VUZUploadScheduleSource, the event road, once per schedule.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/engine/VUZUploadScheduleSource.h"

class ANMTCFClient;
class VUZAlarm;
class VUZDatabase;
class VUZIdentity;
class VUZPersistedConfig;
class VUZRemoteConfig;
class VUZScheduler;
struct VUZBundleRowIDPair;

// The host whose reachability a network client of the engine watches: the
// host of the upload origin (TARVOLEN_ORIGIN_UPLOAD when set, so that a
// loopback origin counts as reachable without a default route), else the
// collection service's host. Any thread.
std::string VUZUploadReachabilityHost();

// The most of a reply's body the upload's transfer keeps. The reply's status
// alone decides (200 and 204 are a success); its body is never read.
inline constexpr std::size_t VUZUploadMaxReplyBytes = ns::limits::kUploadReplyBytes;

// What the upload reads of the engine, as it is at the moment of each call:
// handed in by the engine's calls, and asked of the host (inputs) by the
// uploader's own work items (the alarm's fire, the reply).
struct VUZUploaderInputs {
  // Keeps the engine alive while the call runs; none once it is gone (the
  // work item then does nothing).
  std::shared_ptr<void> engine;
  // Enabled, or being enabled by the start now running.
  bool enabled = false;
  // The engine's parts that a start or a wipe makes again; none before the start made them.
  std::shared_ptr<VUZDatabase> database;
  std::shared_ptr<VUZRemoteConfig> settings;
  std::shared_ptr<VUZIdentity> identity;
  // Its stored TCF data is read into the consent before a batch is stamped (none: nothing to read).
  std::shared_ptr<ANMTCFClient> tcfClient;
};

// What the uploader asks of the engine. Each call is made on the worker
// queue, while the engine lives.
class VUZUploaderHost {
 public:
  virtual ~VUZUploaderHost() = default;
  // The engine as it is now; `engine` none once it is gone.
  virtual VUZUploaderInputs inputs() = 0;
  // One bundling pass; whether it made a bundle.
  virtual bool bundleRawEvents() = 0;
  // The engine's other exchanges: the SBT value and the remote configuration
  // fetched; a deferred deep link postponed behind an earlier exchange sent
  // (false when none was); a set-membership query held back while an upload
  // had the network sent (false when none was).
  virtual void fetchSBT() = 0;
  virtual void fetchRemoteConfig() = 0;
  virtual bool requestPostponedDeferredDeepLink() = 0;
  virtual bool retrievePostponedPSMResponse() = 0;
  // Before a pass reads what it sends: a reset folded into a later one and
  // owed until then is made now, so that nothing it wipes is sent.
  virtual void makeOwedReset() {}
};

class VUZUploader : public std::enable_shared_from_this<VUZUploader> {
 public:
  // `scheduleSource`: asked as the host is, only while the engine lives.
  // `network` may be none: then nothing is ever sent (the schedule waits).
  // `alarm`: the upload alarm, which only the uploader arms.
  // `answeredUploadRecordPath`: where the transfer thread records a batch the
  // collector answered. `reachabilityDelegate`: told of reachability changes
  // while no upload can be armed for want of a network.
  VUZUploader(std::shared_ptr<VUZUploaderHost> host, VUZUploadScheduleSource& scheduleSource,
              std::shared_ptr<VUZPersistedConfig> persistedConfig, std::shared_ptr<DUVNetwork> network,
              std::shared_ptr<VUZScheduler> scheduler, std::shared_ptr<VUZAlarm> alarm,
              std::string answeredUploadRecordPath, std::weak_ptr<DUVNetworkReachabilityDelegate> reachabilityDelegate);
  VUZUploader(const VUZUploader&) = delete;
  VUZUploader& operator=(const VUZUploader&) = delete;

  // ---- The schedule ----
  // Arms, keeps or cancels the upload alarm for the next due time; its fire
  // queues uploadData ("VUZMeasurement:1854").
  void updateSchedule(const VUZUploaderInputs& inputs);
  // Seconds since 1970 of the next upload, 0 when none is due.
  double nextUploadingTime(const VUZUploaderInputs& inputs);
  // Uploads at once when connected with data waiting, else updateSchedule.
  void uploadDataOrRegisterAlarm(const VUZUploaderInputs& inputs);
  // No exchange of the engine is pending and the client runs no request.
  bool isNetworkReadyForRequest();

  // ---- The engine's one network exchange in flight ----
  // Set while an upload, a configuration fetch, a deferred deep link or a
  // set-membership query holds the engine's network: uploads wait for it.
  bool isNetworkRequestPending() const;
  // The engine's other exchanges ask for it: each takes the network as it
  // sends its request (having asked isNetworkReadyForRequest where it may
  // wait), and gives it back as its reply arrives.
  void takeNetwork();
  void releaseNetwork();

  // ---- The upload ----
  // One pass: bundling, the oldest queued bundles stamped into one batch,
  // the POST. A pass that stops without sending, for a reason no event or
  // reply would end, records a failed attempt and schedules again.
  void uploadData(const VUZUploaderInputs& inputs);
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
  void networkUploadCompletionHandlerWithResponse(const VUZUploaderInputs& inputs,
                                                  const std::shared_ptr<ns::HTTPURLResponse>& response,
                                                  const std::optional<ns::Error>& error);
  void incrementRetryCounter(const VUZUploaderInputs& inputs);
  // Deletes the queued rows in their own commit; false (23122) on a failure
  // or without a database.
  static bool removeBundlesFromDatabaseWithIDs(VUZDatabase* database, const std::vector<std::int64_t>& rowIDs);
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
  // The upload alarm ("Measurement timer"). Any thread: fixed at creation.
  const std::shared_ptr<VUZAlarm>& alarm() const { return alarm_; }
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
  // Where a batch goes: the collector's URL, or the server-side tagging's
  // with its headers.
  struct Destination {
    std::optional<ns::URL> url;
    ns::HTTPHeaderFields headers;
    bool serverSideTagging = false;
  };
  // A batch ready to send: its encoding and the rows it holds.
  struct PackedBatch {
    ns::Data payload;
    std::vector<std::int64_t> rowIDs;
  };

  void assertOnWorkerQueue() const;
  // Whether raw events or queued bundles wait (none without a database);
  // with `stored`, and when they do, also what the schedule reads of them.
  bool hasDataToUpload(const VUZUploaderInputs& inputs, VUZUploadScheduleInputs* stored = nullptr);
  double nextUploadingTime(const VUZUploaderInputs& inputs, const VUZUploadScheduleInputs& stored);
  // Records a failed attempt and schedules again: the retry ladder paces the next.
  void giveUpForNow(const VUZUploaderInputs& inputs);
  // The batch in flight has ended (answered, refused or cancelled).
  void endBatch();
  // Lets the persisted state go to disk now (a long wait ahead, or nothing to wait for).
  void terminateBackgroundTask();

  // ---- The phases of a pass (uploadData) ----
  // Whether the pass may go on: the process is not ending, the engine is
  // enabled, uploads are not suspended, no other exchange holds the network
  // (a postponed deferred deep link goes first) and it is connected.
  bool passMayStart(const VUZUploaderInputs& inputs);
  // Bundling, unless the remote settings have expired.
  void bundleWaitingEvents(VUZRemoteConfig& settings);
  // The oldest queued bundles; none when there is nothing to send (the pass
  // then ends here, having done what an empty or unreadable queue asks).
  std::optional<std::vector<VUZBundleRowIDPair>> queuedBundles(const VUZUploaderInputs& inputs);
  // None when server-side tagging is on without a valid URL (23263).
  std::optional<Destination> destination(VUZRemoteConfig& settings);
  // The consent and identifiers of this moment, stamped on every bundle.
  void stampConsent(const VUZUploaderInputs& inputs, const std::vector<VUZBundleRowIDPair>& queued);
  // The bundles that may share one batch, stamped, checksummed and encoded;
  // none (the attempt counted as failed) when none could be.
  std::optional<PackedBatch> packBatch(const VUZUploaderInputs& inputs, const std::vector<VUZBundleRowIDPair>& queued,
                                 bool serverSideTagging);
  // Takes the batch's rows and POSTs it; the reply comes to
  // networkUploadCompletionHandlerWithResponse.
  void send(const VUZUploaderInputs& inputs, const Destination& to, PackedBatch batch);

  // Whether the transfer thread may still record the answer of the batch it
  // carries: shared with that thread, one per batch. The wipe closes it
  // under the lock, so a record is either written before (and removed by the
  // wipe) or never.
  struct AnswerRecording {
    dispatch::Mutex mutex;
    bool open TV_GUARDED_BY(mutex) = true;
  };

  const std::shared_ptr<VUZUploaderHost> host_;
  VUZUploadScheduleSource& scheduleSource_;
  const std::shared_ptr<VUZPersistedConfig> persistedConfig_;
  const std::shared_ptr<DUVNetwork> network_;
  const std::shared_ptr<VUZScheduler> scheduler_;
  const std::shared_ptr<VUZAlarm> alarm_;
  const std::string answeredUploadRecordPath_;
  const std::weak_ptr<DUVNetworkReachabilityDelegate> reachabilityDelegate_;

  bool isNetworkRequestPending_ = false;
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
