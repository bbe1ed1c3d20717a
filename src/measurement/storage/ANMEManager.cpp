/*
 * Holds the snapshots and default flags of each registered SDK and moves them along one path: a
 * fetched snapshot becomes pending, activation splits it into a running and a launched part, and
 * lookups read the result. Public calls check their arguments on the caller's thread and then work
 * on the serial queue, waiting for it when they return an answer that depends on the state. The
 * task manager's calls arrive on its worker queue and hop to the serial queue before they change
 * anything. Because those calls also read the clients directly, the mutex guards the state in
 * addition to the queue. Observers are told through notifyObserver, on a queue of their own
 * choice.
 */
#include "measurement/storage/ANMEManager.h"

#include <algorithm>
#include <cmath>

#include "dispatch/Shutdown.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZShutdown.h"
#include "foundation/Date.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/storage/ANMEExperimentRequestBuilder.h"
#include "measurement/storage/ANMEFlags.h"
#include "foundation/SharedInstance.h"

namespace {

// The version string without its last three characters, read as a number.
std::int64_t versionFromString(const std::string& text) {
  // Three characters or fewer leave no digits to read and give 0, as does any character other than
  // a digit in the part that is kept. "10000000" loses its last "000" and gives 10000.
  if (text.size() < 4) return 0;
  std::int64_t value = 0;
  for (char c : text.substr(0, text.size() - 3)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// The holder is allocated and never deleted, so no static destructor takes the manager away while
// queued blocks may still run at exit. The order inside matters: the delegate is set by
// initWithTaskManager and both queues are known to the shutdown before the task manager starts,
// since its start can already lead to calls back into the manager.
std::shared_ptr<ANMEManager> ANMEManager::sharedInstance() {
  // The experiments queues drain after the identity's.
  static auto* shared = new ns::SharedInstance<ANMEManager>("ANMEManager", [] {
    auto manager = initWithTaskManager(ANMETaskManager::init());
    dispatch::shutdown::addQueue(dispatch::shutdown::rank::kMeasurementExperiments, "ANMEManager",
                                 manager->serialQueue());
    dispatch::shutdown::addQueue(dispatch::shutdown::rank::kMeasurementExperiments, "ANMETaskManager",
                                 manager->taskManager()->workerQueue());
    manager->taskManager()->startTaskManager();
    return manager;
  });
  return shared->get();
}

std::int64_t ANMEManager::version() { return versionFromString("10000000"); }

// The delegate is set here and not in the constructor, because a shared pointer to the manager
// exists only once make_shared has returned. A null task manager is accepted: lookups then work
// from memory and the defaults, while activation fails with code 2.
std::shared_ptr<ANMEManager> ANMEManager::initWithTaskManager(std::shared_ptr<ANMETaskManager> taskManager) {
  auto manager = std::make_shared<ANMEManager>(Token{}, std::move(taskManager));
  if (manager->taskManager_) manager->taskManager_->setDelegate(manager);
  return manager;
}

// The sequence checker reads the member taskManager_, not the parameter, which has been moved from
// by then. This relies on taskManager_ being declared before taskManagerSequence_ in the class, as
// members are initialized in declaration order.
ANMEManager::ANMEManager(Token, std::shared_ptr<ANMETaskManager> taskManager)
    : taskManager_(std::move(taskManager)),
      queue_(dispatch::Queue::serial(ANMESerialQueueLabel, dispatch::QoS::Utility)),
      taskManagerSequence_(taskManager_ ? taskManager_->workerQueue() : nullptr) {}

// The block is moved into the queued work because it runs after this call has returned. Callers
// capture a weak pointer to the manager, so that waiting work doesn't prolong its life.
void ANMEManager::dispatchAsyncOnSerialQueue(dispatch::Work block) {
  queue_->async([block = std::move(block)] {
    dispatch::runReporting(block, [] {
      monitor().logWithLevel(1, 800017, "Exception on async Experimentation serial queue",
                             VUZExceptionObject::fromCurrentException());
    });
  });
}

// Capturing the block by reference is enough, since the call returns only after it has run. An
// exception ends the block but doesn't reach the caller, so a result variable keeps what it held
// at that moment. Callers therefore initialize it to their failure answer, such as null, false or
// unregistered.
void ANMEManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) {
  queue_->sync([&block] {
    dispatch::runReporting(block, [] {
      monitor().logWithLevel(1, 800018, "Exception on sync Experimentation serial queue",
                             VUZExceptionObject::fromCurrentException());
    });
  });
}

// Returns a copy of the list, so callers can go on to call observers without holding the mutex. It
// takes only the mutex and doesn't wait for the serial queue, which is what makes it usable from
// the worker queue.
std::vector<std::shared_ptr<ANMEClient>> ANMEManager::registeredClients() const {
  dispatch::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<ANMEClient>> clients;
  for (const auto& [name, client] : state_.clients) clients.push_back(client);
  return clients;
}

// The direct lookup for code already on the serial queue or on the worker queue. clientForSDKName
// is the waiting variant for outside callers.
std::shared_ptr<ANMEClient> ANMEManager::registeredClient(const std::string& SDKName) const {
  dispatch::MutexLock lock(mutex_);
  const auto found = state_.clients.find(SDKName);
  return found == state_.clients.end() ? nullptr : found->second;
}

// Does nothing for a null client or a client without an observer, so callers can pass a lookup
// result unchecked. The notice is queued and not waited for: an observer may look up a flag from
// it, which waits for the serial queue and would deadlock if that queue were waiting for the
// observer. The captured client pointer keeps the client alive until the notice has run.
void ANMEManager::notifyObserver(
    const std::shared_ptr<ANMEClient>& client,
    std::function<void(ANMEExperimentObserverDelegate&, const std::shared_ptr<ANMEClient>&)> notice) {
  const auto observer = client ? client->delegate() : nullptr;
  if (!observer) return;
  dispatch::QueuePtr queue = observer->queue();
  if (!queue) queue = dispatch::Queue::main();
  queue->async([observer, client, notice = std::move(notice)] { notice(*observer, client); });
}

// ---- Registration and lookups -------------------------------------------------------

std::shared_ptr<ANMEClient> ANMEManager::registerSDKProperty(const std::shared_ptr<ANMESDKProperty>& property,
                                                             const ns::Dictionary& defaultFlags) {
  if (!property) {
    monitor().logWithLevel(0, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  const std::string name = property->name();
  if (name.empty()) {
    monitor().logWithLevel(0, 800001, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  // The same flag objects go into two containers: the vector is handed to the client, the map
  // serves the manager's lookups by name.
  std::vector<std::shared_ptr<ANMPBFlag>> flags;
  std::map<std::string, std::shared_ptr<ANMPBFlag>> flagsByName;
  for (const auto& [key, value] : defaultFlags) {
    auto flag = ANMEFlagWithName(ns::Value(key), value);
    // One bad default rejects the whole registration: with {"a": 1, "b": an array} nothing is
    // registered, not even "a", because the queue is reached only after every default has been
    // turned into a flag.
    if (!flag) {
      monitor().logWithLevel(0, 800002, "Cannot register experiment client invalid flags. Flag name, value", key,
                             value);
      return nullptr;
    }
    // Must come before the push below, which moves the pointer away and would leave a null in the
    // map.
    flagsByName[key] = flag;
    flags.push_back(std::move(flag));
  }
  auto client = ANMEClient::initWithSDKProperty(property, std::move(flags), weak_from_this());
  if (!client) {
    monitor().logWithLevel(1, 800004, "Cannot register client. SDK name", name);
    return nullptr;
  }
  std::weak_ptr<ANMEManager> weak = weak_from_this();
  // The client is returned before this block has run. A later lookup from the same thread still
  // finds the SDK, because it waits on the same serial queue behind this block.
  dispatchAsyncOnSerialQueue([weak, name, client, flagsByName = std::move(flagsByName)] {
    auto self = weak.lock();
    if (!self) return;
    {
      dispatch::MutexLock lock(self->mutex_);
      if (self->state_.clients.count(name)) {
        monitor().logWithLevel(
            3, 800003, "Registered an SDK that has already registered. Default flags will be overwritten. SDK name",
            name);
      }
      // Client and defaults are replaced together under one lock, so a reader never sees the new
      // client with the old defaults. Snapshots already held for the name are left as they are and
      // apply to the new client too.
      self->state_.clients[name] = client;
      self->state_.defaultFlags[name] = flagsByName;
    }
    ANMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(client->SDKProperty());
    monitor().logWithLevel(8, 800005, "Registered client", name);
  });
  return client;
}

// Goes through the serial queue and not straight to the map, so that a registration queued just
// before is already visible. Don't call it from the worker queue: activation holds the serial
// queue while it waits for the worker.
std::shared_ptr<ANMEClient> ANMEManager::clientForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    monitor().logWithLevel(0, 800007, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  std::shared_ptr<ANMEClient> client;
  dispatchSyncOnSerialQueue([&] { client = registeredClient(SDKName); });
  return client;
}

std::vector<std::int32_t> ANMEManager::experimentIDs() {
  std::vector<std::int32_t> ids;
  dispatchSyncOnSerialQueue([&] {
    dispatch::MutexLock lock(mutex_);
    for (const auto& [name, client] : state_.clients) {
      if (client->SDKProperty()->diversionKey()) continue;
      const auto activated = state_.activated.find(name);
      if (activated == state_.activated.end()) continue;
      // IDs are gathered SDK by SDK in name order and sorted afterwards: one SDK running 12 and 7
      // and another running 7 give 7, 7, 12.
      for (const auto& experiment : activated->second->experiments()) ids.push_back(experiment->experimentID());
    }
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

ns::Value ANMEManager::flagValueForFlagName(const std::string& flagName, const std::string& SDKName) {
  if (SDKName.empty()) {
    monitor().logWithLevel(0, 800010, "Cannot retrieve flag value for empty SDK name");
    return {};
  }
  if (flagName.empty()) {
    monitor().logWithLevel(0, 800011, "Cannot retrieve flag value for empty flag name");
    return {};
  }
  ns::Value value;
  // Falls through three sources and stops at the first value that isn't null. If the activated
  // snapshot lacks the flag, the launched one has 7 and the default is 3, the answer is 7. A value
  // of 0, false or "" isn't null and so ends the search like any other.
  dispatchSyncOnSerialQueue([&] {
    std::shared_ptr<ANMESnapshot> activated, launched;
    std::shared_ptr<ANMPBFlag> defaultFlag;
    bool hasDefaults = false;
    {
      // Takes everything needed in one locked step, so the three sources belong to the same
      // moment, and then searches and logs without the mutex. The shared pointers keep the
      // snapshots alive meanwhile.
      dispatch::MutexLock lock(mutex_);
      if (!state_.clients.count(SDKName)) {
        monitor().logWithLevel(3, 800012, "SDK is not registered yet", SDKName);
        return;
      }
      const auto defaults = state_.defaultFlags.find(SDKName);
      if (defaults != state_.defaultFlags.end()) {
        hasDefaults = true;
        const auto found = defaults->second.find(flagName);
        if (found != defaults->second.end()) defaultFlag = found->second;
      }
      if (const auto a = state_.activated.find(SDKName); a != state_.activated.end()) activated = a->second;
      if (const auto l = state_.launched.find(SDKName); l != state_.launched.end()) launched = l->second;
    }
    if (!hasDefaults) {
      monitor().logWithLevel(3, 800013, "Cannot get flag for unregistered SDK. SDK name, flag name", SDKName,
                             flagName);
      return;
    }
    monitor().logWithLevel(8, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot", SDKName,
                           flagName, activated ? ns::Value(static_cast<std::int64_t>(activated->experiments().size()))
                                               : ns::Value());
    if (activated) {
      // A flag that is present but carries no value also reads as null, so it is treated like a
      // missing one and the search goes on.
      value = ANMEValueFromFlagProto(activated->flagByName(flagName));
      if (!value.isNull()) return;
    }
    monitor().logWithLevel(8, 800016,
                           "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched flag",
                           SDKName, flagName,
                           launched ? ns::Value(static_cast<std::int64_t>(launched->experiments().size()))
                                    : ns::Value());
    if (launched) {
      value = ANMEValueFromFlagProto(launched->flagByName(flagName));
      if (!value.isNull()) return;
    }
    if (!defaultFlag) {
      monitor().logWithLevel(8, 800014, "No default flag value. SDK name, flag name", SDKName, flagName);
      return;
    }
    value = ANMEValueFromFlagProto(defaultFlag);
    monitor().logWithLevel(8, 800019,
                           "Cannot find launched flag. Returned the default flag value. SDK name, flag name, default flag",
                           SDKName, flagName, value);
  });
  return value;
}

// ---- Activation, status, reset ---------------------------------------------------------

bool ANMEManager::activateSnapshotOfSDK(const std::optional<std::string>& SDKName, ns::Error* error) {
  if (!SDKName) {
    VUZSetError(error, 1, "SDK name cannot be nil");
    monitor().logWithLevel(3, 800021, "Cannot activate a pending snapshot for a nil SDK name");
    return false;
  }
  if (SDKName->empty()) {
    VUZSetError(error, 1, "SDK name cannot be empty");
    monitor().logWithLevel(3, 800022, "Cannot activate a pending snapshot for an empty SDK name");
    return false;
  }
  const std::string& name = *SDKName;
  bool activated = false;
  dispatchSyncOnSerialQueue([&] {
    std::shared_ptr<ANMESnapshot> pending;
    {
      dispatch::MutexLock lock(mutex_);
      if (const auto found = state_.pending.find(name); found != state_.pending.end()) pending = found->second;
    }
    if (!pending) {
      monitor().logWithLevel(3, 800023, "No pending snapshot to activate. SDK name", name);
      return;
    }
    const double now = ns::Clock::now();
    // Starts empty and collects the flags of every experiment except the launched one. A pending
    // snapshot with experiments 0, 12 and 15 gives a launched snapshot holding 0 and a running one
    // holding 12 and 15.
    auto running = ANMESnapshot::initWithSDKName(name, {});
    std::shared_ptr<ANMESnapshot> launched;
    for (const auto& experiment : pending->experiments()) {
      if (experiment->experimentID() == ANMELaunchedExperimentID) {
        launched = ANMESnapshot::initWithSDKName(name, {experiment});
      } else {
        running->addFlags(experiment->flags(), experiment->experimentID());
      }
    }
    // The same time goes to memory here and to the store below, so the snapshot's age comes out
    // the same after a restart.
    running->setTimestamp(now);
    // On disk first: memory that moved ahead of a failed write would revert at the next start.
    ns::Error storeError;
    if (!taskManager_ || !taskManager_->activatePendingSnapshotAndWait(pending, now, &storeError)) {
      if (!taskManager_) storeError = vuz_errorWithCode(2, "No task manager");
      monitor().logWithLevel(1, 800029, "Cannot store the activated snapshot. SDK name, error", name, storeError);
      if (error) *error = storeError;
      return;
    }
    // Locked only now, after the wait for the store. The worker queue takes this mutex itself to
    // read the clients, so holding it during the wait could leave both sides blocked.
    dispatch::MutexLock lock(mutex_);
    // Without a launched experiment in the pending snapshot the earlier launched one stays in
    // force. The activated snapshot, in contrast, is replaced even by an empty one, so flags that
    // are no longer sent stop applying.
    if (launched) state_.launched[name] = launched;
    state_.activated[name] = running;
    // A newer fetch that arrived meanwhile stays pending.
    if (const auto found = state_.pending.find(name); found != state_.pending.end() && found->second == pending) {
      state_.pending.erase(found);
    }
    activated = true;
  });
  if (activated) monitor().logWithLevel(8, 800028, "Successfully activated a snapshot of SDK", name);
  return activated;
}

// Answers in stages: unregistered without a client, none without an activated snapshot, and
// otherwise fresh or stale by age.
std::int64_t ANMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    monitor().logWithLevel(0, 800024, "Cannot check activated snapshot for empty SDK Name");
    return ANMESnapshotStatusUnregistered;
  }
  std::int64_t status = ANMESnapshotStatusUnregistered;
  dispatchSyncOnSerialQueue([&] {
    dispatch::MutexLock lock(mutex_);
    if (!state_.clients.count(SDKName)) return;
    const auto found = state_.activated.find(SDKName);
    // A time of practically zero counts as never activated, which keeps such a snapshot from being
    // reported as stale.
    if (found == state_.activated.end() || std::fabs(found->second->timestamp()) <= ANMETimeEpsilon) {
      status = ANMESnapshotStatusNone;
      return;
    }
    // The absolute value covers a clock that was set back: a snapshot stamped 100 seconds in the
    // future has the age 100, just like one from 100 seconds ago.
    const double age = std::fabs(found->second->timestamp() - ns::Clock::now());
    status = age > ANMEFlagTimeToLiveInSeconds ? ANMESnapshotStatusStale : ANMESnapshotStatusFresh;
  });
  return status;
}

void ANMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    monitor().logWithLevel(0, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  dispatchSyncOnSerialQueue([&] {
    bool removed = false;
    {
      dispatch::MutexLock lock(mutex_);
      removed = state_.activated.erase(SDKName) > 0;
    }
    // With nothing activated in memory the call ends here, and the task manager isn't asked to
    // change the file.
    if (!removed) {
      monitor().logWithLevel(0, 800026, "Cannot reset to defaults for unregistered SDK name");
      return;
    }
    // Called after the mutex has been released by the inner scope, since the task manager has its
    // own queue, whose calls into the manager lock the same mutex.
    if (taskManager_) taskManager_->resetToDefaultsForSDKName(SDKName);
    monitor().logWithLevel(8, 800027, "Reset all experiments to default. SDK name", SDKName);
  });
}

void ANMEManager::reset() {
  dropSnapshots([](ANMETaskManager& taskManager) { taskManager.reset(); });
}

void ANMEManager::clearAndDelete() {
  dropSnapshots([](ANMETaskManager& taskManager) { taskManager.clearAndDelete(); });
}

// Shared by reset and clearAndDelete, which differ only in what they ask of the task manager. The
// caller doesn't wait, but lookups made afterwards from the same thread queue up behind this block
// and find the snapshots gone. The mutex is taken only after the task manager's part, for the same
// reason as in activation.
void ANMEManager::dropSnapshots(std::function<void(ANMETaskManager&)> taskManagerWork) {
  std::weak_ptr<ANMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, work = std::move(taskManagerWork)] {
    auto self = weak.lock();
    if (!self) return;
    if (self->taskManager_) work(*self->taskManager_);
    dispatch::MutexLock lock(self->mutex_);
    self->state_.activated.clear();
    self->state_.pending.clear();
    self->state_.launched.clear();
  });
}

// ---- The task manager's calls (on its worker queue) ----------------------------------------

bool ANMEManager::taskManagerShouldFetchExperiments(ANMETaskManager&) {
  TV_DISPATCH_CHECK_SEQUENCE(taskManagerSequence_);
  for (const auto& client : registeredClients()) {
    const auto observer = client->delegate();
    if (!observer) return true;
    if (observer->shouldFetchExperimentsForClient(client).value_or(true)) return true;
  }
  return false;
}

void ANMEManager::taskManagerDidStartWithActivatedSnapshots(ANMETaskManager&,
                                                            const std::optional<ANMESnapshotList>& activated,
                                                            const std::optional<ANMESnapshotList>& pending,
                                                            const std::optional<ANMESnapshotList>& launched) {
  TV_DISPATCH_CHECK_SEQUENCE(taskManagerSequence_);
  std::weak_ptr<ANMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
    auto self = weak.lock();
    if (!self) return;
    // A list that is absent leaves its map untouched. Snapshots are copied so that the manager's
    // objects are separate from those the task manager passed in. The move in the assignment is
    // only a cast until the assignment itself runs, so the key is still read from a valid copy.
    const auto load = [](SnapshotMap& map, const std::optional<ANMESnapshotList>& list) {
      if (!list) return;
      for (const auto& snapshot : *list) {
        if (auto copy = snapshot->copy()) map[copy->SDKName()] = std::move(copy);
      }
    };
    {
      dispatch::MutexLock lock(self->mutex_);
      load(self->state_.activated, activated);
      load(self->state_.pending, pending);
      load(self->state_.launched, launched);
    }
    // Runs after the maps are filled and the mutex is released, so an observer that looks up a
    // flag on this notice gets the loaded values. A client whose registration is still queued
    // behind this block gets no notice, but its first lookup already sees them.
    for (const auto& client : self->registeredClients()) {
      notifyObserver(client, [](ANMEExperimentObserverDelegate& observer, const std::shared_ptr<ANMEClient>& c) {
        observer.clientDidLoadStoredSnapshots(c);
      });
    }
  });
}

// Every usable snapshot becomes pending, whether or not its SDK has an observer. Those whose
// observer handles new snapshots itself are marked as manually activated and sent back to the
// store; their notice comes later, from taskManagerDidUpsertPendingSnapshots.
void ANMEManager::taskManagerDidFinishFetchingExperimentSnapshots(ANMETaskManager&, const ANMESnapshotList& snapshots,
                                                                  const ANMEFetchErrors& errors) {
  TV_DISPATCH_CHECK_SEQUENCE(taskManagerSequence_);
  if (snapshots.empty() && errors.empty()) {
    monitor().logWithLevel(3, 800020, "No pending snapshots to notify the clients");
    return;
  }
  std::weak_ptr<ANMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
    auto self = weak.lock();
    if (!self) return;
    ANMESnapshotList marked;
    for (const auto& snapshot : snapshots) {
      auto copy = snapshot->copy();
      if (!copy) continue;
      // Looked up before the lock below, because registeredClient takes the same mutex.
      const auto client = self->registeredClient(copy->SDKName());
      const auto observer = client ? client->delegate() : nullptr;
      if (observer && observer->implementsClientDidReceiveNewSnapshot()) {
        copy->setManuallyActivated(true);
        marked.push_back(copy);
      }
      // Held to the end of this pass only. The pending map is complete before the marked snapshots
      // go back to the task manager, so an SDK that activates on hearing of a new snapshot finds
      // it in memory.
      dispatch::MutexLock lock(self->mutex_);
      self->state_.pending[copy->SDKName()] = copy;
    }
    for (const auto& entry : errors) {
      // On the observer's queue, as every notice: it may look up flags from there.
      notifyObserver(self->registeredClient(entry.first),
                     [error = entry.second](ANMEExperimentObserverDelegate& observer, const std::shared_ptr<ANMEClient>& c) {
                       observer.clientDidReceiveFetchError(c, error);
                     });
    }
    // Stored again, marked, so that the next start leaves them to their SDK.
    if (!marked.empty() && self->taskManager_) self->taskManager_->upsertPendingSnapshots(marked);
  });
}

void ANMEManager::taskManagerDidUpsertPendingSnapshots(ANMETaskManager&, const ANMESnapshotList& snapshots) {
  TV_DISPATCH_CHECK_SEQUENCE(taskManagerSequence_);
  for (const auto& snapshot : snapshots) {
    const auto client = registeredClient(snapshot->SDKName());
    const auto observer = client ? client->delegate() : nullptr;
    // Checked again although only snapshots of such observers were marked: the client may have
    // been replaced or lost its observer between the two queues.
    if (!observer || !observer->implementsClientDidReceiveNewSnapshot()) {
      monitor().logWithLevel(
          0, 800021,
          "Cannot notify new snapshot for SDK because the delegate does not implement -clientDidReceiveNewSnapshot:",
          snapshot->SDKName());
      continue;
    }
    notifyObserver(client, [](ANMEExperimentObserverDelegate& o, const std::shared_ptr<ANMEClient>& c) {
      o.clientDidReceiveNewSnapshot(c);
    });
  }
}

// ---- Test-only ---------------------------------------------------------------------------

std::shared_ptr<ANMESnapshot> ANMEManager::snapshotForTesting(SnapshotMap State::*map, const std::string& SDKName) {
  std::shared_ptr<ANMESnapshot> snapshot;
  dispatchSyncOnSerialQueue([&] {
    dispatch::MutexLock lock(mutex_);
    const SnapshotMap& snapshots = state_.*map;
    if (const auto found = snapshots.find(SDKName); found != snapshots.end()) snapshot = found->second;
  });
  return snapshot;
}

std::shared_ptr<ANMESnapshot> ANMEManager::activatedSnapshotForTesting(const std::string& SDKName) {
  return snapshotForTesting(&State::activated, SDKName);
}

std::shared_ptr<ANMESnapshot> ANMEManager::pendingSnapshotForTesting(const std::string& SDKName) {
  return snapshotForTesting(&State::pending, SDKName);
}

std::shared_ptr<ANMESnapshot> ANMEManager::launchedSnapshotForTesting(const std::string& SDKName) {
  return snapshotForTesting(&State::launched, SDKName);
}
