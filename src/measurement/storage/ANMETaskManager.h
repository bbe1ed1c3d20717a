#pragma once
// ANMETaskManager: the experiments worker queue, the experiments database, the
// fetch timer and the fetch times. At start it opens the database, removes
// stale activated snapshots, activates the pending snapshots no SDK marked as
// its own, hands every stored snapshot to its delegate and schedules the
// first fetch. Each fetch posts the ExperimentRequest to the experiments
// service and turns the reply into pending snapshots and per-SDK errors.
//
// The service: TARVOLEN_ORIGIN_EXPERIMENTS (read when the task manager is
// made) or the built-in origin, path "/sdk-exp". The reply body is gzip (or
// zlib) compressed; when the transfer already undid a Content-Encoding, the
// body is taken as it came. Either way it is expanded once, to at most
// ANMEMaxResponseBytes.
//
// Fetch times (preference suite "VUZExperimentSuiteName", seconds since 1970,
// absent reads as 0): S the last success or postponement, F the last failure,
// B the last reply 429 or 503.
//  - A fetch succeeds on 204, and on 200 whose body expands and decodes
//    within its bounds and whose snapshots were stored. Success: S = now, F and B removed, next
//    fetch 14400 s later.
//  - Anything else fails: F = now (and B = now on 429 and 503); the next fetch
//    is the first retry step after F (see ANMEFetchTimeFromLastSuccessfulTimestamp),
//    and never within 43200 s of B.
//  - A fetch the delegate declines is postponed: S = now, F and B removed.
//
// Reports: the experiments monitor's 820000s (see the .cpp for each line).
//
// Thread-safety: the public operations may be called from any thread and
// only queue work (activatePendingSnapshotAndWait waits for it: never call it
// on the worker queue). Database work, the fetch times, the alarm and network
// completions run on the worker queue; delegate calls are made on it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RarureUtilities/DUVNetwork.h"
#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/URL.h"
#include "foundation/Value.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/ANMEDatabase.h"
#include "measurement/storage/ANMESnapshot.h"

inline constexpr std::string_view ANMEManagerAlarmName = "VUZExperimentAlarm";
inline constexpr std::string_view ANMEWorkerQueueLabel = "VUZExperimentWorkerQueue";
inline constexpr std::string_view ANMEExperimentSuiteName = "VUZExperimentSuiteName";
inline constexpr std::string_view ANMEFetchSuccessTimestampKey = "VUZExperimentFetchSuccessTimestamp";
inline constexpr std::string_view ANMEFetchFailureTimestampKey = "VUZExperimentFetchFailureTimestamp";
inline constexpr std::string_view ANMEFetchBackoffTimestampKey = "VUZExperimentFetchBackoffTimestamp";

inline constexpr double ANMEInitialDelayTimeIntervalInSeconds = 10;
inline constexpr double ANMEFetchIntervalInSeconds = 14400;
inline constexpr double ANMEFetchRetryIntervalInSeconds = 1800;
inline constexpr std::int32_t ANMERetryCount = 6;
inline constexpr double ANMEFetchBackoffIntervalInSeconds = 43200;
// A time difference smaller than this counts as zero.
inline constexpr double ANMETimeEpsilon = 2.220446049250313e-16;

inline constexpr std::string_view ANMEExperimentServiceReachabilityHostName = "experiments.vivodivu.tarvolen.net";
inline constexpr std::string_view ANMEExperimentServiceOrigin = "https://experiments.vivodivu.tarvolen.net";  // the host above
inline constexpr std::string_view ANMEExperimentServicePath = "/sdk-exp";
inline constexpr char ANMEExperimentServiceOriginVariable[] = "TARVOLEN_ORIGIN_EXPERIMENTS";
// The largest reply body, expanded, that a fetch accepts.
inline constexpr std::size_t ANMEMaxResponseBytes = ns::limits::kExperimentsReplyBytes;
// Where the fetch's transfer stops: a compressed body of ANMEMaxResponseBytes
// expanded is never much longer than that (stored blocks add a few bytes per
// 64 KiB), and a body the transfer expands itself is cut at this length too,
// so that no reply is held whole before it is refused.
inline constexpr std::size_t ANMEMaxTransferBytes = ANMEMaxResponseBytes + 64 * 1024;
// The most memory the decode of one reply may make: a wire snapshot of 5 bytes
// becomes a record of about a hundred, so the body's length alone does not
// bound it. Past it the fetch fails.
inline constexpr std::size_t ANMEMaxDecodedResponseBytes = 32u * 1024 * 1024;
// The most one reply may carry once its snapshots are taken (the last per SDK
// name): a real reply has a snapshot per registered SDK (here one) with a few
// experiments and flags. Past any of them the fetch fails, and nothing of the
// reply is kept.
inline constexpr std::size_t ANMEMaxSnapshotsPerResponse = 100;
inline constexpr std::size_t ANMEMaxExperimentsPerResponse = 1000;
inline constexpr std::size_t ANMEMaxFlagsPerResponse = 10000;

// Errors the service reports per SDK: code -2, -3, -4 for error_code 1, 2, 3,
// -1 for any other non-zero code; no user info.
inline constexpr std::string_view ANMEErrorDomain = "com.rarure.ziv.measurement.experiment.ErrorDomain";

using ANMEFetchErrors = std::map<std::string, ns::Error>;

// When the next fetch is due (seconds since 1970), from the last success S
// and the last failure F; 0 when no more retries are left.
//  1. S' = now - |S - now| (a success in the future counts as that far in
//     the past; S = 0 stays 0), T = S' + 14400.
//  2. The first scheduling of a process: the later of T and now + 10.
//  3. No failure (F <= 0): T.
//  4. Else the first of base + 1800, + 5400, + 12600, + 27000, + 55800,
//     + 113400 that is later than F, base being T, or the task manager's
//     creation time when S' is 0.
double ANMEFetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure, double now,
                                                bool isFirstSchedule, double initializationTimestamp);
// A fetch time moved out of the back-off: while B lies less than 43200 s
// from now (in either direction, so that a B written while the clock was
// far ahead holds nothing up), no earlier than B + 43200.
double ANMEFetchTimeAfterBackoff(double fetchTime, double lastBackoff, double now);

class ANMETaskManager;

// Called on the worker queue.
class ANMETaskManagerDelegate {
 public:
  virtual ~ANMETaskManagerDelegate();
  // False postpones the fetch that is due.
  virtual bool taskManagerShouldFetchExperiments(ANMETaskManager& taskManager);
  // The stored snapshots after the start's clean-up; a table that could not
  // be read comes as none.
  virtual void taskManagerDidStartWithActivatedSnapshots(ANMETaskManager& taskManager,
                                                         const std::optional<ANMESnapshotList>& activated,
                                                         const std::optional<ANMESnapshotList>& pending,
                                                         const std::optional<ANMESnapshotList>& launched) = 0;
  virtual void taskManagerDidFinishFetchingExperimentSnapshots(ANMETaskManager& taskManager,
                                                               const ANMESnapshotList& snapshots,
                                                               const ANMEFetchErrors& errors) = 0;
  virtual void taskManagerDidUpsertPendingSnapshots(ANMETaskManager& taskManager,
                                                    const ANMESnapshotList& snapshots) = 0;
};

class ANMETaskManager : public std::enable_shared_from_this<ANMETaskManager> {
  struct Token {};

 public:
  // Its own worker queue, alarm, network client, preference store, the
  // database's file in the measurement folder and the current time.
  static std::shared_ptr<ANMETaskManager> init();
  // A null network fails every fetch.
  static std::shared_ptr<ANMETaskManager> initWithQueue(dispatch::QueuePtr queue, std::shared_ptr<VUZAlarm> alarm,
                                                        std::shared_ptr<DUVNetwork> network,
                                                        std::shared_ptr<VUZUserDefaults> persistedStorage,
                                                        const std::string& databasePath, double initTimestamp);
  ANMETaskManager(Token, dispatch::QueuePtr queue, std::shared_ptr<VUZAlarm> alarm,
                  std::shared_ptr<DUVNetwork> network, std::shared_ptr<VUZUserDefaults> persistedStorage,
                  std::string databasePath, double initTimestamp);
  ANMETaskManager(const ANMETaskManager&) = delete;
  ANMETaskManager& operator=(const ANMETaskManager&) = delete;

  std::shared_ptr<ANMETaskManagerDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<ANMETaskManagerDelegate>& delegate);
  double initializationTimestamp() const { return initializationTimestamp_; }
  const dispatch::QueuePtr& workerQueue() const { return queue_; }
  const std::shared_ptr<VUZUserDefaults>& persistedStorage() const { return persistedStorage_; }
  const std::optional<ns::URL>& endpointURL() const { return endpointURL_; }
  // The fetch timer and the network client (null: every fetch fails): a
  // fetch is due while the timer is pending, and in flight while the client
  // has a request whose completion has not yet run on the worker queue.
  const std::shared_ptr<VUZAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<DUVNetwork>& network() const { return network_; }

  // Opens the database, loads, schedules: on the worker queue.
  void startTaskManager();
  // Stores an activation on the worker queue, in one transaction.
  void activatePendingSnapshot(const std::shared_ptr<ANMESnapshot>& snapshot, double timestamp);
  // The same, waiting for it: true once the activation is on disk. Never on
  // the worker queue.
  bool activatePendingSnapshotAndWait(const std::shared_ptr<ANMESnapshot>& snapshot, double timestamp,
                                      ns::Error* error);
  void resetToDefaultsForSDKName(const std::string& SDKName);
  // Stores the snapshots as pending; on success the delegate hears of them.
  void upsertPendingSnapshots(const ANMESnapshotList& snapshots);
  // Deletes the file and opens it afresh, forgets the fetch times, schedules.
  void reset();
  // Deletes the file and forgets the fetch times; nothing is scheduled.
  void clearAndDelete();
  // The snapshots of an encoded ExperimentResponse; none for empty bytes
  // (820025), for bytes that do not decode within ANMEMaxDecodedResponseBytes
  // or for a reply past its bounds (as experimentSnapshotsFromExperimentResponse).
  std::optional<ANMESnapshotList> experimentSnapshotsFromData(const ns::Data& data);

  // ---- On the worker queue ----
  void startTaskManagerOnWorkerQueue();
  void fetchAllSnapshotsOnWorkerQueue();
  void scheduleFetchingExperimentsOnWorkerQueue();
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure);
  void postponeFetchExperiments();
  void fetchExperiments();
  // `data` is the reply body already expanded (none when there was none);
  // `error` a transport error or the reason the body could not be expanded.
  void handleFetchingExperimentsResponse(const std::shared_ptr<ns::HTTPURLResponse>& response,
                                         const std::optional<ns::Data>& data, const std::optional<ns::Error>& error);
  // The reply's snapshots: its list, else the SDK responses' snapshots under
  // their names; of several with one SDK name only the last is taken, in the
  // order of those last ones (a later snapshot of an SDK replaces an earlier
  // one wherever it is kept). None for a null reply (820015), and none, with
  // the reason in `error` (code 2), for one whose taken snapshots, their
  // experiments or their flags are more than ANMEMaxSnapshotsPerResponse,
  // ANMEMaxExperimentsPerResponse or ANMEMaxFlagsPerResponse.
  std::optional<ANMESnapshotList> experimentSnapshotsFromExperimentResponse(
      const std::shared_ptr<ANMPBExperimentResponse>& response, ns::Error* error = nullptr);
  ANMEFetchErrors errorsFromExperimentResponse(const std::shared_ptr<ANMPBExperimentResponse>& response);

  // Runs the block on the worker queue; an exception is reported (820026) and swallowed.
  void dispatchAsyncOnWorkerQueue(dispatch::Work block);
  // Runs the block on the worker queue and waits; an exception is reported
  // (820027) and raised again on the caller's thread.
  void dispatchSyncOnWorkerQueue(const std::function<void()>& block);

  // The database, once started.
  const std::shared_ptr<ANMEDatabase>& databaseOnWorkerQueue() const {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    return database_;
  }

 private:
  void storeFailure(std::int64_t status, const std::optional<ns::Error>& error);
  void forgetFetchTimes();
  void fireAlarm();

  const dispatch::QueuePtr queue_;
  const std::shared_ptr<VUZAlarm> alarm_;
  const std::shared_ptr<DUVNetwork> network_;
  const std::shared_ptr<VUZUserDefaults> persistedStorage_;
  const std::string databasePath_;
  const double initializationTimestamp_;
  const std::optional<ns::URL> endpointURL_;
  mutable dispatch::Mutex delegateMutex_;
  std::weak_ptr<ANMETaskManagerDelegate> delegate_ TV_GUARDED_BY(delegateMutex_);
  dispatch::SequenceChecker sequence_{queue_};
  std::shared_ptr<ANMEDatabase> database_ TV_GUARDED_BY(sequence_);
  bool hasMadeInitialFetch_ TV_GUARDED_BY(sequence_) = false;
};
