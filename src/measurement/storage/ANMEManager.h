#pragma once
// ANMEManager: the process-wide front of the experiments client. An SDK
// registers once with its description and default flag values and gets an
// ANMEClient back. Per SDK the manager keeps, in memory, the activated
// snapshot (running experiments), the pending one (fetched, not activated)
// and the launched one (the experiment of ID 0), and answers flag lookups
// from them: the activated value, else the launched value, else the default.
// It is its task manager's delegate: it receives the stored snapshots at
// start and the fetched ones afterwards.
//
// Activation is on disk before it is in memory: activateSnapshotOfSDK waits
// for the task manager to store it and changes nothing when that fails, so
// activated flags never revert after a restart.
//
// When the stored snapshots have been loaded at start, each registered
// client's observer hears clientDidLoadStoredSnapshots, since values it read
// before came from the defaults.
//
// Reports: the experiments monitor's 800000s (see the .cpp for each line);
// 800029 level 1 "Cannot store the activated snapshot. SDK name, error".
//
// Thread-safety: any thread. Registration returns at once and finishes on
// the serial queue "ANMEExperimentSerialQueue"; lookups, activation, status,
// reset to defaults, clientForSDKName and experimentIDs wait for that queue,
// so none may be called from a block running on it. Lock order: the serial
// queue, then the task manager's worker queue; the worker queue never waits
// for the serial queue. The task manager's calls are checked to come on its
// worker queue (dispatch::SequenceChecker: a debug build aborts otherwise).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/storage/ANMEClient.h"
#include "measurement/storage/ANMEMonitor.h"
#include "measurement/storage/ANMESDKProperty.h"
#include "measurement/storage/ANMESnapshot.h"
#include "measurement/storage/ANMETaskManager.h"

inline constexpr std::string_view ANMESerialQueueLabel = "ANMEExperimentSerialQueue";

// activatedSnapshotStatusOfSDKName's answers.
inline constexpr std::int64_t ANMESnapshotStatusUnregistered = -1;
inline constexpr std::int64_t ANMESnapshotStatusNone = -2;
inline constexpr std::int64_t ANMESnapshotStatusFresh = 0;
inline constexpr std::int64_t ANMESnapshotStatusStale = 1;

class ANMEManager : public ANMETaskManagerDelegate, public std::enable_shared_from_this<ANMEManager> {
  struct Token {};

 public:
  // Made once over a new task manager, which is started right after.
  static std::shared_ptr<ANMEManager> sharedInstance();
  static ANMEMonitor& monitor() { return ANMESharedMonitor(); }
  // The library version: 10000.
  static std::int64_t version();

  // Becomes the task manager's delegate. The task manager is not started.
  static std::shared_ptr<ANMEManager> initWithTaskManager(std::shared_ptr<ANMETaskManager> taskManager);
  ANMEManager(Token, std::shared_ptr<ANMETaskManager> taskManager);
  ANMEManager(const ANMEManager&) = delete;
  ANMEManager& operator=(const ANMEManager&) = delete;

  const std::shared_ptr<ANMETaskManager>& taskManager() const { return taskManager_; }
  const dispatch::QueuePtr& serialQueue() const { return queue_; }

  // The defaults map flag names to numbers or strings. Null for a null
  // property (800000), an empty name (800001) or a default that makes no
  // flag (800002). Registering a name again replaces its client and
  // defaults (800003).
  std::shared_ptr<ANMEClient> registerSDKProperty(const std::shared_ptr<ANMESDKProperty>& property,
                                                  const ns::Dictionary& defaultFlags);
  // Null for an empty name (800007) or one not registered.
  std::shared_ptr<ANMEClient> clientForSDKName(const std::string& SDKName);
  // The activated experiments of the SDKs without a diversion key of their
  // own, ascending (duplicates kept).
  std::vector<std::int32_t> experimentIDs();
  // A number, a string or null (see the top of this file).
  ns::Value flagValueForFlagName(const std::string& flagName, const std::string& SDKName);
  // Turns the SDK's pending snapshot into its activated and launched ones,
  // once that is stored. False when there is nothing pending (the error
  // untouched), for a missing or empty name (code 1), or when storing failed
  // (the store's error).
  bool activateSnapshotOfSDK(const std::optional<std::string>& SDKName, ns::Error* error);
  // ANMESnapshotStatus*: stale when the activated snapshot's time lies more
  // than the time to live away from now, in either direction.
  std::int64_t activatedSnapshotStatusOfSDKName(const std::string& SDKName);
  // Drops the activated snapshot (memory and file); launched and pending stay.
  void resetToDefaultsOfSDKName(const std::string& SDKName);
  // Drops every snapshot and resets the task manager (reset: a new file and
  // schedule; clearAndDelete: the file deleted). Clients and defaults stay.
  void reset();
  void clearAndDelete();

  // ---- ANMETaskManagerDelegate ----
  bool taskManagerShouldFetchExperiments(ANMETaskManager& taskManager) override;
  void taskManagerDidStartWithActivatedSnapshots(ANMETaskManager& taskManager,
                                                 const std::optional<ANMESnapshotList>& activated,
                                                 const std::optional<ANMESnapshotList>& pending,
                                                 const std::optional<ANMESnapshotList>& launched) override;
  void taskManagerDidFinishFetchingExperimentSnapshots(ANMETaskManager& taskManager, const ANMESnapshotList& snapshots,
                                                       const ANMEFetchErrors& errors) override;
  void taskManagerDidUpsertPendingSnapshots(ANMETaskManager& taskManager, const ANMESnapshotList& snapshots) override;

  // Run the block on the serial queue; an exception is reported (800017,
  // 800018) and swallowed.
  void dispatchAsyncOnSerialQueue(dispatch::Work block);
  void dispatchSyncOnSerialQueue(const std::function<void()>& block);

  // Test-only: the snapshots held for an SDK (read on the serial queue).
  std::shared_ptr<ANMESnapshot> activatedSnapshotForTesting(const std::string& SDKName);
  std::shared_ptr<ANMESnapshot> pendingSnapshotForTesting(const std::string& SDKName);
  std::shared_ptr<ANMESnapshot> launchedSnapshotForTesting(const std::string& SDKName);

 private:
  using SnapshotMap = std::map<std::string, std::shared_ptr<ANMESnapshot>>;

  // The registry and the snapshots. Changed only on the serial queue; read
  // from the worker queue as well.
  struct State {
    SnapshotMap activated;
    SnapshotMap pending;
    SnapshotMap launched;
    std::map<std::string, std::shared_ptr<ANMEClient>> clients;
    std::map<std::string, std::map<std::string, std::shared_ptr<ANMPBFlag>>> defaultFlags;
  };

  std::shared_ptr<ANMESnapshot> snapshotForTesting(SnapshotMap State::*map, const std::string& SDKName);
  // Runs the task manager's part, then forgets every snapshot, on the serial queue.
  void dropSnapshots(std::function<void(ANMETaskManager&)> taskManagerWork);
  std::vector<std::shared_ptr<ANMEClient>> registeredClients() const;
  std::shared_ptr<ANMEClient> registeredClient(const std::string& SDKName) const;
  // Delivers a notice to the client's observer on its queue (or the main queue).
  static void notifyObserver(const std::shared_ptr<ANMEClient>& client,
                             std::function<void(ANMEExperimentObserverDelegate&, const std::shared_ptr<ANMEClient>&)>
                                 notice);

  const std::shared_ptr<ANMETaskManager> taskManager_;
  const dispatch::QueuePtr queue_;
  mutable dispatch::Mutex mutex_;
  State state_ TV_GUARDED_BY(mutex_);
  // The task manager's worker queue.
  dispatch::SequenceChecker taskManagerSequence_;
};
