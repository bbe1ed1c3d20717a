#pragma once
// Helpers of the experiments tests (header only; tests include it): snapshots
// from a short description, the rows of the experiments database, a fixture
// over a fresh home with a frozen clock, and an observer that records its
// notices.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEClient.h"
#include "measurement/storage/ANMEDatabase.h"
#include "measurement/storage/ANMEFlags.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/ANMESnapshot.h"
#include "measurement/storage/ANMETaskManager.h"
#include "measurement/storage/StorageTestSupport.h"
#include "testsupport/Environment.h"

namespace anme_test {

using FlagValues = std::vector<std::pair<std::string, ns::Value>>;
// Experiment ID to its flags, in the order given.
using Experiments = std::vector<std::pair<std::int32_t, FlagValues>>;

inline std::shared_ptr<ANMEExperiment> experiment(std::int32_t id, const FlagValues& flags) {
  std::vector<std::shared_ptr<ANMPBFlag>> list;
  for (const auto& [name, value] : flags) list.push_back(ANMEFlagWithName(ns::Value(name), value));
  return ANMEExperiment::initWithExperimentID(id, list);
}

inline std::shared_ptr<ANMESnapshot> snapshot(const std::string& sdk, const Experiments& experiments) {
  std::vector<std::shared_ptr<ANMEExperiment>> list;
  for (const auto& [id, flags] : experiments) list.push_back(experiment(id, flags));
  return ANMESnapshot::initWithSDKName(sdk, list);
}

inline std::vector<std::int32_t> ids(const std::shared_ptr<ANMESnapshot>& snapshot) {
  std::vector<std::int32_t> out;
  if (!snapshot) return out;
  for (const auto& e : snapshot->experiments()) out.push_back(e->experimentID());
  return out;
}

// The value of a flag in a snapshot, or null.
inline ns::Value flagValue(const std::shared_ptr<ANMESnapshot>& snapshot, const std::string& name) {
  return snapshot ? ANMEValueFromFlagProto(snapshot->flagByName(name)) : ns::Value();
}

// An encoded ExperimentResponse listing the snapshots.
inline std::string responseBytes(const ANMESnapshotList& snapshots) {
  auto response = ANMPBExperimentResponse::initWithMessageInfo();
  ns::Array list;
  for (const auto& s : snapshots) list.emplace_back(s->proto());
  NANOSetArray(response, ANMPBExperimentResponseField::snapshots, ns::Value(std::move(list)));
  const auto bytes = response->protoBuffer();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Drains the main queue (when called on the main thread) until the condition
// holds; false after 10 s of real time.
inline bool waitUntil(const std::function<bool()>& condition) {
  return dispatch::runloop::pumpMainUntil(condition, 10);
}

inline constexpr double kStart = 1.7e9;

// A fresh process over a fresh home, the clock frozen at kStart. Fetches go
// to a closed local port unless a test points them at its server.
class ExperimentsTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    // Set while no thread of the last test or of this one runs: a thread that
    // reads the environment while it changes may read freed memory.
    setenv(ANMEExperimentServiceOriginVariable, experimentsOrigin().c_str(), 1);
    MeasurementCoreTest::SetUp();
    ns::Clock::setNow(kStart);
    VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(200);
  }
  void TearDown() override {
    // Its cancel reports through the monitor: before the monitor is settled, not after.
    alarm_.reset();
    VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(std::nullopt);
    MeasurementCoreTest::TearDown();
    testsupport::clearVariable(ANMEExperimentServiceOriginVariable);
  }

  // Where the task managers the test makes fetch from.
  virtual std::string experimentsOrigin() const { return "http://127.0.0.1:9"; }

  // One round of a table as a fresh process over a home of its own, which
  // lasts as long as the handle answered.
  std::unique_ptr<testsupport::ScopedHome> freshRound() {
    settle();  // nothing of the last round reads the home while it changes
    auto home = std::make_unique<testsupport::ScopedHome>();
    restart();
    ns::Clock::setNow(kStart);
    return home;
  }

  static std::string databasePath() { return VUZFilePathForDatabaseName(ANMEDatabaseFileName); }

  // A task manager as a process makes it, over the test's home, with its
  // alarm kept for the test to look at.
  std::shared_ptr<ANMETaskManager> makeTaskManager() {
    auto queue = dispatch::Queue::serial(ANMEWorkerQueueLabel, dispatch::QoS::Utility);
    alarm_ = VUZAlarm::initWithDispatchQueue(queue, std::string(ANMEManagerAlarmName));
    return ANMETaskManager::initWithQueue(queue, alarm_,
                                          DUVNetwork::initWithReachabilityHost(std::string(ANMEExperimentServiceReachabilityHostName)),
                                          std::make_shared<VUZUserDefaults>(ANMEExperimentSuiteName), databasePath(),
                                          ns::Clock::now());
  }

  // A manager over a new task manager, started, with its start finished on
  // both queues.
  std::shared_ptr<ANMEManager> startManager() {
    auto manager = ANMEManager::initWithTaskManager(makeTaskManager());
    manager->taskManager()->startTaskManager();
    settle(*manager);
    return manager;
  }

  using MeasurementCoreTest::settle;
  // Waits for what the worker queue and then the serial queue hold.
  static void settle(ANMEManager& manager) {
    manager.taskManager()->dispatchSyncOnWorkerQueue([] {});
    manager.dispatchSyncOnSerialQueue([] {});
    manager.taskManager()->dispatchSyncOnWorkerQueue([] {});
  }

  // The manager's answers to its task manager, called on the worker queue
  // as the task manager calls them.
  static bool shouldFetch(ANMEManager& manager) {
    bool answer = false;
    auto& taskManager = *manager.taskManager();
    taskManager.dispatchSyncOnWorkerQueue([&] { answer = manager.taskManagerShouldFetchExperiments(taskManager); });
    return answer;
  }
  static void finishFetch(ANMEManager& manager, const ANMESnapshotList& snapshots, const ANMEFetchErrors& errors) {
    auto& taskManager = *manager.taskManager();
    taskManager.dispatchSyncOnWorkerQueue(
        [&] { manager.taskManagerDidFinishFetchingExperimentSnapshots(taskManager, snapshots, errors); });
  }

  // A table's rows, read on the worker queue.
  static std::vector<VUZRecord> rows(ANMETaskManager& taskManager, const std::string& table) {
    std::vector<VUZRecord> out;
    taskManager.dispatchSyncOnWorkerQueue([&] {
      const auto& database = taskManager.databaseOnWorkerQueue();
      if (!database) return;
      out = database->allDataTypesFromTableWithName(table, ANMEDatabaseTableLimit, nullptr).value_or(out);
    });
    return out;
  }

  // When the alarm fires next (seconds since 1970), or 0.
  double scheduledFetch() const {
    const auto at = alarm_ ? alarm_->scheduledTimestamp() : std::nullopt;
    return at ? at->timeIntervalSince1970 : 0;
  }

  std::shared_ptr<VUZAlarm> alarm_;
};

// Records every notice, delivered on its own queue; what it does with a
// notice is the test's choice.
class RecordingObserver : public ANMEExperimentObserverDelegate {
 public:
  explicit RecordingObserver(bool activatesItself = true)
      : activatesItself_(activatesItself), queue_(dispatch::Queue::serial("RecordingObserver")) {}

  bool implementsClientDidReceiveNewSnapshot() const override { return activatesItself_; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<ANMEClient>& client) override {
    record("new snapshot", client);
  }
  void clientDidReceiveFetchError(const std::shared_ptr<ANMEClient>& client, const ns::Error& error) override {
    record("fetch error " + std::to_string(error.code), client);
  }
  std::optional<bool> shouldFetchExperimentsForClient(const std::shared_ptr<ANMEClient>&) override {
    return shouldFetch;
  }
  void clientDidLoadStoredSnapshots(const std::shared_ptr<ANMEClient>& client) override { record("loaded", client); }
  dispatch::QueuePtr queue() const override { return queue_; }

  std::vector<std::string> notices() const {
    dispatch::MutexLock lock(mutex_);
    return notices_;
  }
  bool heard(const std::string& notice) const {
    const auto all = notices();
    return std::find(all.begin(), all.end(), notice) != all.end();
  }
  // Whether every notice so far ran on the observer's queue.
  bool allOnOwnQueue() const {
    dispatch::MutexLock lock(mutex_);
    return allOnOwnQueue_;
  }

  std::optional<bool> shouldFetch;
  // Run on the observer's queue after a notice is recorded.
  std::function<void(const std::string& notice, const std::shared_ptr<ANMEClient>& client)> onNotice;

 private:
  void record(const std::string& notice, const std::shared_ptr<ANMEClient>& client) {
    {
      dispatch::MutexLock lock(mutex_);
      notices_.push_back(notice);
      if (!dispatch::isOnQueue(queue_)) allOnOwnQueue_ = false;
    }
    if (onNotice) onNotice(notice, client);
  }

  const bool activatesItself_;
  const dispatch::QueuePtr queue_;
  mutable dispatch::Mutex mutex_;
  std::vector<std::string> notices_ TV_GUARDED_BY(mutex_);
  bool allOnOwnQueue_ TV_GUARDED_BY(mutex_) = true;
};

}  // namespace anme_test
