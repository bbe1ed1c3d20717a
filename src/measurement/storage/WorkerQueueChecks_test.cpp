// The worker-only classes of the storage layer (and the core record and the
// event editor it keeps) check that every call comes from the queue they
// live on: a call from another queue aborts a debug build, naming both.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/pixie/ANMPEventEditing.h"
#include "measurement/storage/ANMEDatabase.h"
#include "measurement/storage/ANMEManager.h"
#include "measurement/storage/ANMETestSupport.h"
#include "measurement/storage/DatabaseTestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZAppMetadata.h"
#include "measurement/storage/VUZConditionalUserProperty.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/storage/VUZSqliteStore.h"

#ifndef NDEBUG
namespace {

using dispatch::Queue;

class WorkerQueueDeathTest : public database_test::DatabaseTest {};

TEST_F(WorkerQueueDeathTest, ACallFromAnotherQueueAbortsNamingBoth) {
  const auto worker = Queue::serial("test.worker");
  const auto intruder = Queue::serial("test.intruder");
  const std::string storePath = VUZFilePathForDatabaseName("checked-store.sql");
  const std::string experimentsPath = VUZFilePathForDatabaseName("checked-experiments.sql");

  // Each case makes its object and uses it once on the worker, and answers
  // the call another queue then makes.
  struct Case {
    const char* name;
    std::function<std::function<void()>()> makeOnWorker;
  };
  const Case cases[] = {
      {"VUZDatabase",
       [] {
         auto db = VUZDatabase::initWithDatabaseName("checked.sql", VUZPersistedConfig::sharedInstance(), nullptr);
         return [db] { db->queryAppMetadata(nullptr); };
       }},
      {"VUZSqliteStore",
       [&] {
         auto store = VUZSqliteStore::initWithDatabasePath(storePath, nullptr);
         return [store] { store->tableExists("t", nullptr); };
       }},
      {"ANMEDatabase",
       [&] {
         auto db = ANMEDatabase::initWithPath(experimentsPath);
         return [db] { db->fetchAllPendingSnapshots(nullptr); };
       }},
      {"VUZAppMetadata",
       [] {
         auto metadata = VUZAppMetadata::initWithLastBundleIndex(1, 0, 0);
         metadata->incrementLastDeliveryIndex();
         return [metadata] { metadata->lastDeliveryIndex(); };
       }},
      {"VUZDailyCounts",
       [] {
         auto counts = VUZDailyCounts::initWithDay(1, 0, 0, 0, 0, 0, 0);
         counts->resetWithNewDay(2);
         return [counts] { counts->incrementErrorEventsCountForCurrentDay(2); };
       }},
      {"VUZEventAggregates",
       [] {
         auto aggregates = VUZEventAggregates::initWithName("checked_event", 0, 0, 0, 0);
         aggregates->incrementLifetimeCount();
         return [aggregates] { aggregates->lifetimeCount(); };
       }},
      {"VUZConditionalUserProperty",
       [] {
         auto property = std::make_shared<VUZConditionalUserProperty>();
         property->setName("checked");
         return [property] { property->setActive(true); };
       }},
      {"VUZRemoteConfig",
       [] {
         auto db = VUZDatabase::initWithDatabaseName("checked-config.sql", VUZPersistedConfig::sharedInstance(), nullptr);
         auto remote = VUZRemoteConfig::initWithAppID(remote_config_test::kAppID, db);
         remote->measurementConfigFromDatabase();
         return [db, remote] { remote->measurementConfigFromDatabase(); };
       }},
      {"ANMPEventEditing",
       [] {
         auto editor = std::make_shared<ANMPEventEditing>();
         editor->hasCreatedEvents();
         return [editor] { editor->hasCreatedEvents(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> call;
    worker->sync([&] { call = c.makeOnWorker(); });
    worker->sync(call);  // its own queue passes
    EXPECT_DEATH(intruder->sync(call), "expected to run on \"test.worker\", running on \"test.intruder\"");
  }
}

// The manager's side of its task manager is checked against the task
// manager's worker queue, which it knows from the start.
class ManagerWorkerQueueDeathTest : public anme_test::ExperimentsTest {};

TEST_F(ManagerWorkerQueueDeathTest, TheTaskManagerCallsComeOnItsWorkerQueue) {
  auto manager = ANMEManager::initWithTaskManager(makeTaskManager());
  auto& taskManager = *manager->taskManager();
  bool wanted = true;
  taskManager.dispatchSyncOnWorkerQueue([&] { wanted = manager->taskManagerShouldFetchExperiments(taskManager); });
  EXPECT_FALSE(wanted);  // no client yet
  EXPECT_DEATH(manager->taskManagerDidUpsertPendingSnapshots(taskManager, {}),
               "expected to run on \"" + std::string(ANMEWorkerQueueLabel) + "\", running on the main thread");
}

}  // namespace
#endif
