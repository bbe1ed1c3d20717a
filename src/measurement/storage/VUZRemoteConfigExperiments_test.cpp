#include <gtest/gtest.h>

#include <cstdlib>

#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/storage/ANMETestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "services/ExperimentsService.h"
#include "services/LocalServer.h"

namespace {

using anme_test::kStart;
using anme_test::RecordingObserver;
using anme_test::responseBytes;
using anme_test::snapshot;
using anme_test::waitUntil;
using core_test::MonitorReports;
using remote_config_test::ConfigBuilder;
using remote_config_test::kAppID;
using services::ExperimentsService;

// The settings as the measurement engine makes them: over its database, with
// the experiments manager, whose task manager starts after them.
class VUZRemoteConfigExperimentsTest : public anme_test::ExperimentsTest {
 protected:
  void SetUp() override {
    ExperimentsTest::SetUp();
    server_.mount(std::string(ExperimentsService::kPath), service_.handler());
    useHooks();
  }
  void TearDown() override {
    remote_.reset();
    manager_.reset();
    database_.reset();
    ExperimentsTest::TearDown();
  }

  void useHooks() {
    VUZSetEngineAnswers({.isMeasurementRunning = [this] { return engineRunning_.load(); },
                             .diversionKey = [] { return std::optional<std::string>("dk"); }});
  }

  // The engine's start: the settings first, then the experiments' task manager.
  void startEngine() {
    database_ = VUZDatabase::initWithDatabaseName("rarure-app-measurement.sql", nullptr, nullptr);
    ASSERT_TRUE(database_);
    manager_ = ANMEManager::initWithTaskManager(makeTaskManager());
    remote_ = VUZRemoteConfig::initWithAppID(kAppID, database_, nullptr, manager_);
    ASSERT_TRUE(remote_);
    manager_->taskManager()->startTaskManager();
    settle(*manager_);
    // The settings hear that the stored snapshots were loaded on their own
    // queue, and activate the latest snapshot then: a test's delivery must
    // not race that activation, or it finds its snapshot activated already.
    remote_->queue()->sync([] {});
  }

  void restartEngine() {
    remote_.reset();
    manager_.reset();
    database_.reset();
    restart();
    ns::Clock::setNow(kStart);
    useHooks();
    startEngine();
  }

  // As the task manager reports a fetch.
  void deliver(const ANMESnapshotList& snapshots) {
    finishFetch(*manager_, snapshots, {});
    settle(*manager_);
  }

  std::atomic<bool> engineRunning_{true};
  std::string experimentsOrigin() const override { return server_.origin(); }

  ExperimentsService service_;
  services::LocalServer server_;
  std::shared_ptr<VUZDatabase> database_;
  std::shared_ptr<ANMEManager> manager_;
  std::shared_ptr<VUZRemoteConfig> remote_;
};

// A snapshot carrying sbt_enabled = 1 comes from the service; the SDKs are
// told on their queues; the engine's next activateNewSnapshot turns it on,
// over the configuration's own 0, and it stays on after a restart.
TEST_F(VUZRemoteConfigExperimentsTest, AFetchedFlagTurnsTheSwitchOnAndKeepsItOnAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  remote_->parseRemoteConfigFromMeasurementConfig(ConfigBuilder().setting("measurement.sbt_enabled", "0").build());
  const auto listener = std::make_shared<RecordingObserver>();
  manager_->registerSDKProperty(ANMESDKProperty::initWithName("listener"), {})->setDelegate(listener);
  EXPECT_FALSE(remote_->SBTEnabled());
  EXPECT_FALSE(remote_->activateNewSnapshot());

  service_.scriptReplies({ExperimentsService::gzipReply(
      200, responseBytes({snapshot("app_measurement", {{5, {{"sbt_enabled", ns::Value(1)}}}}),
                          snapshot("listener", {{6, {{"x", ns::Value(1)}}}})}))});
  ns::Clock::advance(ANMEInitialDelayTimeIntervalInSeconds);
  ASSERT_TRUE(waitUntil([&] { return listener->heard("new snapshot"); }));
  EXPECT_TRUE(listener->allOnOwnQueue());
  EXPECT_EQ(server_.requestCount(), 1u);
  // The settings hear of it on their own queue; until then there is nothing to activate.
  ASSERT_TRUE(waitUntil([&] { return remote_->activateNewSnapshot(); }));
  EXPECT_TRUE(remote_->SBTEnabled());
  EXPECT_FALSE(remote_->activateNewSnapshot()) << "nothing new since";
  EXPECT_EQ(remote_->experimentIDs(), (std::vector<std::int64_t>{5}));

  ASSERT_NO_FATAL_FAILURE(restartEngine());
  // The settings were made before the stored snapshots were loaded; the load refreshes them.
  ASSERT_TRUE(waitUntil([&] { return remote_->SBTEnabled(); }));
  EXPECT_EQ(remote_->experimentIDs(), (std::vector<std::int64_t>{5}));
}

// After a restart whose fetched snapshot was still waiting for the settings
// to activate it, the load activates it, as the construction would have.
TEST_F(VUZRemoteConfigExperimentsTest, ASnapshotLeftPendingIsActivatedWhenTheStoredOnesAreLoaded) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  deliver({snapshot("app_measurement", {{0, {{"odf_enabled", ns::Value(0)}}}, {7, {{"sbt_enabled", ns::Value(1)}}}})});
  EXPECT_TRUE(remote_->ODFEnabled());
  ASSERT_NO_FATAL_FAILURE(restartEngine());
  ASSERT_TRUE(waitUntil([&] { return remote_->SBTEnabled(); }));
  EXPECT_FALSE(remote_->ODFEnabled());
  EXPECT_FALSE(manager_->pendingSnapshotForTesting("app_measurement"));
}

// The manager's IDs come first, as bundles carry them (a negative int32 as its
// uint32 form), then the configuration's that are not among them while
// passthrough reporting is on.
TEST_F(VUZRemoteConfigExperimentsTest, ExperimentIDsJoinTheManagersAndTheConfigurations) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  deliver({snapshot("app_measurement", {{9, {{"f", ns::Value(1)}}}, {-5, {{"f", ns::Value(1)}}}})});
  ASSERT_TRUE(waitUntil([&] { return remote_->activateNewSnapshot(); }));
  ASSERT_TRUE(remote_->updateMeasurementConfig(
      ConfigBuilder().experimentIDs(ns::Array{std::int64_t{4294967291}, 3, 9}).build()));
  EXPECT_EQ(remote_->experimentIDs(), (std::vector<std::int64_t>{4294967291, 9, 3}));
  ASSERT_TRUE(remote_->updateMeasurementConfig(ConfigBuilder()
                                                   .experimentIDs(ns::Array{3})
                                                   .setting("measurement.passthrough_experiment_reporting_enabled", "0")
                                                   .build()));
  EXPECT_EQ(remote_->experimentIDs(), (std::vector<std::int64_t>{4294967291, 9}));
}

TEST_F(VUZRemoteConfigExperimentsTest, AFailedActivationIsTriedAgainLater) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  deliver({snapshot("app_measurement", {{4, {{"url_collection_enabled", ns::Value(1)}}}})});
  remote_->queue()->sync([] {});  // the settings have heard of it
  manager_->taskManager()->clearAndDelete();
  MonitorReports reports;
  EXPECT_FALSE(remote_->activateNewSnapshot());
  EXPECT_EQ(reports.withCode(29024).size(), 1u);
  EXPECT_FALSE(remote_->urlCollectionEnabled());
  // The file opens again; the mark was kept, so the next call activates.
  manager_->taskManager()->reset();
  settle(*manager_);
  EXPECT_TRUE(remote_->activateNewSnapshot());
  EXPECT_TRUE(remote_->urlCollectionEnabled());
}

TEST_F(VUZRemoteConfigExperimentsTest, FetchingFollowsTheEngineAndResetForgetsTheFlags) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_TRUE(shouldFetch(*manager_));
  engineRunning_ = false;
  EXPECT_FALSE(shouldFetch(*manager_));

  deliver({snapshot("app_measurement", {{4, {{"diagnostics_enabled", ns::Value(0)}}}})});
  ASSERT_TRUE(waitUntil([&] { return remote_->activateNewSnapshot(); }));
  EXPECT_FALSE(remote_->diagnosticsEnabled());
  remote_->reset();
  EXPECT_TRUE(remote_->diagnosticsEnabled());
  settle(*manager_);
  EXPECT_FALSE(manager_->activatedSnapshotForTesting("app_measurement"));

  MonitorReports reports;
  finishFetch(*manager_, {}, {{"app_measurement", ns::Error(ANMEErrorDomain, -2)}});
  ASSERT_TRUE(waitUntil([&] { return !reports.withCode(29025).empty(); }));
}

}  // namespace
