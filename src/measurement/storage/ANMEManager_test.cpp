/*
 * Drives the experiments manager through real database tables and simulated fetches, then compares
 * flag values, the snapshots held in memory and the stored rows. A typical test may seed rows,
 * starts a manager, registers SDKs, delivers snapshots and activates them. A delivered snapshot is
 * pending until activation, which makes its flags visible and writes them for the next start. Work
 * passes through queues, so tests settle or wait before they look at rows or notices. To imitate a
 * relaunch, a test releases the manager before it starts another over the same home.
 */
#include "measurement/storage/ANMEManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "measurement/core/VUZErrors.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMETestSupport.h"
#include "testsupport/Environment.h"
#include "testsupport/KilledWriter.h"

extern char** environ;

namespace {

using anme_test::flagValue;
using anme_test::ids;
using anme_test::kStart;
using anme_test::RecordingObserver;
using anme_test::snapshot;
using anme_test::waitUntil;
using core_test::MonitorReports;

class ANMEManagerTest : public anme_test::ExperimentsTest {
 protected:
  void TearDown() override {
    // The test's reference to the manager is dropped before the base fixture cleans up, so the
    // fixture doesn't keep it alive during that cleanup.
    manager_.reset();
    ExperimentsTest::TearDown();
  }

  // Rows written before the manager starts, as an earlier run left them.
  void storeBeforeStart(const std::function<void(ANMEDatabase&)>& write) {
    // The handle is local, so this reference is gone before the test starts a manager on the same
    // path. A failed ASSERT here leaves the helper, not the test that called it.
    auto database = ANMEDatabase::initWithPath(databasePath());
    ASSERT_TRUE(database);
    write(*database);
  }
  // Tests give a mark for pending rows, where it decides whether a start activates them, and leave
  // it out for activated and launched rows.
  static void put(ANMEDatabase& database, const std::string& table, const std::shared_ptr<ANMESnapshot>& s,
                  double timestamp, std::optional<bool> mark = std::nullopt) {
    ASSERT_TRUE(database.upsertSnapshot(s->proto(), table, timestamp, mark, nullptr));
  }

  std::shared_ptr<ANMEClient> registerSDK(const std::string& name, const ns::Dictionary& defaults = {}) {
    auto client = manager_->registerSDKProperty(ANMESDKProperty::initWithName(name), defaults);
    // The empty block is a barrier: the queue is serial, so whatever the registration put on it
    // earlier has run when this call returns.
    manager_->dispatchSyncOnSerialQueue([] {});
    return client;
  }

  // As the task manager reports a fetch.
  void deliver(const ANMESnapshotList& snapshots, const ANMEFetchErrors& errors = {}) {
    finishFetch(*manager_, snapshots, errors);
    // Without settling, an assertion right after a delivery could run before the snapshots had
    // been taken in and stored.
    settle(*manager_);
  }

  // The SDK comes first here, while the manager takes the flag name first; swapping the two
  // strings would still compile.
  ns::Value value(const std::string& sdk, const std::string& flag) { return manager_->flagValueForFlagName(flag, sdk); }

  std::shared_ptr<ANMEManager> manager_;
};

TEST_F(ANMEManagerTest, AFlagIsTheActivatedValueElseTheLaunchedElseTheDefault) {
  storeBeforeStart([](ANMEDatabase& d) {
    auto activated = snapshot("sdk", {{5, {{"f", ns::Value("activated")}}}});
    // A flag with a name but no value. It lets the test tell a flag that is present from one that
    // can answer: the lookup of "h" has to pass over it to the launched layer.
    auto valueless = ANMPBFlag::initWithMessageInfo();
    NANOSetString(valueless, ANMPBFlagField::name, "h");
    activated->addFlag(valueless, 5);
    put(d, ANMEActivatedSnapshotTableName, activated, kStart);
    put(d, ANMELaunchedSnapshotTableName, snapshot("sdk", {{0, {{"f", ns::Value("launched")}, {"h", ns::Value("launched h")}}}}),
        kStart);
  });
  manager_ = startManager();
  registerSDK("sdk", {{"f", ns::Value("default")}, {"g", ns::Value(7)}, {"h", ns::Value("default h")}});

  // Collecting starts after registration, so the counts below cover the lookups and resets alone.
  MonitorReports reports;
  EXPECT_EQ(value("sdk", "f"), ns::Value("activated"));
  EXPECT_EQ(value("sdk", "h"), ns::Value("launched h"));  // present in the activated snapshot without a value
  EXPECT_EQ(value("sdk", "g"), ns::Value(7));
  EXPECT_TRUE(value("sdk", "x").isNull());
  EXPECT_TRUE(value("unregistered", "f").isNull());
  EXPECT_TRUE(value("", "f").isNull());
  EXPECT_TRUE(value("sdk", "").isNull());
  // Seven lookups ran and four of them gave null: an unknown flag, an unregistered SDK, an empty
  // SDK name and an empty flag name. Each of the four codes is expected exactly once.
  EXPECT_EQ(reports.withCode(800014).size(), 1u);
  EXPECT_EQ(reports.withCode(800012).size(), 1u);
  EXPECT_EQ(reports.withCode(800010).size(), 1u);
  EXPECT_EQ(reports.withCode(800011).size(), 1u);

  // Resetting an SDK removes its activated snapshot and leaves the launched one, so "f" falls back
  // one layer and not to the default. The value is checked before settling because memory has to
  // change at once; the rows are checked after it.
  manager_->resetToDefaultsOfSDKName("sdk");
  EXPECT_EQ(value("sdk", "f"), ns::Value("launched"));
  settle(*manager_);
  EXPECT_TRUE(rows(*manager_->taskManager(), ANMEActivatedSnapshotTableName).empty());
  EXPECT_EQ(rows(*manager_->taskManager(), ANMELaunchedSnapshotTableName).size(), 1u);
  // By now nothing activated is left to drop. Over both resets, code 800026 is expected once.
  manager_->resetToDefaultsOfSDKName("sdk");
  EXPECT_EQ(reports.withCode(800026).size(), 1u);
}

// Experiment 0 holds the launched flags and the other IDs are activated ones. Each case starts
// from an earlier activated and an earlier launched snapshot, so the test also shows which of them
// an activation replaces.
TEST_F(ANMEManagerTest, ActivationSplitsThePendingSnapshotIntoLaunchedAndActivated) {
  struct Case {
    const char* name;
    anme_test::Experiments pending;
    std::vector<std::int32_t> activated;
    const char* f;  // the flag's value afterwards
  };
  // With {0, 5, 7} the value is "five", because activated beats launched. With {0} the earlier
  // activated snapshot is gone and the new launched value shows. In {5, 7}, experiment 7 has no
  // flags and is absent from the expected IDs. An empty snapshot still clears the activated one
  // but leaves the earlier launched value.
  const Case cases[] = {
      {"{0, 5, 7}", {{0, {{"f", ns::Value("launched")}}}, {5, {{"f", ns::Value("five")}}}, {7, {{"g", ns::Value(1)}}}},
       {5, 7}, "five"},
      {"{0}", {{0, {{"f", ns::Value("launched")}}}}, {}, "launched"},
      {"{5, 7}", {{5, {{"f", ns::Value("five")}}}, {7, {}}}, {5}, "five"},
      {"{}", {}, {}, "earlier launched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a home of its own, held until the end of the loop body, so rows from one case
    // don't reach the next and the second manager below reads what the first one wrote.
    const auto home = freshRound();
    storeBeforeStart([](ANMEDatabase& d) {
      put(d, ANMEActivatedSnapshotTableName, snapshot("sdk", {{3, {{"f", ns::Value("earlier")}}}}), kStart);
      put(d, ANMELaunchedSnapshotTableName, snapshot("sdk", {{0, {{"f", ns::Value("earlier launched")}}}}), kStart);
    });
    manager_ = startManager();
    registerSDK("sdk", {{"f", ns::Value("default")}});
    deliver({snapshot("sdk", c.pending)});
    ns::Error error;
    ASSERT_TRUE(manager_->activateSnapshotOfSDK("sdk", &error)) << error.description();
    EXPECT_EQ(ids(manager_->activatedSnapshotForTesting("sdk")), c.activated);
    EXPECT_FALSE(manager_->pendingSnapshotForTesting("sdk"));
    EXPECT_EQ(value("sdk", "f"), ns::Value(c.f));
    // What a restart reads is what memory says.
    manager_.reset();
    // The second manager gets no delivery, so the value it answers can come only from the stored
    // rows or the default.
    manager_ = startManager();
    registerSDK("sdk", {{"f", ns::Value("default")}});
    EXPECT_EQ(value("sdk", "f"), ns::Value(c.f));
    manager_.reset();
    settle();
  }
}

// False with an untouched error means there was nothing to activate, which is no failure. A
// missing or empty SDK name is a failure and does fill the error, so callers can't take every
// false as a reason to read it.
TEST_F(ANMEManagerTest, ActivatingWithNothingPendingLeavesTheErrorAlone) {
  manager_ = startManager();
  const auto client = registerSDK("sdk");
  ns::Error error("untouched", 42);
  EXPECT_FALSE(client->activateLatestSnapshot(&error));
  EXPECT_EQ(error, ns::Error("untouched", 42));
  // The same error object is used again, so code 1 shows that the earlier content was overwritten.
  EXPECT_FALSE(manager_->activateSnapshotOfSDK(std::nullopt, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_FALSE(manager_->activateSnapshotOfSDK("", &error));
  EXPECT_EQ(error.localizedDescription(), "SDK name cannot be empty");
}

// The activation is on disk before it shows: when storing fails, nothing
// changes and the caller learns why; the snapshot stays pending for a retry.
TEST_F(ANMEManagerTest, AnActivationThatCannotBeStoredChangesNothing) {
  manager_ = startManager();
  registerSDK("sdk", {{"f", ns::Value("default")}});
  deliver({snapshot("sdk", {{5, {{"f", ns::Value("new")}}}})});
  // The storage is removed after the delivery, when the snapshot is already pending in memory.
  // Removing it earlier would test the delivery and not the activation.
  manager_->taskManager()->clearAndDelete();
  MonitorReports reports;
  ns::Error error;
  EXPECT_FALSE(manager_->activateSnapshotOfSDK("sdk", &error));
  // A default error has an empty domain here, so a filled one shows that the cause reached the
  // caller.
  EXPECT_FALSE(error.domain.empty());
  EXPECT_EQ(reports.withCode(800029).size(), 1u);
  EXPECT_EQ(value("sdk", "f"), ns::Value("default"));
  EXPECT_TRUE(manager_->pendingSnapshotForTesting("sdk"));
  EXPECT_FALSE(manager_->activatedSnapshotForTesting("sdk"));
}

// The writer of the test below, run as a process of its own: it activates a
// snapshot its SDK holds pending with its mark (so a start would not activate
// it by itself), acknowledges once the activation answered yes, and waits for
// the kill.
TEST_F(ANMEManagerTest, ActivationWriterForTheKillTest) {
  auto progress = testsupport::writerProgressFromEnvironment();
  const char* home = std::getenv("ANME_KILL_TEST_HOME");
  const char* value = std::getenv("ANME_KILL_TEST_VALUE");
  if (!progress || !home || !value) GTEST_SKIP() << "the writer of AnAnsweredActivationSurvivesAKill";
  // The home is named before restart() and before the manager starts, so that the rows land in the
  // directory the parent process reads afterwards.
  setenv("TARVOLEN_HOME", home, 1);
  restart();
  ns::Clock::setNow(kStart);
  manager_ = startManager();
  const auto client = registerSDK("sdk", {{"f", ns::Value(0)}});
  client->setDelegate(std::make_shared<RecordingObserver>());
  deliver({snapshot("sdk", {{5, {{"f", ns::Value(std::atoi(value))}}}})});
  // Leaving with 3 before the acknowledgement makes a failed activation look different from a
  // kill: the parent's check of run.killed() fails instead of reading a database that was not
  // activated.
  if (!client->activateLatestSnapshot(nullptr)) _exit(3);
  // The acknowledgement has to follow the activation's yes. Sent earlier, it would let the kill
  // land before the write that the parent is about to check.
  progress->acknowledge(0);
  progress->holdForKill();
}

// A writer killed right after an activation answered yes: a fresh process
// reads the activated flags.
TEST_F(ANMEManagerTest, AnAnsweredActivationSurvivesAKill) {
  // The rounds store 1, 2 and 3 and the registered default is 0, so neither a lost write nor a
  // value from another round can pass for the right one.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const auto home = freshRound();
    testsupport::SpawnOptions options;
    options.environment["ANME_KILL_TEST_HOME"] = home->path();
    options.environment["ANME_KILL_TEST_VALUE"] = std::to_string(round);
    const auto run = testsupport::killTestProgram("ANMEManagerTest.ActivationWriterForTheKillTest",
                                                  testsupport::KillPoint::whenHeld(), options);
    ASSERT_TRUE(run.killed()) << run.description;

    restart();
    ns::Clock::setNow(kStart);
    manager_ = startManager();
    registerSDK("sdk", {{"f", ns::Value(0)}});
    EXPECT_EQ(value("sdk", "f"), ns::Value(round));
    // The pending row must have gone along with the activation; if it had stayed, the snapshot
    // would count as both activated and still waiting.
    EXPECT_TRUE(rows(*manager_->taskManager(), ANMEPendingSnapshotTableName).empty());
    manager_.reset();
    settle();
  }
}

TEST_F(ANMEManagerTest, StartActivatesUnmarkedPendingSnapshotsAndDropsStaleOnes) {
  storeBeforeStart([](ANMEDatabase& d) {
    // The two pending rows differ in their mark and SDK alone. The unmarked one is activated by
    // the start; the marked one stays pending until its SDK activates it, so "own" still answers
    // its default.
    put(d, ANMEPendingSnapshotTableName, snapshot("auto", {{4, {{"f", ns::Value("auto")}}}}), kStart - 60, false);
    put(d, ANMEPendingSnapshotTableName, snapshot("own", {{4, {{"f", ns::Value("own")}}}}), kStart - 60, true);
    // This row is exactly one time-to-live older than kStart and the start already drops it, while
    // the status test below expects the same distance to count as fresh.
    put(d, ANMEActivatedSnapshotTableName, snapshot("stale", {{4, {{"f", ns::Value("stale")}}}}),
        kStart - ANMEFlagTimeToLiveInSeconds);
  });
  manager_ = startManager();
  for (const char* sdk : {"auto", "own", "stale"}) registerSDK(sdk, {{"f", ns::Value("default")}});
  EXPECT_EQ(value("auto", "f"), ns::Value("auto"));
  EXPECT_EQ(value("own", "f"), ns::Value("default"));
  EXPECT_TRUE(manager_->pendingSnapshotForTesting("own"));
  EXPECT_EQ(value("stale", "f"), ns::Value("default"));
}

// Stale when the activated snapshot's time lies more than three days away, either way.
TEST_F(ANMEManagerTest, AnActivatedSnapshotIsStaleMoreThanThreeDaysAwayEitherWay) {
  manager_ = startManager();
  const auto client = registerSDK("sdk");
  // An unknown or empty name answers Unregistered; a registered SDK without an activated snapshot
  // answers None. Callers can therefore tell the two apart.
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("unregistered"), ANMESnapshotStatusUnregistered);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName(""), ANMESnapshotStatusUnregistered);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), ANMESnapshotStatusNone);
  deliver({snapshot("sdk", {{5, {}}})});
  ASSERT_TRUE(client->activateLatestSnapshot(nullptr));
  struct Case {
    double offset;
    std::int64_t status;
  };
  // Both limits are inclusive. With three days, or 259200 seconds, an offset of 259200 is fresh
  // and 259201 is stale, and the same holds for negative offsets, as after the clock was set back.
  const Case cases[] = {{0, ANMESnapshotStatusFresh},
                        {ANMEFlagTimeToLiveInSeconds, ANMESnapshotStatusFresh},
                        {ANMEFlagTimeToLiveInSeconds + 1, ANMESnapshotStatusStale},
                        {-ANMEFlagTimeToLiveInSeconds, ANMESnapshotStatusFresh},
                        {-ANMEFlagTimeToLiveInSeconds - 1, ANMESnapshotStatusStale}};
  for (const Case& c : cases) {
    // Moving the wall clock alone is enough to change the status, so the age is judged by wall
    // time.
    ns::Clock::setWallTimeOnly(kStart + c.offset);
    EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), c.status) << c.offset;
    EXPECT_EQ(client->hasStaleSnapshot(), c.status == ANMESnapshotStatusStale) << c.offset;
  }
}

TEST_F(ANMEManagerTest, ExperimentIDsAreTheActivatedOnesOfSDKsWithoutAKeyOfTheirOwn) {
  manager_ = startManager();
  registerSDK("a");
  registerSDK("b");
  const auto own = ANMESDKProperty::initWithName("own-key");
  // The key is set before registration. It takes this SDK out of experimentIDs(), although its
  // snapshot is activated like the others.
  own->setDiversionKey("k");
  manager_->registerSDKProperty(own, {});
  deliver({snapshot("a", {{0, {}}, {9, {{"f", ns::Value(1)}}}, {3, {{"f", ns::Value(1)}}}}),
           snapshot("b", {{3, {{"f", ns::Value(1)}}}, {-5, {{"f", ns::Value(1)}}}}),
           snapshot("own-key", {{11, {{"f", ns::Value(1)}}}})});
  for (const char* sdk : {"a", "b", "own-key"}) ASSERT_TRUE(manager_->activateSnapshotOfSDK(sdk, nullptr));
  deliver({snapshot("a", {{12, {{"f", ns::Value(1)}}}})});  // pending only
  // SDK "a" gives 9 and 3, and "b" gives 3 and -5. Sorted, that is -5, 3, 3, 9: an ID shared by
  // two SDKs appears twice. Left out are 0 (launched), 11 (an SDK with its own key) and 12 (still
  // pending).
  EXPECT_EQ(manager_->experimentIDs(), (std::vector<std::int32_t>{-5, 3, 3, 9}));
}

TEST_F(ANMEManagerTest, AFetchIsWantedWhenAnyClientWantsIt) {
  manager_ = startManager();
  // Without clients nobody wants a fetch. A client without a delegate wants one, and once a
  // delegate is set its answer decides.
  EXPECT_FALSE(shouldFetch(*manager_));
  const auto client = registerSDK("a");
  EXPECT_TRUE(shouldFetch(*manager_));
  auto observer = std::make_shared<RecordingObserver>();
  client->setDelegate(observer);
  EXPECT_TRUE(shouldFetch(*manager_));
  // The observer changes its answer without being set again, so the manager has to ask on each
  // call and may not keep an earlier answer.
  observer->shouldFetch = false;
  EXPECT_FALSE(shouldFetch(*manager_));
  observer->shouldFetch = true;
  EXPECT_TRUE(shouldFetch(*manager_));
}

TEST_F(ANMEManagerTest, RegisteringANameAgainReplacesItsDefaults) {
  manager_ = startManager();
  MonitorReports reports;
  EXPECT_FALSE(manager_->registerSDKProperty(nullptr, {}));
  EXPECT_FALSE(manager_->registerSDKProperty(ANMESDKProperty::initWithName(""), {}));
  EXPECT_FALSE(manager_->registerSDKProperty(ANMESDKProperty::initWithName("sdk"), {{"f", ns::Value(ns::Array{})}}));
  // Three refused registrations leave four codes in this order: 800000 for the null property,
  // 800001 for the empty name, then 850002 and 800002 for the array, which can't become a flag
  // value.
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{800000, 800001, 850002, 800002}));
  const auto first = registerSDK("sdk", {{"f", ns::Value(1)}});
  const auto second = registerSDK("sdk", {{"f", ns::Value(2)}});
  EXPECT_EQ(reports.withCode(800003).size(), 1u);
  EXPECT_EQ(manager_->clientForSDKName("sdk"), second);
  // The handle from the first registration answers with the second set of defaults, so code that
  // kept an old client does not read outdated ones.
  EXPECT_EQ(first->valueForFlag("f"), ns::Value(2));
  EXPECT_EQ(first->objectForKeyedSubscript(ns::Value("f")), ns::Value(2));
  // A subscript that is not a string gives null and is not turned into a flag name.
  EXPECT_TRUE(first->objectForKeyedSubscript(ns::Value(3)).isNull());
}

// Every notice arrives on the observer's queue, where it may read flags and
// activate: the stored snapshots loaded, a new pending snapshot (stored with
// its SDK's mark), a fetch error.
TEST_F(ANMEManagerTest, AnObserverHearsOnItsQueueAndMayReadFlagsAndActivateThere) {
  storeBeforeStart([](ANMEDatabase& d) {
    put(d, ANMEActivatedSnapshotTableName, snapshot("sdk", {{5, {{"f", ns::Value("stored")}}}}), kStart);
  });
  // The task manager is started by hand further down, after the delegate is set. Started earlier,
  // it could load the snapshots and send "loaded" before anyone listened.
  manager_ = ANMEManager::initWithTaskManager(makeTaskManager());
  const auto client = manager_->registerSDKProperty(ANMESDKProperty::initWithName("sdk"), {{"f", ns::Value("default")}});
  auto observer = std::make_shared<RecordingObserver>();
  // Guards both vectors, which the observer's queue fills while the test thread reads them.
  std::mutex mutex;
  std::vector<ns::Value> seen;
  std::vector<bool> activations;
  observer->onNotice = [&](const std::string& notice, const std::shared_ptr<ANMEClient>& c) {
    std::lock_guard lock(mutex);
    seen.push_back(c->valueForFlag("f"));
    if (notice == "new snapshot") activations.push_back(c->activateLatestSnapshot(nullptr));
  };
  client->setDelegate(observer);
  manager_->taskManager()->startTaskManager();
  ASSERT_TRUE(waitUntil([&] { return observer->heard("loaded"); }));

  // "unobserved" has no registered client. The fetch error is keyed by SDK name, so it reaches the
  // client of "sdk" in the same delivery as its new snapshot.
  deliver({snapshot("sdk", {{6, {{"f", ns::Value("fetched")}}}}), snapshot("unobserved", {{1, {}}})},
          {{"sdk", ns::Error(ANMEErrorDomain, -3)}});
  ASSERT_TRUE(waitUntil([&] { return observer->heard("new snapshot") && observer->heard("fetch error -3"); }));
  // Hearing the notice does not prove that the callback has finished, so the result of the
  // activation is awaited separately.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return !activations.empty();
  }));
  EXPECT_TRUE(observer->allOnOwnQueue());
  {
    std::lock_guard lock(mutex);
    // The first notice is "loaded", and the stored value can already be read in it: the snapshots
    // are in place before the observer is told.
    EXPECT_EQ(seen.front(), ns::Value("stored"));
    EXPECT_EQ(activations, std::vector<bool>{true});
  }
  EXPECT_EQ(value("sdk", "f"), ns::Value("fetched"));
  // The observed SDK's snapshot was stored marked; the other one's not at all
  // (only the task manager's own store of a fetch writes it unmarked).
  settle(*manager_);
  EXPECT_TRUE(rows(*manager_->taskManager(), ANMEPendingSnapshotTableName).empty());
}

TEST_F(ANMEManagerTest, AFetchedSnapshotIsStoredWithTheMarkOfItsSDK) {
  manager_ = startManager();
  const auto activatesItself = std::make_shared<RecordingObserver>(true);
  const auto onlyListens = std::make_shared<RecordingObserver>(false);
  registerSDK("observed")->setDelegate(activatesItself);
  registerSDK("plain")->setDelegate(onlyListens);
  // The task manager stores what it fetched unmarked, then tells the manager.
  const ANMESnapshotList fetched = {snapshot("observed", {{1, {}}}), snapshot("plain", {{2, {}}})};
  // The database is reached on the worker queue, and the synchronous call makes sure the unmarked
  // rows exist before the delivery. A failed ASSERT inside the block leaves the block alone.
  manager_->taskManager()->dispatchSyncOnWorkerQueue([&] {
    ASSERT_TRUE(manager_->taskManager()->databaseOnWorkerQueue()->upsertPendingExperimentSnapshots(fetched, nullptr));
  });
  deliver(fetched);
  std::map<std::string, ns::Value> marks;
  for (const auto& row : rows(*manager_->taskManager(), ANMEPendingSnapshotTableName)) {
    marks[row.at("sdk_name").asString()] = row.at("manually_activated");
  }
  // Both rows were written unmarked, so the 1 for "observed" shows that the delivery wrote the
  // mark afterwards.
  EXPECT_EQ(marks, (std::map<std::string, ns::Value>{{"observed", ns::Value(1)}, {"plain", ns::Value(0)}}));
  ASSERT_TRUE(waitUntil([&] { return activatesItself->heard("new snapshot"); }));
  // Checked after the other observer has heard its notice from the same delivery; asked right
  // away, the answer could be no merely because it was too early.
  EXPECT_FALSE(onlyListens->heard("new snapshot"));

  // At the next start the unmarked one is activated; the marked one waits for its SDK.
  manager_.reset();
  manager_ = startManager();
  registerSDK("observed");
  registerSDK("plain");
  EXPECT_EQ(ids(manager_->activatedSnapshotForTesting("plain")), (std::vector<std::int32_t>{2}));
  EXPECT_FALSE(manager_->activatedSnapshotForTesting("observed"));
  EXPECT_TRUE(manager_->pendingSnapshotForTesting("observed"));
}

// A task manager made as the process-wide manager makes its own talks to the
// built-in service unless the origin variable names another.
TEST_F(ANMEManagerTest, TheServiceIsTheBuiltInOneUnlessTheVariableNamesAnother) {
  EXPECT_EQ(ANMEManager::version(), 10000);
  // Each change as the next launch finds it: no thread of the process reads
  // the environment while it changes.
  restart();
  testsupport::clearVariable(ANMEExperimentServiceOriginVariable);
  EXPECT_EQ(ANMETaskManager::init()->endpointURL()->absoluteString(),
            "https://experiments.vivodivu.tarvolen.net/sdk-exp");
  restart();
  setenv(ANMEExperimentServiceOriginVariable, "http://127.0.0.1:9/ignored?path", 1);
  // The scheme, host and port come from the variable. Its path "/ignored" and query "path" are
  // dropped and "/sdk-exp" is put in their place.
  EXPECT_EQ(ANMETaskManager::init()->endpointURL()->absoluteString(), "http://127.0.0.1:9/sdk-exp");
}

TEST_F(ANMEManagerTest, ResetDropsEverySnapshotButKeepsTheClients) {
  manager_ = startManager();
  registerSDK("sdk", {{"f", ns::Value("default")}});
  // The first delivery is activated to fill the launched layer and the second is left pending, so
  // reset() has both kinds to drop.
  deliver({snapshot("sdk", {{0, {{"f", ns::Value("launched")}}}})});
  ASSERT_TRUE(manager_->activateSnapshotOfSDK("sdk", nullptr));
  deliver({snapshot("sdk", {{5, {}}})});
  manager_->reset();
  settle(*manager_);
  // The default shows that the launched value is gone, and also that the defaults given at
  // registration outlive a reset.
  EXPECT_EQ(value("sdk", "f"), ns::Value("default"));
  EXPECT_FALSE(manager_->pendingSnapshotForTesting("sdk"));
  EXPECT_TRUE(rows(*manager_->taskManager(), ANMELaunchedSnapshotTableName).empty());
  EXPECT_TRUE(manager_->clientForSDKName("sdk"));
}

}  // namespace
