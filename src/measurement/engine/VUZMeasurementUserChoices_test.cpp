// A user's choice, once its call has returned, survives any end of the
// program: an opt-out is on disk before the call returns, whatever waits in
// the queues; a reset the application was told of is the reset that
// happens, at once or at the next start; a call made after a reset never
// takes effect before it, not even when it joined a flood of its kind; the
// end applies the latest choice of each kind its drains left; a removed
// listener stays removed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "storekit/StoreKit.h"
#include "testsupport/KilledWriter.h"

namespace {

std::uint32_t appInstanceIDTag() {
  return nano::kSchemaMeasurementBundle.fields[ANMPBMeasurementBundleField::app_instance_id].tag;
}

// The answer to a user-properties question, to be waited for.
class AwaitedProperties {
 public:
  std::function<void(const ns::Dictionary&)> callback() const {
    return [answer = answer_, once = once_](const ns::Dictionary& properties) {
      *answer = properties;
      once->signal();
    };
  }
  const std::optional<ns::Dictionary>& wait() const {
    once_->wait();
    return *answer_;
  }

 private:
  std::shared_ptr<std::optional<ns::Dictionary>> answer_ = std::make_shared<std::optional<ns::Dictionary>>();
  std::shared_ptr<dispatch::Semaphore> once_ = std::make_shared<dispatch::Semaphore>();
};

constexpr int kThreads = 8;
constexpr const char* kWriterFilter = "UserChoicesTest.WriterOfTheOptOutKilledAtOnce";
constexpr const char* kHomeVariable = "USER_CHOICES_TEST_HOME";
constexpr const char* kResetsVariable = "USER_CHOICES_TEST_RESETS";
// A number of resets made one after another, or this: eight threads of them.
constexpr int kResetsFromEightThreads = -1;

// `count` resets from this thread, or from eight threads at once.
void resetAnalyticsData(int count) {
  if (count != kResetsFromEightThreads) {
    for (int i = 0; i < count; ++i) VUZAnalytics::resetAnalyticsData();
    return;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) VUZAnalytics::resetAnalyticsData();
    });
  }
  for (auto& thread : threads) thread.join();
}

std::string resetsName(int resets) {
  return resets == kResetsFromEightThreads ? "8 threads of resets" : std::to_string(resets) + " resets";
}

// What the entry class's suite holds about resets, which a restart of the
// test's process clears (as it clears the rest of the suite).
struct ResetSuite {
  ns::Value retryCount, needFirstOpen, idAfterReset, deferredCollection;
  static ResetSuite read() {
    VUZUserDefaults suite(VUZAnalyticsSuiteName);
    return {suite.objectForKey(VUZAnalyticsResetRetryCountKey),
            suite.objectForKey(VUZAnalyticsNeedFirstOpenAfterResetKey),
            suite.objectForKey(VUZAnalyticsAppInstanceIDAfterResetKey),
            suite.objectForKey(VUZAnalyticsDeferredAnalyticsCollectionKey)};
  }
  void write() const {
    VUZUserDefaults suite(VUZAnalyticsSuiteName);
    suite.setObject(retryCount, VUZAnalyticsResetRetryCountKey);
    suite.setObject(needFirstOpen, VUZAnalyticsNeedFirstOpenAfterResetKey);
    suite.setObject(idAfterReset, VUZAnalyticsAppInstanceIDAfterResetKey);
    suite.setObject(deferredCollection, VUZAnalyticsDeferredAnalyticsCollectionKey);
  }
};

class UserChoicesTest : public sdk_test::ServicesTest {
 public:
  // For the rows of a table.
  VUZMeasurement& engine() { return *engine_; }
  ns::Value propertyValue(std::string_view name) {
    const auto property = userProperty(name);
    return property && property->value() ? property->value()->value() : ns::Value();
  }
  void drainAll() { drain(*engine_); }

 protected:
  // The next launch over the same home, started as the application starts
  // it (it may come up disabled), carrying the reset state of the suite.
  void startTheNextLaunch(const std::function<void()>& betweenLaunches = nullptr) {
    const ResetSuite left = ResetSuite::read();
    restartProcess(betweenLaunches);
    left.write();
    DUVAppDelegateSwizzler::resetForTest();
    sdk_test::quietExperiments();
    VUZAnalytics::startWithAppID(sdk_test::kEngineAppID, std::string(VUZZadIvuredozuroOriginVivodivu), {});
    sdk_test::flushEntryClassAndEngine();
    engine_ = VUZAnalyticsEngine();
    ASSERT_TRUE(engine_);
  }
  // Disabled, with no upload armed: nothing stored before goes out.
  void expectDisabled() {
    EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
    EXPECT_FALSE(engine_->isEnabled());
    EXPECT_FALSE(VUZMeasurementTestPeer(*engine_).alarm()->scheduledTimestamp());
    EXPECT_EQ(collector_.uploadCount(), 0u);
  }
  // The entry class's and the worker's queues stand still until the end
  // closes the worker, so that the end finds everything queued meanwhile
  // waiting there.
  void holdTheWorkerUntilTheEnd() {
    const auto queue = engine_->scheduler()->workerQueue();
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [queue] {
      while (!queue->hasWorkAhead()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  // The entry class's serial queue stands still until the end closes it:
  // the calls made meanwhile wait before it, none of their parts applied.
  static void holdTheSerialQueueUntilTheEnd() {
    const auto queue = VUZAnalytics::queue();
    queue->async([queue] {
      while (!queue->hasWorkAhead()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  static void flushEntryClass() {
    auto& state = VUZAnalyticsSharedState();
    state.operationQueue->waitUntilAllOperationsAreFinished();
    state.serialQueue->sync([] {});
  }
  // Events logged from eight threads until `stop`.
  static std::vector<std::thread> logUntil(const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&stop, t] {
        for (std::int64_t n = 0; !stop.load(); ++n) VUZAnalytics::logEventWithName("flood", {{"t", t}, {"n", n}});
      });
    }
    return threads;
  }
};

// The writer of the kill rows below: analytics over the test's home, eight
// threads logging, the resets and the opt-out from this thread; killed as
// soon as the opt-out has returned.
TEST_F(UserChoicesTest, WriterOfTheOptOutKilledAtOnce) {
  auto progress = testsupport::writerProgressFromEnvironment();
  const char* home = std::getenv(kHomeVariable);
  const char* resets = std::getenv(kResetsVariable);
  if (!progress || !home || !resets) GTEST_SKIP() << "the writer of AnOptOutThatReturnedHoldsAtTheNextStart";
  restartProcess([&] { setenv("TARVOLEN_HOME", home, 1); });
  ns::Clock::useSystem();
  start();
  static std::atomic<bool> never{false};
  for (auto& thread : logUntil(never)) thread.detach();
  resetAnalyticsData(std::atoi(resets));
  VUZAnalytics::setAnalyticsEnabled(false, true);
  progress->acknowledge(0);
  dispatch::runloop::pumpMainUntil([] { return false; }, 600);
  _exit(3);
}

// K resets, then the opt-out, then the end: the ordered end, or a kill the
// moment the opt-out returned while eight threads log. However far behind the
// queues are, the next start on the same home is disabled and uploads
// nothing.
TEST_F(UserChoicesTest, AnOptOutThatReturnedHoldsAtTheNextStart) {
  const int rows[] = {0, 20, 40, kResetsFromEightThreads};
  int round = 0;
  for (const int resets : rows) {
    SCOPED_TRACE(resetsName(resets) + ", then the ordered end");
    const std::string home = ns::homeRoot() + "/ordered-" + std::to_string(round++);
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(home, true, nullptr));
    restartProcess([&] { setenv("TARVOLEN_HOME", home.c_str(), 1); });
    start();
    std::atomic<bool> stop{false};
    auto threads = logUntil(stop);
    resetAnalyticsData(resets);
    VUZAnalytics::setAnalyticsEnabled(false, true);
    stop = true;
    for (auto& thread : threads) thread.join();
    dispatch::shutdown::run();
    startTheNextLaunch();
    expectDisabled();
  }
  for (const int resets : rows) {
    SCOPED_TRACE(resetsName(resets) + ", then a kill");
    const std::string home = ns::homeRoot() + "/killed-" + std::to_string(round++);
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(home, true, nullptr));
    testsupport::SpawnOptions options;
    options.environment[kHomeVariable] = home;
    options.environment[kResetsVariable] = std::to_string(resets);
    const auto run = testsupport::killTestProgram(kWriterFilter, testsupport::KillPoint::afterStep(0), options);
    ASSERT_TRUE(run.killed()) << run.description;
    startTheNextLaunch([&] { setenv("TARVOLEN_HOME", home.c_str(), 1); });
    expectDisabled();
  }
}

// Forty resets, then the user's, then the end: the next start uploads under
// the ID the application was told after the user's reset, and nothing
// logged before it.
TEST_F(UserChoicesTest, TheResetTheAppWasToldOfIsTheOneThatHappens) {
  startWithFreshConfiguration();
  for (int i = 0; i < 5; ++i) VUZAnalytics::logEventWithName("before_reset", {});
  resetAnalyticsData(40);
  VUZAnalytics::resetAnalyticsData();
  const auto told = VUZAnalytics::appInstanceID();
  ASSERT_TRUE(told);
  dispatch::shutdown::run();

  startTheNextLaunch();
  worker([&] { ASSERT_TRUE(db().updateRemoteConfigSuccessfulTimestamp(ns::Clock::now(), nullptr)); });
  setConnected(true);
  VUZAnalytics::logEventWithName("after_start", {});
  drain(*engine_);
  upload();
  ASSERT_TRUE(waitForUploads(1));
  std::size_t bundles = 0;
  for (const auto& uploaded : collector_.uploads()) {
    for (const auto& bundle : uploaded.bundles) {
      ++bundles;
      EXPECT_EQ(bundle.stringField(appInstanceIDTag()), told);
      for (const auto& name : bundle.eventNames()) EXPECT_NE(name, "before_reset");
    }
  }
  EXPECT_GT(bundles, 0u);
}

// The end finds a reset and the calls made after it waiting on the worker,
// and no time left to run them: it applies the reset, then the latest of
// each kind made after it, before the database closes.
TEST_F(UserChoicesTest, TheEndAppliesTheLatestChoicesItsDrainsLeft) {
  start();
  VUZAnalytics::logEventWithName("before_reset", {});
  VUZAnalytics::setUserID("before-reset");
  drain(*engine_);
  holdTheWorkerUntilTheEnd();
  VUZAnalytics::resetAnalyticsData();
  const auto told = VUZAnalytics::appInstanceID();
  VUZAnalytics::setUserID("after-reset");
  VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"kept", 1}});
  VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"also", 2}});
  flushEntryClass();
  const auto report = dispatch::shutdown::run(0);
  EXPECT_GT(report.skipped, 0u) << "the drains left the calls";

  startTheNextLaunch();
  EXPECT_EQ(propertyValue("_id"), ns::Value("after-reset"));
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->defaultEventParameters().value_or(ns::Dictionary{}),
            (ns::Dictionary{{"kept", 1}, {"also", 2}}));
  EXPECT_EQ(engine_->identity()->appInstanceID(), told);
  EXPECT_TRUE(storedNamed("before_reset").empty());
}

// An item of the entry class's serial queue that outlives the end's hold
// bound still runs while the end settles the latest calls its drains left
// (an opt-out and an ad personalization choice waiting behind the item):
// the settle applies their serial parts beside it, and what they write of
// the serial queue's state the item may read meanwhile without a race.
TEST_F(UserChoicesTest, TheEndSettlesBesideASerialItemThatOutlivedTheHoldBound) {
  start();
  std::atomic<bool> running{false}, release{false}, ended{false}, seen{true};
  VUZAnalytics::queue()->async([&] {
    running = true;
    for (;;) {
      const bool released = release.load();
      seen = VUZAnalytics::isAnalyticsEnabled();
      if (released) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ended = true;
  });
  while (!running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  VUZAnalytics::setAnalyticsEnabled(false);
  VUZAnalytics::setUserPropertyString(ns::Value("NO"), "allow_personalized_ads");
  VUZAnalyticsSharedState().operationQueue->waitUntilAllOperationsAreFinished();

  const auto report = dispatch::shutdown::run(0, 0.05);
  release = true;
  while (!ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(std::find(report.heldPast.begin(), report.heldPast.end(), "VUZAnalytics"), report.heldPast.end())
      << "the item outlived the hold bound";
  // (Whether the engine took it too depends on whether its worker was
  // free once the hold bound had passed for every step.)
  EXPECT_FALSE(seen.load()) << "the item read the opt-out the settle applied";
}

// What a later start finds of a user property: its value and when it was set.
struct KeptProperty {
  ns::Value value;
  double setAt = 0;
  bool operator==(const KeptProperty&) const = default;
};
void PrintTo(const KeptProperty& kept, std::ostream* out) { *out << kept.value.description() << " set at " << std::fixed << kept.setAt; }

// Enablement calls (not persisted) and calls of other kinds between them
// wait before the entry class's serial queue when the end comes with no
// time left: the end applies each enablement call in its turn, each kind's
// calls made before it first, and the calls after the last one on the
// engine it leaves, as they would have applied in their turn. Each row runs
// its calls twice from the same start: in their turn, and left to the end;
// the next start (enabled again) finds the same state after both.
TEST_F(UserChoicesTest, TheEndAppliesAWaitingOptOutBeforeTheCallsMadeAfterIt) {
  using Call = void (*)();
  const Call optOut = [] { VUZAnalytics::setAnalyticsEnabled(false); };
  const Call optIn = [] { VUZAnalytics::setAnalyticsEnabled(true); };
  const Call userID = [] { VUZAnalytics::setUserID("set-by-the-row"); };
  const Call otherUserID = [] { VUZAnalytics::setUserID("set-later-by-the-row"); };
  const Call defaults = [] { VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"after", 1}}); };
  const Call otherDefaults = [] { VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"later", 2}}); };
  const Call noPersonalizedAds = [] {
    VUZAnalytics::setUserPropertyString(ns::Value("NO"), "allow_personalized_ads");
  };
  const Call personalizedAds = [] { VUZAnalytics::setUserPropertyString(ns::Value("YES"), "allow_personalized_ads"); };
  const Call reset = [] { VUZAnalytics::resetAnalyticsData(); };
  struct Row {
    const char* kind;
    std::vector<Call> calls;
  };
  const Row rows[] = {
      {"opt-out, user ID", {optOut, userID}},
      {"opt-out, default parameters", {optOut, defaults}},
      {"opt-out, ad personalization", {optOut, noPersonalizedAds}},
      // Two and three enablement calls waiting: none merges with another.
      {"opt-out, user ID, opt-in, opt-out", {optOut, userID, optIn, optOut}},
      {"opt-out, ad personalization, opt-in, opt-out", {optOut, noPersonalizedAds, optIn, optOut}},
      {"opt-out, opt-in, user ID", {optOut, optIn, userID}},
      {"opt-out, user ID, opt-in, user ID, opt-out, default parameters",
       {optOut, userID, optIn, otherUserID, optOut, defaults}},
      {"opt-out, default parameters, opt-in, ad personalization, opt-out, user ID, opt-in, default parameters",
       {optOut, defaults, optIn, personalizedAds, optOut, userID, optIn, otherDefaults}},
      {"user ID, opt-out, ad personalization, opt-in, opt-out",
       {userID, optOut, noPersonalizedAds, optIn, optOut}},
      {"opt-out, reset, user ID, opt-in, reset, user ID",
       {optOut, reset, userID, optIn, reset, otherUserID}},
  };
  struct Outcome {
    KeptProperty id, npa;
    ns::Dictionary defaults;
    ns::Value allowPersonalizedAds;
  };
  int homes = 0;
  const auto run = [&](const Row& row, bool leftToTheEnd) {
    // A home of its own: each run starts from the same state, never from
    // what the run before it left.
    const std::string home = ns::homeRoot() + "/end-row-" + std::to_string(homes++);
    EXPECT_TRUE(ns::FileManager::createDirectoryAtPath(home, true, nullptr));
    restartProcess([&] { setenv("TARVOLEN_HOME", home.c_str(), 1); });
    start();
    ns::Clock::setNow(1700000500.0);  // the calls' time; the next start's is 1700000000
    if (leftToTheEnd) holdTheSerialQueueUntilTheEnd();
    for (const Call call : row.calls) call();
    if (leftToTheEnd) {
      VUZAnalyticsSharedState().operationQueue->waitUntilAllOperationsAreFinished();
      EXPECT_GT(dispatch::shutdown::run(0).skipped, 0u) << "the drains left the calls";
    } else {
      drain(*engine_);
      dispatch::shutdown::run();
    }
    startTheNextLaunch();
    EXPECT_TRUE(engine_->isEnabled());
    Outcome outcome;
    for (auto [name, kept] : {std::pair{"_id", &outcome.id}, std::pair{"_npa", &outcome.npa}}) {
      if (const auto property = userProperty(name); property && property->value()) {
        *kept = {property->value()->value(), property->lastSetTimestamp()};
      }
    }
    outcome.defaults = VUZPersistedConfig::sharedInstance()->defaultEventParameters().value_or(ns::Dictionary{});
    outcome.allowPersonalizedAds = VUZPersistedConfig::sharedInstance()->allowPersonalizedAds();
    return outcome;
  };
  std::vector<Outcome> atTheEnd;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const Outcome inTurn = run(row, false);
    atTheEnd.push_back(run(row, true));
    EXPECT_EQ(atTheEnd.back().id, inTurn.id);
    EXPECT_EQ(atTheEnd.back().npa, inTurn.npa);
    EXPECT_EQ(atTheEnd.back().defaults, inTurn.defaults);
    EXPECT_EQ(atTheEnd.back().allowPersonalizedAds, inTurn.allowPersonalizedAds);
  }
  // What the calls do on a disabled engine: no user ID is stored; the
  // default parameters and the personalized-ads switch are kept, and the
  // switch becomes "_npa" once a start finds the engine enabled.
  EXPECT_TRUE(atTheEnd[0].id.value.isNull());
  EXPECT_EQ(atTheEnd[1].defaults, (ns::Dictionary{{"after", 1}}));
  EXPECT_EQ(atTheEnd[2].npa, (KeptProperty{ns::Value(std::int64_t{1}), 1700000000.0}));
}

// Reset, opt-out, reset: the second reset runs on the disabled engine,
// whether the three wait for the worker and run in their turn, or wait
// before the serial queue and are left to the end. No first open follows it,
// the deferred-collection value is 1 (the first open the next start owes
// says so), and the ID is the one the application was told last.
TEST_F(UserChoicesTest, AResetAfterAnOptOutRunsOnTheDisabledEngine) {
  const auto deferredCollection = [] {
    return VUZUserDefaults(VUZAnalyticsSuiteName).objectForKey(VUZAnalyticsDeferredAnalyticsCollectionKey);
  };
  const auto resetOptOutReset = [] {
    VUZAnalytics::resetAnalyticsData();
    VUZAnalytics::setAnalyticsEnabled(false);
    VUZAnalytics::resetAnalyticsData();
    VUZAnalyticsSharedState().operationQueue->waitUntilAllOperationsAreFinished();
    return VUZAnalytics::appInstanceID();
  };
  {
    SCOPED_TRACE("waiting for the worker, in their turn");
    start();
    std::optional<std::string> told;
    {
      const auto hold = std::make_shared<dispatch::Semaphore>();
      engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
      told = resetOptOutReset();
      flushEntryClass();
      hold->signal();
    }
    drain(*engine_);
    EXPECT_FALSE(engine_->isEnabled());
    EXPECT_EQ(deferredCollection(), ns::Value(std::int64_t{1}));
    EXPECT_EQ(engine_->identity()->appInstanceID(), told);
    EXPECT_TRUE(storedNamed("_f").empty()) << "a first open after the second reset";
  }
  {
    SCOPED_TRACE("left to the end");
    restartProcess();
    start();
    holdTheSerialQueueUntilTheEnd();
    const auto told = resetOptOutReset();
    EXPECT_GT(dispatch::shutdown::run(0).skipped, 0u) << "the drains left the calls";
    EXPECT_FALSE(engine_->isEnabled());
    EXPECT_EQ(deferredCollection(), ns::Value(std::int64_t{1}));
    startTheNextLaunch();
    EXPECT_EQ(engine_->identity()->appInstanceID(), told);
    // The first open the reset owes comes with the next start, and says that
    // collection was deferred; one reported at the end would not.
    const auto firstOpens = storedNamed("_f");
    ASSERT_EQ(firstOpens.size(), 1u);
    EXPECT_EQ(firstOpens[0].parameter("_dac"), ns::Value(std::int64_t{1}));
  }
}

// A flood of resets between opt-outs and opt-ins, waiting for the worker:
// nothing between them asks or sends, so the groups fold into the last
// reset, one wipe; the engine ends as the last enablement call left it,
// under the ID the application was told last.
TEST_F(UserChoicesTest, AFloodOfResetsBetweenEnablementCallsIsOneWipe) {
  start();
  const auto hold = std::make_shared<dispatch::Semaphore>();
  engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
  for (int i = 0; i < 50; ++i) {
    VUZAnalytics::resetAnalyticsData();
    VUZAnalytics::setAnalyticsEnabled(i % 2 == 1);
  }
  const auto told = VUZAnalytics::appInstanceID();
  flushEntryClass();
  core_test::MonitorReports reports;
  hold->signal();
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23171).size(), 1u) << "one wipe";
  EXPECT_TRUE(engine_->isEnabled());
  EXPECT_EQ(engine_->identity()->appInstanceID(), told);
}

// A reset whose item reaches the worker while a later reset, called, still
// waits before the serial queue: folded into it, one wipe, as when both
// wait for the worker; with a question the application asks between them,
// each wipes in its turn and the question sees what was set between them.
TEST_F(UserChoicesTest, AResetIsFoldedIntoALaterOneStillOnItsWay) {
  for (const bool question : {false, true}) {
    SCOPED_TRACE(question ? "a question between" : "nothing between");
    restartProcess();
    start();
    const auto holdWorker = std::make_shared<dispatch::Semaphore>();
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [holdWorker] { holdWorker->wait(); });
    VUZAnalytics::resetAnalyticsData();
    flushEntryClass();
    const auto holdSerialQueue = std::make_shared<dispatch::Semaphore>();
    VUZAnalytics::queue()->async([holdSerialQueue] { holdSerialQueue->wait(); });
    VUZAnalytics::setUserPropertyString(ns::Value("between"), "set_between");
    const AwaitedProperties answer;
    if (question) VUZAnalytics::userPropertiesIncludingInternal(true, dispatch::Queue::global(), answer.callback());
    VUZAnalytics::resetAnalyticsData();
    const auto told = VUZAnalytics::appInstanceID();
    core_test::MonitorReports reports;
    holdWorker->signal();
    worker([] {});  // the first reset's item runs, the later one still before the serial queue
    holdSerialQueue->signal();
    flushEntryClass();
    drain(*engine_);
    EXPECT_EQ(reports.withCode(23171).size(), question ? 2u : 1u);
    EXPECT_EQ(engine_->identity()->appInstanceID(), told);
    EXPECT_FALSE(userProperty("set_between")) << "the later reset wiped it";
    if (question) {
      const auto& answered = answer.wait();
      ASSERT_TRUE(answered.has_value());
      EXPECT_TRUE(answered->contains("set_between"));
    }
  }
}

// Reset, opt-in, reset, with a question about the user's properties and an
// upload queued between the two while they wait for the worker: the first
// reset is folded into the second (the two groups cost one wipe when
// nothing between them asks), yet neither the question nor the upload sees
// or sends what the first reset wiped: whichever comes first makes it. In
// both orders.
TEST_F(UserChoicesTest, NothingQueuedBetweenTwoResetGroupsSeesWhatTheFirstWiped) {
  for (const bool questionFirst : {true, false}) {
    SCOPED_TRACE(questionFirst ? "the question, then the upload" : "the upload, then the question");
    restartProcess();
    startWithFreshConfiguration(false);
    const auto oldID = engine_->identity()->appInstanceID();
    ASSERT_TRUE(oldID);
    VUZAnalytics::logEventWithName("before_reset", {});
    VUZAnalytics::setUserPropertyString(ns::Value("old"), "old_property");
    VUZAnalytics::setUserID("old-user");
    drain(*engine_);
    ASSERT_TRUE(userProperty("old_property"));
    const std::size_t uploadsBefore = collector_.uploadCount();
    setConnected(true);

    const auto hold = std::make_shared<dispatch::Semaphore>();
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
    VUZAnalytics::resetAnalyticsData();
    VUZAnalytics::setAnalyticsEnabled(true);
    flushEntryClass();
    const AwaitedProperties answer;
    const auto ask = [&] { engine_->events().userPropertiesIncludingInternal(true, answer.callback()); };
    const auto send = [&] {
      engine_->scheduler()->scheduleOnWorkerQueueBlockID(
          "test", [engine = engine_] { VUZMeasurementTestPeer(*engine).uploadData(); });
    };
    if (questionFirst) {
      ask();
      send();
    } else {
      send();
      ask();
    }
    VUZAnalytics::resetAnalyticsData();
    flushEntryClass();
    hold->signal();
    drain(*engine_);

    const auto& answered = answer.wait();
    ASSERT_TRUE(answered.has_value());
    EXPECT_FALSE(answered->contains("old_property"));
    EXPECT_FALSE(answered->contains("_id"));
    ASSERT_TRUE(waitForUploads(uploadsBefore + 1)) << "the first open that follows the first reset";
    const auto uploads = collector_.uploads();
    for (std::size_t i = uploadsBefore; i < uploads.size(); ++i) {
      for (const auto& bundle : uploads[i].bundles) {
        EXPECT_NE(bundle.stringField(appInstanceIDTag()), oldID);
        for (const auto& name : bundle.eventNames()) EXPECT_NE(name, "before_reset");
      }
    }
  }
}

// A question between two resets waiting for the worker sees what the calls
// before it stored after the first reset, as it would have had each call
// run in its turn: the first reset is never folded into the second across
// it. The question is asked as the application asks, through the entry
// class, with an opt-in between the first reset and the question, or not.
TEST_F(UserChoicesTest, AQuestionBetweenTwoResetsSeesWhatWasSetBeforeIt) {
  for (const bool optIn : {false, true}) {
    SCOPED_TRACE(optIn ? "an opt-in between" : "nothing between");
    restartProcess();
    start();
    const auto hold = std::make_shared<dispatch::Semaphore>();
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
    VUZAnalytics::resetAnalyticsData();
    if (optIn) VUZAnalytics::setAnalyticsEnabled(true);
    VUZAnalytics::setUserPropertyString(ns::Value("new"), "set_after_the_reset");
    VUZAnalytics::setUserID("after-the-reset");
    const AwaitedProperties answer;
    VUZAnalytics::userPropertiesIncludingInternal(true, dispatch::Queue::global(), answer.callback());
    VUZAnalytics::resetAnalyticsData();
    flushEntryClass();
    hold->signal();
    drain(*engine_);
    const auto& answered = answer.wait();
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->contains("set_after_the_reset"));
    EXPECT_TRUE(answered->contains("_id"));
    // The first open that follows the first reset.
    EXPECT_TRUE(answered->contains("_fot"));
    EXPECT_FALSE(userProperty("set_after_the_reset")) << "the second reset wiped it";
  }
}

// From a disabled engine: reset, opt-in, reset, waiting for the worker
// (folded into one wipe), and the same three calls each run in its turn.
// In their turn the opt-in's start reports the first open that says
// collection was deferred, and the second reset's first open does not:
// the first open that stays is the same either way.
TEST_F(UserChoicesTest, AFoldedResetAcrossAnOptInLeavesTheFirstOpenOfTheCallsInTurn) {
  std::vector<ns::Value> deferred;
  for (const bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "folded" : "in their turn");
    restartProcess();
    start();
    VUZAnalytics::setAnalyticsEnabled(false);
    flushEntryClass();
    drain(*engine_);
    const auto hold = std::make_shared<dispatch::Semaphore>();
    if (folded) engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
    const auto inTurn = [&] {
      flushEntryClass();
      if (!folded) drain(*engine_);
    };
    VUZAnalytics::resetAnalyticsData();
    inTurn();
    VUZAnalytics::setAnalyticsEnabled(true);
    inTurn();
    VUZAnalytics::resetAnalyticsData();
    flushEntryClass();
    hold->signal();
    drain(*engine_);
    const auto firstOpens = storedNamed("_f");
    ASSERT_EQ(firstOpens.size(), 1u);
    deferred.push_back(firstOpens[0].parameter("_dac"));
  }
  EXPECT_EQ(deferred[1], deferred[0]);
}

// Each kind of state call flooded past its reserve while the worker stands
// still, then a reset, then one more call: the last call's value stands,
// never undone by the reset queued before it.
TEST_F(UserChoicesTest, ACallAfterAResetIsNeverAppliedBeforeIt) {
  constexpr std::size_t kReserve = 4;
  constexpr int kFlood = 40;
  struct Row {
    const char* kind;
    void (*flood)(int i);
    void (*last)();
    void (*check)(UserChoicesTest& test);
  };
  static std::atomic<int> interceptorCalls;
  static std::atomic<int> openedURLs;
  interceptorCalls = 0;
  openedURLs = 0;
  const Row rows[] = {
      {"enablement", [](int i) { VUZAnalytics::setAnalyticsEnabled(i % 2 == 0); },
       [] { VUZAnalytics::setAnalyticsEnabled(false); },
       [](UserChoicesTest& test) { EXPECT_FALSE(test.engine().isEnabled()); }},
      {"ad personalization",
       [](int i) { VUZAnalytics::setUserPropertyString(ns::Value(i % 2 ? "YES" : "NO"), "allow_personalized_ads"); },
       [] { VUZAnalytics::setUserPropertyString(ns::Value("NO"), "allow_personalized_ads"); },
       [](UserChoicesTest& test) { EXPECT_EQ(test.propertyValue("_npa"), ns::Value(std::int64_t{1})); }},
      {"user ID", [](int i) { VUZAnalytics::setUserID("flood-" + std::to_string(i)); },
       [] { VUZAnalytics::setUserID("last"); },
       [](UserChoicesTest& test) { EXPECT_EQ(test.propertyValue("_id"), ns::Value("last")); }},
      {"default parameters", [](int i) { VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"flood", i}}); },
       [] { VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"last", 1}}); },
       [](UserChoicesTest&) {
         EXPECT_EQ(VUZPersistedConfig::sharedInstance()->defaultEventParameters().value_or(ns::Dictionary{}),
                   (ns::Dictionary{{"last", 1}}));
       }},
      {"session timeout", [](int i) { VUZAnalytics::setSessionTimeoutInterval(600 + i); },
       [] { VUZAnalytics::setSessionTimeoutInterval(1234); },
       [](UserChoicesTest& test) { EXPECT_EQ(test.engine().sessionReporter()->timeoutSessionInterval(), 1234.0); }},
      {"interceptor", [](int) { VUZAnalytics::setLogEventInterceptor(nullptr); },
       [] {
         VUZAnalytics::setLogEventInterceptor(
             [](const std::string&, const std::string& name, const ns::Dictionary&, double) {
               if (name == "intercepted") ++interceptorCalls;
             });
       },
       [](UserChoicesTest& test) {
         VUZAnalytics::logEventWithName("intercepted", {});
         test.drainAll();
         EXPECT_EQ(interceptorCalls.load(), 1);
       }},
      {"open URL listener", [](int) { VUZAnalytics::setOpenURLListener(nullptr); },
       [] { VUZAnalytics::setOpenURLListener([](const ns::URL&) { ++openedURLs; }); },
       [](UserChoicesTest& test) {
         VUZAnalytics::handleOpenURL(*ns::URL::URLWithString("tarvolen://opened"));
         test.drainAll();
         EXPECT_EQ(openedURLs.load(), 1);
       }},
  };
  auto& bound = VUZEventQueueBound::shared();
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    if (!first) restartProcess();
    first = false;
    start();
    bound.setKeptLimitsForTesting(kReserve, VUZKeptCallsMaxBytes);
    {
      const auto hold = std::make_shared<dispatch::Semaphore>();
      engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
      for (int i = 0; i < kFlood; ++i) row.flood(i);
      VUZAnalytics::resetAnalyticsData();
      row.last();
      flushEntryClass();
      hold->signal();
    }
    drain(*engine_);
    bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
    row.check(*this);
  }
}

// ---- Every kind of waiting call, as its row of VUZWaitingCallKinds says ----

// A call of each kind, and what it leaves to read: the tests below walk the
// table, and a kind without a driver here fails them.
struct KindDriver {
  VUZWaitingCall kind;
  // Makes the call numbered `i`; answers what the state reads once it took
  // effect (null for a kind whose state is not read).
  ns::Value (*call)(int i);
  // The state the kind's calls leave (after a drain; after the end, for a
  // kind that survives it, at the next start unless `inProcess`).
  ns::Value (*state)(UserChoicesTest& test);
  bool inProcess = false;  // the state lives in this process only
};

ns::Value noState(UserChoicesTest&) { return ns::Value(); }

std::atomic<int> gInterceptedBy{-1};
std::atomic<int> gOpenedBy{-1};

const std::vector<KindDriver>& kindDrivers() {
  static const auto* drivers = new std::vector<KindDriver>{
      {VUZWaitingCall::UserProperty,
       [](int i) {
         VUZAnalytics::setUserPropertyString(ns::Value("v" + std::to_string(i)), "tier");
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::UserPropertyQuery,
       [](int) {
         VUZAnalytics::userPropertiesIncludingInternal(true, dispatch::Queue::global(), [](const ns::Dictionary&) {});
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::OpenedURL,
       [](int i) {
         VUZAnalytics::handleOpenURL(*ns::URL::URLWithString("tarvolen://opened/" + std::to_string(i)));
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::Purchase,
       [](int) {
         VUZAnalytics::paymentQueue(SKPaymentQueue::defaultQueue(), {std::make_shared<const SKPaymentTransaction>()});
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::UserData,
       [](int) {
         VUZAnalytics::setUserData(ns::Dictionary{{"email_address", "someone@example.org"}});
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::SessionID,
       [](int) {
         VUZAnalytics::sessionIDWithCompletion([](std::int64_t, const std::optional<ns::Error>&) {});
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::DiagnosticsCount,
       [](int) {
         VUZAnalytics::logEventWithName("1_not_a_name", {});
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::Reset,
       [](int) {
         VUZAnalytics::resetAnalyticsData();
         const auto told = VUZAnalytics::appInstanceID();
         return told ? ns::Value(*told) : ns::Value();
       },
       [](UserChoicesTest& test) {
         const auto id = test.engine().identity()->appInstanceID();
         return id ? ns::Value(*id) : ns::Value();
       }},
      {VUZWaitingCall::ListenerChange,
       [](int) {
         VUZAnalytics::addLogEventListener([](const std::shared_ptr<VUZEvent>&) {});
         return ns::Value();
       },
       noState},
      {VUZWaitingCall::Enablement,
       [](int i) {
         VUZAnalytics::setAnalyticsEnabled(i % 2 == 0);
         return ns::Value(i % 2 == 0);
       },
       [](UserChoicesTest& test) { return ns::Value(test.engine().isEnabled()); }, true},
      {VUZWaitingCall::AdPersonalization,
       [](int i) {
         VUZAnalytics::setUserPropertyString(ns::Value(i % 2 ? "YES" : "NO"), "allow_personalized_ads");
         return ns::Value(i % 2 == 1);
       },
       [](UserChoicesTest&) { return VUZPersistedConfig::sharedInstance()->allowPersonalizedAds(); }},
      {VUZWaitingCall::UserID,
       [](int i) {
         VUZAnalytics::setUserID("user-" + std::to_string(i));
         return ns::Value("user-" + std::to_string(i));
       },
       [](UserChoicesTest& test) { return test.propertyValue("_id"); }},
      {VUZWaitingCall::DefaultParameters,
       [](int i) {
         VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"p", i}});
         return ns::Value(std::int64_t{i});
       },
       [](UserChoicesTest&) {
         const auto defaults = VUZPersistedConfig::sharedInstance()->defaultEventParameters();
         const auto found = defaults ? defaults->find("p") : ns::Dictionary::const_iterator{};
         return defaults && found != defaults->end() ? found->second : ns::Value();
       }},
      {VUZWaitingCall::SessionTimeout,
       [](int i) {
         VUZAnalytics::setSessionTimeoutInterval(600 + i);
         return ns::Value(600.0 + i);
       },
       [](UserChoicesTest& test) { return ns::Value(test.engine().sessionReporter()->timeoutSessionInterval()); },
       true},
      {VUZWaitingCall::Interceptor,
       [](int i) {
         VUZAnalytics::setLogEventInterceptor(
             [i](const std::string&, const std::string& name, const ns::Dictionary&, double) {
               if (name == "intercepted") gInterceptedBy = i;
             });
         return ns::Value(std::int64_t{i});
       },
       [](UserChoicesTest& test) {
         gInterceptedBy = -1;
         VUZAnalytics::logEventWithName("intercepted", {});
         test.drainAll();
         return ns::Value(std::int64_t{gInterceptedBy.load()});
       }},
      {VUZWaitingCall::OpenURLListener,
       [](int i) {
         VUZAnalytics::setOpenURLListener([i](const ns::URL&) { gOpenedBy = i; });
         return ns::Value(std::int64_t{i});
       },
       [](UserChoicesTest& test) {
         gOpenedBy = -1;
         VUZAnalytics::handleOpenURL(*ns::URL::URLWithString("tarvolen://opened"));
         test.drainAll();
         return ns::Value(std::int64_t{gOpenedBy.load()});
       }},
  };
  return *drivers;
}

const KindDriver* driverOf(VUZWaitingCall kind) {
  for (const KindDriver& driver : kindDrivers()) {
    if (driver.kind == kind) return &driver;
  }
  return nullptr;
}

// A kind whose calls are dropped when its places are full: the drop report
// names the kind.
TEST_F(UserChoicesTest, ADroppedKindOfCallIsReportedUnderItsName) {
  start();
  auto& bound = VUZEventQueueBound::shared();
  for (const VUZWaitingCallKind& row : VUZWaitingCallKinds) {
    SCOPED_TRACE(std::string(row.name));
    const KindDriver* driver = driverOf(row.call);
    ASSERT_TRUE(driver) << "no driver for the kind";
    if (row.whenFull != VUZCallWhenFull::Dropped) continue;
    drainAll();
    bound.reportDropsForTesting();  // none of another row
    core_test::MonitorReports reports;
    if (row.places == VUZCallPlaces::AmongEvents) {
      bound.setLimitsForTesting(0, VUZEventQueueMaxBytes);
    } else {
      bound.setKeptLimitsForTesting(0, VUZKeptCallsMaxBytes);
    }
    driver->call(0);
    bound.setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
    bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
    bound.reportDropsForTesting();
    const ns::Array named{ns::Value(std::string(row.name)), ns::Value(std::int64_t{1})};
    const auto told = reports.withCode(25070);
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](const auto& report) { return report.contexts == named; }))
        << "no drop report names the kind";
  }
  drainAll();
}

// A kind whose calls join when its reserve is full: a flood of its calls
// waiting before the serial queue ends at the last call's value.
TEST_F(UserChoicesTest, AJoiningKindOfCallEndsAtItsLastValue) {
  constexpr std::size_t kReserve = 4;
  constexpr int kFlood = 41;
  auto& bound = VUZEventQueueBound::shared();
  bool first = true;
  for (const VUZWaitingCallKind& row : VUZWaitingCallKinds) {
    SCOPED_TRACE(std::string(row.name));
    const KindDriver* driver = driverOf(row.call);
    ASSERT_TRUE(driver) << "no driver for the kind";
    if (row.whenFull != VUZCallWhenFull::Joins) continue;
    if (!first) restartProcess();
    first = false;
    start();
    bound.setKeptLimitsForTesting(kReserve, VUZKeptCallsMaxBytes);
    ns::Value last;
    {
      const auto hold = std::make_shared<dispatch::Semaphore>();
      VUZAnalytics::queue()->async([hold] { hold->wait(); });
      for (int i = 0; i < kFlood; ++i) last = driver->call(i);
      EXPECT_LE(bound.waitingKeptCalls(row.call), kReserve);
      hold->signal();
    }
    drainAll();
    bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
    EXPECT_EQ(driver->state(*this), last);
  }
}

// A kind that survives the end: its call waiting before the serial queue
// when the end comes with no time left is applied by the end.
TEST_F(UserChoicesTest, AKindThatSurvivesTheEndIsAppliedByTheEnd) {
  for (const VUZWaitingCallKind& row : VUZWaitingCallKinds) {
    SCOPED_TRACE(std::string(row.name));
    const KindDriver* driver = driverOf(row.call);
    ASSERT_TRUE(driver) << "no driver for the kind";
    if (row.atTheEnd == VUZCallAtTheEnd::LetGo) continue;
    restartProcess();
    start();
    holdTheSerialQueueUntilTheEnd();
    const ns::Value expected = driver->call(7);
    VUZAnalyticsSharedState().operationQueue->waitUntilAllOperationsAreFinished();
    EXPECT_GT(dispatch::shutdown::run(0).skipped, 0u) << "the drains left the call";
    if (!driver->inProcess) startTheNextLaunch();
    EXPECT_EQ(driver->state(*this), expected);
  }
}

// "allow_personalized_ads" set to null, then to a value, past the reserve of
// its kind: joined into one call, which still clears the consent's choice
// of ad personalization, as the null call alone would have. (Disabled, so
// that no "_npa" echo of the later value sets the choice again.)
TEST_F(UserChoicesTest, AJoinedUnsetOfAdPersonalizationKeepsItsUnset) {
  start();
  VUZAnalytics::setConsent({{VUZConsentTypeAdPersonalization, VUZConsentStatusDenied}}, VUZConsentSettings3P);
  VUZAnalytics::setAnalyticsEnabled(false);
  drain(*engine_);
  ASSERT_TRUE(VUZConsentSettingsUtil::adPersonalization());
  auto& bound = VUZEventQueueBound::shared();
  bound.setKeptLimitsForTesting(1, VUZKeptCallsMaxBytes);
  {
    // The serial queue stands still: the calls wait before it, where they join.
    const auto hold = std::make_shared<dispatch::Semaphore>();
    VUZAnalytics::queue()->async([hold] { hold->wait(); });
    VUZAnalytics::setUserPropertyString(ns::Value("NO"), "allow_personalized_ads");  // its place
    VUZAnalytics::setUserPropertyString(ns::Value(), "allow_personalized_ads");      // joined: unsets
    VUZAnalytics::setUserPropertyString(ns::Value("YES"), "allow_personalized_ads");  // joined
    EXPECT_EQ(bound.waitingKeptCalls(VUZWaitingCall::AdPersonalization), 1u);
    hold->signal();
  }
  drain(*engine_);
  bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
  EXPECT_FALSE(VUZConsentSettingsUtil::adPersonalization()) << "the consent's choice was unset";
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->allowPersonalizedAds(), ns::Value(true));
}

// Eight threads add a listener and remove it again, over and over: once
// they are done no removed listener is registered, and none is called.
TEST_F(UserChoicesTest, ARemovedListenerStaysRemoved) {
  start();
  std::atomic<std::int64_t> heard{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&heard] {
      for (int i = 0; i < 2000; ++i) {
        const auto token = VUZAnalytics::addLogEventListener([&heard](const std::shared_ptr<VUZEvent>&) { ++heard; });
        VUZAnalytics::removeLogEventListener(token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  drain(*engine_);
  auto& state = VUZAnalyticsSharedState();
  {
    dispatch::MutexLock lock(state.listenersMutex);
    EXPECT_TRUE(!state.eventListeners || state.eventListeners->empty());
    EXPECT_TRUE(state.addingListeners.empty());
  }
  EXPECT_EQ(state.listenerCount.load(), 0u);
  heard = 0;
  VUZAnalytics::logEventWithName("after_the_loop", {});
  drain(*engine_);
  EXPECT_EQ(heard.load(), 0);
}

}  // namespace
