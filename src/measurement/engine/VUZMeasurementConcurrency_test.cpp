// Events logged through the entry class from many threads at once are each
// stored exactly once, in the order each thread logged them; past the bound
// on what waits, the others are dropped and counted. The other calls that
// wait for the worker hold places in the same bound, or in the reserve of
// the calls that change what is collected.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "dispatch/Dispatch.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZMeasurement.h"
#include "oslog/OSLog.h"

namespace {

// 8 threads, as many events each as keep the test short under the
// sanitizers (each event is stored in a transaction of its own); the
// benchmark of the event road logs 100,000 the same way.
constexpr int kThreads = 8;
constexpr int kPerThread = 100;

// How the stored "level_up" rows of the threads' numbered events came out.
struct Outcome {
  int stored = 0, duplicated = 0, outOfOrder = 0, foreign = 0;
  std::vector<int> missingPerThread = std::vector<int>(kThreads, 0);
};

class ConcurrencyTest : public sdk_test::EventRoadTest {
 protected:
  void startWithRoomForAll() {
    start();
    configure(config()
                  .setting("measurement.upload.max_events_per_day", "1000000")
                  .setting("measurement.upload.max_public_events_per_day", "1000000")
                  .setting("measurement.store.max_stored_events_per_app", "1000000"));
    forgetStoredEvents();
  }
  // The worker stands still, as behind a commit that takes long, until the
  // returned hold is let go.
  std::shared_ptr<dispatch::Semaphore> holdWorker() {
    auto hold = std::make_shared<dispatch::Semaphore>();
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
    return hold;
  }
  // Waits until what is queued now has passed the entry class's operation
  // and serial queues (not the worker's).
  static void flushEntryClass() {
    auto& state = VUZAnalyticsSharedState();
    state.operationQueue->waitUntilAllOperationsAreFinished();
    state.serialQueue->sync([] {});
  }
  template <class Call>
  static void callFromEightThreads(const Call& call) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &call] {
        for (int i = 0; i < kPerThread; ++i) call(t, i);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  static void logFromEightThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) VUZAnalytics::logEventWithName("level_up", {{"thread", t}, {"seq", i}});
      });
    }
    for (auto& thread : threads) thread.join();
  }
  // Each thread's events must come out at most once and in its order; the
  // ones missing are counted per thread.
  Outcome outcome() {
    Outcome out;
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kPerThread, 0));
    std::vector<int> last(kThreads, -1);
    for (const auto& row : stored()) {
      const ns::Value thread = row.parameter("thread");
      const ns::Value seq = row.parameter("seq");
      if (row.name != "level_up" || !thread.isInteger() || !seq.isInteger() || thread.asInteger() < 0 ||
          thread.asInteger() >= kThreads || seq.asInteger() < 0 || seq.asInteger() >= kPerThread) {
        ++out.foreign;
        continue;
      }
      const auto t = static_cast<std::size_t>(thread.asInteger());
      const auto i = static_cast<int>(seq.asInteger());
      ++out.stored;
      if (++seen[t][static_cast<std::size_t>(i)] > 1) ++out.duplicated;
      if (i <= last[t]) ++out.outOfOrder;
      last[t] = i;
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
      for (int n : seen[t]) out.missingPerThread[t] += n == 0 ? 1 : 0;
    }
    return out;
  }
};

TEST_F(ConcurrencyTest, EventsFromEightThreadsAreStoredExactlyOnceInEachThreadsOrder) {
  startWithRoomForAll();
  logFromEightThreads();
  drain(*engine_);
  const Outcome out = outcome();
  EXPECT_EQ(out.missingPerThread, std::vector<int>(kThreads, 0));
  EXPECT_EQ(out.duplicated, 0);
  EXPECT_EQ(out.outOfOrder, 0);
  EXPECT_EQ(out.foreign, 0);
  EXPECT_EQ(dailyCounts()->allEventsCount(), kThreads * kPerThread);
}

// While the worker cannot keep up, no more than the bound waits: the calls
// past it drop their events at once, the drops are counted and reported
// together, and every event that was not dropped is stored exactly once in
// its thread's order.
TEST_F(ConcurrencyTest, PastTheBoundEventsAreDroppedAndTheOthersStoredOnceInOrder) {
  constexpr std::size_t kBound = 100;
  startWithRoomForAll();
  auto& bound = VUZEventQueueBound::shared();
  bound.reportDropsForTesting();  // none of an earlier test
  bound.setLimitsForTesting(kBound, VUZEventQueueMaxBytes);
  core_test::MonitorReports reports;
  {
    // The worker stands still, as behind a commit that takes long.
    const auto hold = std::make_shared<dispatch::Semaphore>();
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
    logFromEightThreads();
    EXPECT_EQ(bound.waitingEvents(), kBound);
    hold->signal();
  }
  drain(*engine_);
  bound.setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
  EXPECT_EQ(bound.waitingEvents(), 0u);
  EXPECT_EQ(bound.waitingBytes(), 0u);

  const Outcome out = outcome();
  EXPECT_EQ(out.stored, static_cast<int>(kBound));
  EXPECT_EQ(out.duplicated, 0);
  EXPECT_EQ(out.outOfOrder, 0);
  EXPECT_EQ(out.foreign, 0);
  const std::uint64_t dropped = bound.unreportedDrops();
  EXPECT_EQ(dropped, static_cast<std::uint64_t>(kThreads * kPerThread) - kBound);
  // The log says so at its default level, without any switch raised.
  DUVLoggerResetForTest();
  oslog::clearCaptured();
  bound.reportDropsForTesting();
  const auto told = reports.withCode(25070);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].contexts, ns::Array{ns::Value(static_cast<std::int64_t>(dropped))});
  EXPECT_EQ(bound.unreportedDrops(), 0u);
  EXPECT_EQ(countLogged("[I-ACS025070] Too many events waiting to be stored. Events dropped: " + std::to_string(dropped)),
            1u);
}

// A patience for answers that must come at once (a deadline, not a timing).
constexpr double kAnswerPatience = 10;

// User properties wait for the worker as events do: past the bound they are
// dropped at once and told with the dropped events, whether the callers set
// one name over and over or a new name each time, and what waits goes once
// the worker has taken it up.
TEST_F(ConcurrencyTest, UserPropertiesPastTheBoundAreDroppedAndTold) {
  constexpr std::size_t kBound = 100;
  struct Case {
    const char* what;
    bool newNamePerCall;
  };
  startWithRoomForAll();
  auto& bound = VUZEventQueueBound::shared();
  for (const Case& c : {Case{"the same name", false}, Case{"a new name per call", true}}) {
    SCOPED_TRACE(c.what);
    bound.reportDropsForTesting();  // none of an earlier case
    bound.setLimitsForTesting(kBound, VUZEventQueueMaxBytes);
    core_test::MonitorReports reports;
    {
      const auto hold = holdWorker();
      callFromEightThreads([&c](int t, int i) {
        const std::string name = c.newNamePerCall ? "p" + std::to_string(t) + "_" + std::to_string(i) : "tier";
        VUZAnalytics::setUserPropertyString(ns::Value("v" + std::to_string(i)), name);
      });
      flushEntryClass();
      EXPECT_EQ(bound.waitingSharedCalls(), kBound);
      hold->signal();
    }
    drain(*engine_);
    bound.setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
    EXPECT_EQ(bound.waitingSharedCalls(), 0u);
    EXPECT_EQ(bound.waitingBytes(), 0u);
    const std::uint64_t dropped = bound.unreportedDrops();
    EXPECT_EQ(dropped, static_cast<std::uint64_t>(kThreads * kPerThread) - kBound);
    bound.reportDropsForTesting();
    const auto told = reports.withCode(25070);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].contexts, ns::Array{ns::Value(static_cast<std::int64_t>(dropped))});
  }
  EXPECT_TRUE(userProperty("tier"));
}

// A query that finds no place hears at once what it would without an
// answer, on the queue it named, while the worker stands still.
TEST_F(ConcurrencyTest, CallsWithACompletionThatFindNoPlaceAreAnsweredAtOnce) {
  startWithRoomForAll();
  auto& bound = VUZEventQueueBound::shared();
  bound.reportDropsForTesting();
  bound.setLimitsForTesting(0, VUZEventQueueMaxBytes);
  const auto queue = dispatch::Queue::serial("test.answers");
  struct Answers {
    dispatch::Semaphore properties, propertiesOnMain, maxCount, sessionID;
    ns::Dictionary found{{"stale", 1}};
    dispatch::QueuePtr propertiesQueue;
    std::int32_t count = -1;
    std::int64_t session = -1;
    std::optional<ns::Error> error;
  };
  const auto answers = std::make_shared<Answers>();
  const auto hold = holdWorker();
  VUZAnalytics::userPropertiesIncludingInternal(true, queue, [answers](const ns::Dictionary& found) {
    answers->found = found;
    answers->propertiesQueue = dispatch::Queue::current();
    answers->properties.signal();
  });
  VUZAnalytics::userPropertiesIncludingInternal(
      true, nullptr, [answers](const ns::Dictionary&) { answers->propertiesOnMain.signal(); });
  VUZAnalytics::sharedInstance()->maxUserPropertiesForOrigin("app", queue, [answers](std::int32_t count) {
    answers->count = count;
    answers->maxCount.signal();
  });
  VUZAnalytics::sessionIDWithCompletion([answers](std::int64_t session, const std::optional<ns::Error>& error) {
    answers->session = session;
    answers->error = error;
    answers->sessionID.signal();
  });
  EXPECT_TRUE(answers->properties.wait(kAnswerPatience));
  EXPECT_TRUE(answers->found.empty());
  EXPECT_EQ(answers->propertiesQueue, queue);
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return answers->propertiesOnMain.wait(0); }));
  EXPECT_TRUE(answers->maxCount.wait(kAnswerPatience));
  EXPECT_EQ(answers->count, VUZDatabaseUserAttributePerOriginMaxCount);
  EXPECT_TRUE(answers->sessionID.wait(kAnswerPatience));
  EXPECT_EQ(answers->session, 0);
  ASSERT_TRUE(answers->error);
  EXPECT_EQ(answers->error->code, 13);
  EXPECT_EQ(bound.unreportedDrops(), 4u);
  hold->signal();
  bound.setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
  drain(*engine_);
  bound.reportDropsForTesting();
}

// A flood that fills every shared place drops properties, not the calls
// that change what is collected: the user ID and the opt-out wait in their
// own reserve, itself bounded.
TEST_F(ConcurrencyTest, ChangesOfWhatIsCollectedTakeTheReserveAndItIsBoundedToo) {
  startWithRoomForAll();
  auto& bound = VUZEventQueueBound::shared();
  bound.reportDropsForTesting();
  bound.setLimitsForTesting(0, VUZEventQueueMaxBytes);
  bound.setKeptLimitsForTesting(2, VUZKeptCallsMaxBytes);
  {
    const auto hold = holdWorker();
    VUZAnalytics::setUserPropertyString("gold", "tier");
    VUZAnalytics::setUserID("user-1");
    flushEntryClass();  // the opt-out, posted straight to the serial queue, comes after it
    VUZAnalytics::setAnalyticsEnabled(false);
    VUZAnalytics::setSessionTimeoutInterval(600);  // past the reserve
    flushEntryClass();
    EXPECT_EQ(bound.waitingKeptCalls(), 2u);
    EXPECT_EQ(bound.unreportedDrops(), 2u);
    hold->signal();
  }
  drain(*engine_);
  bound.setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
  bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
  EXPECT_EQ(bound.waitingKeptCalls(), 0u);
  EXPECT_EQ(bound.waitingKeptBytes(), 0u);
  EXPECT_FALSE(userProperty("tier"));
  const auto userID = userProperty("_id");
  ASSERT_TRUE(userID);
  EXPECT_EQ(userID->value()->value(), ns::Value("user-1"));
  EXPECT_FALSE(engine_->isEnabled());
  bound.reportDropsForTesting();
}

}  // namespace
