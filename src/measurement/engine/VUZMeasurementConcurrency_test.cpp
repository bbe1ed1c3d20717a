// Events logged through the entry class from many threads at once are each
// stored exactly once, in the order each thread logged them; past the bound
// on what waits, the others are dropped and counted. The other calls that
// wait for the worker hold places in the same bound, or in a reserve of
// their kind; the calls that set a state are never dropped, whatever floods
// the queues, and the user's choice made behind a flood takes effect.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "dispatch/Dispatch.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/VUZPersistedConfig.h"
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
    EXPECT_EQ(bound.unreportedDrops(VUZWaitingCall::UserProperty), dropped);
    bound.reportDropsForTesting();
    // Told with the kind of call, not as events.
    const auto told = reports.withCode(25070);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].message, "Too many calls waiting to be handled. Calls dropped. Call, count");
    EXPECT_EQ(told[0].contexts, (ns::Array{"user property", static_cast<std::int64_t>(dropped)}));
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
// that change what is collected: each kind of them waits in a reserve of
// its own, itself bounded. Past it, a reset and a listener change are
// dropped, told by kind, and the caller hears so (no token; a reset that
// changes nothing); a call that sets a state (the user ID, the opt-out, the
// session timeout) joins the latest one of its kind that waits, and is
// never dropped.
TEST_F(ConcurrencyTest, ChangesOfWhatIsCollectedAreKeptAndTheReservesAreBounded) {
  startWithRoomForAll();
  auto& bound = VUZEventQueueBound::shared();
  bound.reportDropsForTesting();
  bound.setLimitsForTesting(0, VUZEventQueueMaxBytes);
  bound.setKeptLimitsForTesting(2, VUZKeptCallsMaxBytes);
  const auto idBefore = VUZAnalytics::appInstanceID();
  core_test::MonitorReports reports;
  {
    // The entry class's serial queue stands still: what the calls queue waits there.
    const auto hold = std::make_shared<dispatch::Semaphore>();
    VUZAnalytics::queue()->async([hold] { hold->wait(); });
    VUZAnalytics::resetAnalyticsData();
    VUZAnalytics::resetAnalyticsData();
    const auto idWaiting = VUZAnalytics::appInstanceID();
    VUZAnalytics::resetAnalyticsData();  // past its reserve: it changes nothing
    EXPECT_EQ(VUZAnalytics::appInstanceID(), idWaiting);
    EXPECT_NE(idWaiting, idBefore);
    VUZAnalytics::setUserPropertyString("gold", "tier");
    std::vector<std::optional<VUZLogEventListenerToken>> tokens;
    for (int i = 0; i < 3; ++i) tokens.push_back(VUZAnalytics::addLogEventListener([](const auto&) {}));
    for (const char* userID : {"user-1", "user-2", "user-3"}) VUZAnalytics::setUserID(userID);
    // The calls posted straight to the serial queue come after them (and
    // after the resets, which would wipe what they set).
    VUZAnalyticsSharedState().operationQueue->waitUntilAllOperationsAreFinished();
    for (const bool enabled : {false, true, false}) VUZAnalytics::setAnalyticsEnabled(enabled);
    for (const double seconds : {600.0, 700.0, 800.0}) VUZAnalytics::setSessionTimeoutInterval(seconds);
    VUZAnalyticsSharedState().operationQueue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(tokens[0] && tokens[1]);
    EXPECT_FALSE(tokens[2]) << "no token for a listener that will never be called";
    for (const auto kind : {VUZWaitingCall::UserID, VUZWaitingCall::Enablement, VUZWaitingCall::SessionTimeout,
                            VUZWaitingCall::ListenerChange, VUZWaitingCall::Reset}) {
      EXPECT_EQ(bound.waitingKeptCalls(kind), 2u) << VUZWaitingCallName(kind);
    }
    EXPECT_EQ(bound.unreportedDrops(VUZWaitingCall::UserProperty), 1u);
    EXPECT_EQ(bound.unreportedDrops(VUZWaitingCall::ListenerChange), 1u);
    EXPECT_EQ(bound.unreportedDrops(VUZWaitingCall::Reset), 1u);
    EXPECT_EQ(bound.unreportedDrops(), 3u);
    hold->signal();
  }
  drain(*engine_);
  bound.setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
  bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
  EXPECT_EQ(bound.waitingKeptCalls(), 0u);
  EXPECT_EQ(bound.waitingKeptBytes(), 0u);
  EXPECT_FALSE(engine_->isEnabled());
  const auto userID = userProperty("_id");
  EXPECT_EQ(userID ? userID->value()->value() : ns::Value(), ns::Value("user-3"));
  EXPECT_EQ(engine_->sessionReporter()->timeoutSessionInterval(), 800.0);
  EXPECT_EQ(VUZAnalytics::appInstanceID(), engine_->identity()->appInstanceID());
  bound.reportDropsForTesting();
  std::vector<std::string> told;
  for (const auto& report : reports.withCode(25070)) told.push_back(report.contexts.at(0).asString());
  EXPECT_EQ(told, (std::vector<std::string>{"user property", "reset", "listener change"}));
}

// Default parameters set past the reserve of their kind, while the worker
// stands still, join the call waiting before them as the calls would
// one after the other: a later value wins, a null value removes its name,
// none clears them all, and a value the worker refuses is told and leaves
// the earlier one. The stored defaults end as with room for every call.
TEST_F(ConcurrencyTest, DefaultParametersPastTheirReserveEndAsTheCallsOneAfterTheOther) {
  struct Case {
    const char* what;
    std::vector<std::optional<ns::Dictionary>> calls;
    ns::Dictionary expected;
    std::size_t refusals;
  };
  const Case cases[] = {
      {"a later value wins, a null removes", {ns::Dictionary{{"a", 1}, {"b", 2}}, ns::Dictionary{{"b", ns::Value()}, {"c", 3}},
                                               ns::Dictionary{{"a", 4}}},
       {{"stored", 9}, {"a", 4}, {"c", 3}}, 0},
      {"none clears them all", {ns::Dictionary{{"a", 1}}, std::nullopt, ns::Dictionary{{"c", 3}}}, {{"c", 3}}, 0},
      {"a refused value leaves the earlier one", {ns::Dictionary{{"a", 1}}, ns::Dictionary{{"a", ns::Array{1}}}},
       {{"stored", 9}, {"a", 1}}, 1},
  };
  startWithRoomForAll();
  auto& bound = VUZEventQueueBound::shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool withRoom : {true, false}) {
      SCOPED_TRACE(withRoom ? "with room" : "past the reserve");
      VUZAnalytics::setDefaultEventParameters(std::nullopt);
      VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"stored", 9}});
      drain(*engine_);
      core_test::MonitorReports reports;
      bound.setKeptLimitsForTesting(withRoom ? VUZKeptCallsMaxCalls : 1, VUZKeptCallsMaxBytes);
      {
        const auto hold = holdWorker();
        for (const auto& call : c.calls) VUZAnalytics::setDefaultEventParameters(call);
        flushEntryClass();
        EXPECT_EQ(bound.waitingKeptCalls(VUZWaitingCall::DefaultParameters), withRoom ? c.calls.size() : 1u);
        hold->signal();
      }
      drain(*engine_);
      bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
      EXPECT_EQ(VUZPersistedConfig::sharedInstance()->defaultEventParameters().value_or(ns::Dictionary{}), c.expected);
      EXPECT_EQ(reports.withCode(23213).size(), c.refusals);
      EXPECT_EQ(bound.unreportedDrops(VUZWaitingCall::DefaultParameters), 0u);
    }
  }
}

// A user's choice made while a flood of another kind of call waits behind a
// worker that stands still: whatever the flood, the choice takes effect. The
// opt-out is in force for every event logged after it returned and is
// persisted for the next start; a denied ad personalization stores "_npa";
// a reset leaves the application told the ID its uploads carry, and the
// events logged before it are gone. The reserves are small here, so that a
// flood of a few hundred calls fills them.
TEST_F(ConcurrencyTest, AUsersChoiceMadeBehindAFloodOfAnotherKindTakesEffect) {
  constexpr std::size_t kReserve = 32;
  constexpr int kMarkers = 20;
  struct Flood {
    const char* what;
    void (*call)(int thread, int i);
  };
  const Flood floods[] = {
      {"default parameters",
       [](int t, int i) { VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"p" + std::to_string(t), i}}); }},
      {"session timeout", [](int t, int i) { VUZAnalytics::setSessionTimeoutInterval(600.0 + t * 1000 + i); }},
      {"user ID", [](int t, int i) { VUZAnalytics::setUserID("user-" + std::to_string(t) + "-" + std::to_string(i)); }},
      {"listeners", [](int, int) { VUZAnalytics::addLogEventListener([](const std::shared_ptr<VUZEvent>&) {}); }},
  };
  enum class Choice { OptOut, DenyAdPersonalization, Reset };
  const std::pair<Choice, const char*> choices[] = {
      {Choice::OptOut, "opt-out"}, {Choice::DenyAdPersonalization, "consent denied"}, {Choice::Reset, "reset"}};
  auto& bound = VUZEventQueueBound::shared();
  bool first = true;
  for (const Flood& flood : floods) {
    for (const auto& [choice, choiceName] : choices) {
      SCOPED_TRACE(std::string(flood.what) + ", then " + choiceName);
      if (!first) restartProcess();
      first = false;
      startWithRoomForAll();
      bound.setKeptLimitsForTesting(kReserve, VUZKeptCallsMaxBytes);
      const auto idBefore = VUZAnalytics::appInstanceID();
      {
        const auto hold = holdWorker();
        VUZAnalytics::logEventWithName("before_choice", {});
        callFromEightThreads(flood.call);
        switch (choice) {
          case Choice::OptOut:
            VUZAnalytics::setAnalyticsEnabled(false, true);
            break;
          case Choice::DenyAdPersonalization:
            VUZAnalytics::setConsent({{VUZConsentTypeAdPersonalization, VUZConsentStatusDenied}}, VUZConsentSettings3P);
            break;
          case Choice::Reset:
            VUZAnalytics::resetAnalyticsData();
            break;
        }
        for (int i = 0; i < kMarkers; ++i) VUZAnalytics::logEventWithName("after_choice", {});
        hold->signal();
      }
      drain(*engine_);
      bound.setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
      switch (choice) {
        case Choice::OptOut: {
          EXPECT_FALSE(engine_->isEnabled());
          bool entryEnabled = true;
          VUZAnalytics::queue()->sync([&] { entryEnabled = VUZAnalytics::isAnalyticsEnabled(); });
          EXPECT_FALSE(entryEnabled);
          EXPECT_TRUE(storedNamed("after_choice").empty()) << "logged after the opt-out returned";
          restartProcess();
          EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 2) << "disabled at the next start";
          VUZPersistedConfig::sharedInstance()->setMeasurementEnabledState(0);  // the next case starts enabled
          break;
        }
        case Choice::DenyAdPersonalization: {
          const auto npa = userProperty("_npa");
          EXPECT_EQ(npa && npa->value() ? npa->value()->value() : ns::Value(), ns::Value(std::int64_t{1}));
          break;
        }
        case Choice::Reset: {
          const auto told = VUZAnalytics::appInstanceID();
          EXPECT_TRUE(told);
          EXPECT_NE(told, idBefore) << "the reset took effect";
          EXPECT_EQ(told, engine_->identity()->appInstanceID()) << "the ID the uploads carry";
          EXPECT_TRUE(storedNamed("before_choice").empty()) << "logged before the reset";
          EXPECT_EQ(storedNamed("after_choice").size(), static_cast<std::size_t>(kMarkers));
          break;
        }
      }
    }
  }
  bound.reportDropsForTesting();
}

}  // namespace
