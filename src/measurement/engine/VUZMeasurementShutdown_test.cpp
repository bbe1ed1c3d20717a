// The measurement SDK's end: the application's will-terminate notification
// runs the one shutdown; calls made after it are dropped and reported once;
// alarms are cancelled and cannot be scheduled again; the queues are closed;
// every event whose call returned before is in the database at the next start.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"
#include "foundation/ApplicationNotifications.h"
#include "foundation/NotificationCenter.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "services/LocalServer.h"

namespace {

class VUZMeasurementShutdownTest : public sdk_test::EventRoadTest {};

TEST_F(VUZMeasurementShutdownTest, WillTerminateEndsInOrderAndKeepsEveryEventLoggedBefore) {
  // A bound no loaded machine reaches on the notification's own path: what
  // is tested is the order and that nothing logged before is lost, not how
  // long storing 200 events takes (the bound's skips have tests of their own).
  dispatch::shutdown::setDefaultTimeBoundForTesting(60);
  struct RestoreBound {
    ~RestoreBound() { dispatch::shutdown::setDefaultTimeBoundForTesting(0); }
  } restoreBound;
  const auto engine = start();
  forgetStoredEvents();

  // Eight threads log through the entry class, as the application does.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        VUZAnalytics::logEventWithName("ev_" + std::to_string(t) + "_" + std::to_string(i), {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Work that runs on its own is pending: the upload alarm and the experiments' alarm.
  onWorker(*engine, [&] {
    VUZMeasurementTestPeer(*engine).alarm()->runAfterDelay(3600, [] { ADD_FAILURE() << "the upload alarm fired"; });
  });
  const auto workerQueue = engine->scheduler()->workerQueue();
  const auto entryQueue = VUZAnalyticsSharedState().serialQueue;
  const auto identityQueue = VUZIdentity::sharedInstance()->queue();

  ns::NotificationCenter::defaultCenter()->postNotification(std::string(NSApplicationWillTerminateNotification),
                                                            ns::Value());

  EXPECT_TRUE(VUZShutdownHasBegun());
  const auto report = dispatch::shutdown::run();
  EXPECT_FALSE(report.ranNow) << "the notification ran it";
  EXPECT_EQ(report.skipped, 0u) << "nothing was left when the bound passed";
  for (const auto& queue : {entryQueue, workerQueue, identityQueue}) {
    EXPECT_TRUE(queue->isClosed()) << queue->label();
  }
  // Alarms: cancelled, and scheduling again does nothing.
  EXPECT_FALSE(VUZMeasurementTestPeer(*engine).alarm()->scheduledTimestamp());
  VUZMeasurementTestPeer(*engine).alarm()->runAfterDelay(
      0, [] { ADD_FAILURE() << "an alarm was armed after the shutdown"; });
  EXPECT_FALSE(VUZMeasurementTestPeer(*engine).alarm()->hasActiveTimer());
  // Calls after the start of the shutdown are dropped, and reported once.
  VUZAnalytics::logEventWithName("late_1", {});
  VUZAnalytics::logEventWithName("late_2", {});
  EXPECT_EQ(countLogged("Measurement is shutting down: call dropped"), 1u);
  const std::size_t dropped = workerQueue->droppedAfterClose();
  workerQueue->async([] { ADD_FAILURE() << "work ran on the closed worker queue"; });
  EXPECT_EQ(workerQueue->droppedAfterClose(), dropped + 1);

  // The next process finds every event logged before the shutdown.
  restartProcess();
  const auto next = start();
  std::set<std::string> names;
  for (const auto& event : sdk_test::storedEvents(*next)) names.insert(event.name);
  int missing = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) missing += names.count("ev_" + std::to_string(t) + "_" + std::to_string(i)) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_FALSE(names.count("late_1") || names.count("late_2"));
}

// The start of analytics waits behind other work on the entry class's queue
// when the application ends (a quit moments after launch, or a loaded
// machine), and the events logged meanwhile wait behind it. Their calls
// returned before the end: the drain runs the start (its queues drain in
// their turn) and the events are stored; when no time is left, they are
// counted and logged as not stored, in events.
class VUZMeasurementShutdownStartTest : public VUZMeasurementShutdownTest {
 protected:
  static constexpr int kWaitingEvents = 20;

  dispatch::shutdown::Report logWhileTheStartWaitsThenEnd(double timeBound) {
    EXPECT_EQ(VUZEventQueueBound::shared().waitingEvents(), 0u) << "left by an earlier test";
    const auto entryQueue = VUZAnalyticsSharedState().serialQueue;
    auto started = std::make_shared<dispatch::Semaphore>();
    auto release = std::make_shared<dispatch::Semaphore>();
    entryQueue->async([started, release] {
      started->signal();
      release->wait(30);
    });
    EXPECT_TRUE(started->wait(30));
    DUVAppDelegateSwizzler::resetForTest();
    sdk_test::quietExperiments();
    VUZAnalytics::startWithAppID(sdk_test::kEngineAppID, std::string(VUZZadIvuredozuroOriginVivodivu), {});
    for (int i = 0; i < kWaitingEvents; ++i) VUZAnalytics::logEventWithName("waited_" + std::to_string(i), {});
    EXPECT_FALSE(VUZAnalyticsEngine()) << "the start has not run";
    // The entry queue's item ends once the shutdown has begun or, with no
    // time bound, once the queue is closed and what waited behind it dropped.
    std::thread releaser([&, release] {
      while (!(timeBound > 0 ? VUZShutdownHasBegun() : entryQueue->isClosed())) std::this_thread::yield();
      release->signal();
    });
    const auto report = dispatch::shutdown::run(timeBound);
    releaser.join();
    return report;
  }
};

TEST_F(VUZMeasurementShutdownStartTest, EventsLoggedWhileTheStartWaitsAreStoredWithinTheTimeBound) {
  // A bound no loaded machine reaches: what is tested is that the start runs
  // in the drain, not how long it takes.
  logWhileTheStartWaitsThenEnd(60);
  EXPECT_EQ(countLogged("were not stored"), 0u);

  restartProcess();
  const auto next = start();
  std::set<std::string> names;
  for (const auto& event : sdk_test::storedEvents(*next)) names.insert(event.name);
  for (int i = 0; i < kWaitingEvents; ++i) EXPECT_TRUE(names.count("waited_" + std::to_string(i))) << i;
}

TEST_F(VUZMeasurementShutdownStartTest, EventsTheTimeBoundSkipsAreCountedInEvents) {
  const auto report = logWhileTheStartWaitsThenEnd(0);
  EXPECT_GT(report.skipped, 0u) << "work items were skipped";
  EXPECT_EQ(countLogged("Measurement is shutting down: " + std::to_string(kWaitingEvents) +
                        " events logged before it began were not stored"),
            1u);
  EXPECT_EQ(VUZEventQueueBound::shared().waitingEvents(), static_cast<std::size_t>(kWaitingEvents))
      << "their places are never taken up";
  // The process goes on (a test program): the places are given back, so that
  // no later shutdown of this program counts these events again.
  auto& state = VUZAnalyticsSharedState();
  dispatch::MutexLock lock(state.timestampMutex);
  for (auto& timed : state.timedEvents) timed.ticket.release();
  state.timedEvents.clear();
}

// The shutdown cancels every transfer in flight. Its cancel reaches the
// engine while the worker queue drains, and is no failed attempt: recorded
// after the last event, a failure would put the next start's upload a retry
// interval (30 minutes by default) away, and the events logged before the
// end would wait that long. The attempt stays as a kill leaves it.
TEST_F(VUZMeasurementShutdownTest, TheShutdownsCancelIsNoFailedAttempt) {
  const ns::Error cancelled("NSURLErrorDomain", -999, {});
  struct Case {
    const char* name;
    std::function<void(VUZMeasurement&)> inTheDrain;
  };
  const Case cases[] = {
      {"an upload",
       [&](VUZMeasurement& e) {
         VUZMeasurementTestPeer(e).networkUploadCompletionHandlerWithResponse(nullptr, cancelled);
       }},
      {"a configuration fetch",
       [&](VUZMeasurement& e) {
         VUZMeasurementTestPeer(e).networkRemoteConfigFetchCompletionHandler(nullptr, std::nullopt, cancelled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto engine = start();
    const auto persisted = VUZPersistedConfig::sharedInstance();
    const double failedBefore = persisted->lastFailedUploadTimestamp();
    const auto worker = engine->scheduler()->workerQueue();
    auto release = std::make_shared<dispatch::Semaphore>();
    worker->async([release] { release->wait(30); });
    worker->async([engine, &c] { c.inTheDrain(*engine); });
    std::thread releaser([release] {
      while (!VUZShutdownHasBegun()) std::this_thread::yield();
      release->signal();
    });
    dispatch::shutdown::run();
    releaser.join();
    EXPECT_EQ(persisted->lastFailedUploadTimestamp(), failedBefore);
    EXPECT_EQ(persisted->lastBackoffTimestamp(), 0);
    restartProcess();
  }
}

// An upload in flight when the shutdown begins: the pass marked its attempt
// failed as it sent the batch (so that a kill counts), and the shutdown
// cancels it. On a loaded machine the worker is behind its callers, so events
// logged before the pass are stored after it; left at the pass's start, the
// failure would be later than all of them, and the next start would hold
// them a retry interval (30 minutes by default) instead of sending them. The
// cancel is no failed attempt: the mark goes back to what it was, whether or
// not the cancel's completion reaches the draining worker.
class VUZMeasurementShutdownUploadTest : public sdk_test::ServicesTest {};

TEST_F(VUZMeasurementShutdownUploadTest, AnUploadTheShutdownCancelsIsNoFailedAttempt) {
  startWithFreshConfiguration();
  log("sent_before");
  auto gate = std::make_shared<services::Gate>();
  services::Reply held = services::Reply::text(204, "");
  held.gate = gate;
  collector_.scriptReplies({held});
  const double failedBefore = persisted().lastFailedUploadTimestamp();
  const double loggedBeforeThePass = ns::Clock::now() - 1;
  upload();
  ASSERT_TRUE(waitFor([&] { return collector_.uploadCount() == 1; })) << "the batch is in flight";
  ASSERT_NE(persisted().lastFailedUploadTimestamp(), failedBefore) << "the pass marked its attempt";
  // Logged before the pass began, stored after it.
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "stored_after", {}, loggedBeforeThePass, true, false,
                                                      false, nullptr, {});
  drain(*engine_);

  dispatch::shutdown::run();
  gate->open();
  EXPECT_EQ(persisted().lastFailedUploadTimestamp(), failedBefore);

  // The next start sends at its first due time, not a retry interval away.
  restartProcess();
  const auto next = start();
  double due = 0;
  double retryInterval = 0;
  worker([&] {
    due = VUZMeasurementTestPeer(*next).nextUploadingTime();
    retryInterval = next->remoteConfigInstance()->uploadingRetryInterval();
  });
  EXPECT_GT(due, 0) << "the stored events are due";
  EXPECT_LT(due - ns::Clock::now(), retryInterval);
}

// A caller that asks for the user properties or the session ID while the
// end closes the queue its question waits on (the entry class's, or the
// worker's) hears once all the same, with what a disabled analytics
// answers, on the queue it named: it never waits for ever.
TEST_F(VUZMeasurementShutdownTest, QuestionsTheEndSkipsAreAnsweredOnce) {
  struct Answers {
    std::mutex mutex;
    std::vector<ns::Dictionary> properties;
    std::vector<std::pair<std::int64_t, std::optional<ns::Error>>> sessionIDs;
    dispatch::Semaphore answered;
  };
  const std::pair<const char*, bool> cases[] = {{"waiting on the entry class's queue", true},
                                                {"waiting on the worker queue", false}};
  for (const auto& [where, onEntryQueue] : cases) {
    SCOPED_TRACE(where);
    const auto engine = start();
    const auto held = onEntryQueue ? VUZAnalytics::queue() : engine->scheduler()->workerQueue();
    auto started = std::make_shared<dispatch::Semaphore>();
    auto release = std::make_shared<dispatch::Semaphore>();
    held->async([started, release] {
      started->signal();
      release->wait(30);
    });
    ASSERT_TRUE(started->wait(30));
    const auto queue = dispatch::Queue::serial("test.answers");
    const auto answers = std::make_shared<Answers>();
    VUZAnalytics::userPropertiesIncludingInternal(true, queue, [answers](const ns::Dictionary& properties) {
      std::lock_guard lock(answers->mutex);
      answers->properties.push_back(properties);
      answers->answered.signal();
    });
    VUZAnalytics::sessionIDWithCompletion([answers](std::int64_t sessionID, const std::optional<ns::Error>& error) {
      std::lock_guard lock(answers->mutex);
      answers->sessionIDs.emplace_back(sessionID, error);
      answers->answered.signal();
    });
    if (!onEntryQueue) {
      // Both questions have reached the worker's queue, behind the held item.
      VUZAnalyticsSharedState().operationQueue->waitUntilAllOperationsAreFinished();
      VUZAnalytics::queue()->sync([] {});
    }
    std::thread releaser([held, release] {
      while (!held->isClosed()) std::this_thread::yield();
      release->signal();
    });
    const auto report = dispatch::shutdown::run(0);
    releaser.join();
    EXPECT_GT(report.skipped, 0u) << "the questions were skipped";
    EXPECT_TRUE(answers->answered.wait(10));
    EXPECT_TRUE(answers->answered.wait(10));
    queue->sync([] {});
    dispatch::Queue::global()->sync([] {});
    std::lock_guard lock(answers->mutex);
    ASSERT_EQ(answers->properties.size(), 1u);
    EXPECT_TRUE(answers->properties[0].empty());
    ASSERT_EQ(answers->sessionIDs.size(), 1u);
    EXPECT_EQ(answers->sessionIDs[0].first, 0);
    ASSERT_TRUE(answers->sessionIDs[0].second);
    EXPECT_EQ(answers->sessionIDs[0].second->code, VUZErrorCodeQuery);
    EXPECT_EQ(answers->sessionIDs[0].second->localizedDescription(), VUZErrorDescriptionAnalyticsDisabled);
    restartProcess();
  }
}

// Drops of the event bound waiting for their report are told by the
// shutdown, while the monitor that writes them is alive: the armed report
// would have fired on a shared queue while the exit destroyed the monitor.
// After the start of the shutdown drops are only counted.
TEST_F(VUZMeasurementShutdownTest, TheShutdownTellsTheEventBoundsDropsAtOnce) {
  start();
  auto& bound = VUZEventQueueBound::shared();
  bound.reportDropsForTesting();  // none of an earlier test
  core_test::MonitorReports reports;
  bound.setLimitsForTesting(0, VUZEventQueueMaxBytes);
  EXPECT_FALSE(bound.enter(10));
  EXPECT_FALSE(bound.enter(10));

  VUZShutdownMeasurement();
  const auto told = reports.withCode(25070);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].contexts, ns::Array{ns::Value(std::int64_t{2})});
  EXPECT_EQ(bound.unreportedDrops(), 0u);

  EXPECT_FALSE(bound.enter(10));
  EXPECT_EQ(bound.unreportedDrops(), 1u);
  bound.setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
  bound.reportDropsForTesting();
}

}  // namespace
