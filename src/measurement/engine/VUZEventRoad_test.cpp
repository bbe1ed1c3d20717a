// The event road when the disk refuses its writes: the events wait on the
// road within the bound on what waits, the retry tries the disk on a
// back-off instead of every event trying it, each waiting event is stored
// once when the disk takes writes again, and the ordered end makes one last
// attempt. The disk refuses through the SQLite layer's test hook, where the
// system's writes would fail on a full disk; the clock is the settable one.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Shutdown.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZEventRoad.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "sqlite/Connection.h"
#include "sqlite/Error.h"

namespace {

using core_test::MonitorReports;

class RefusedDiskTest : public sdk_test::EventRoadTest {
 protected:
  void SetUp() override {
    // The refusing layer goes under the database the start opens.
    sqlite::setWriteRefusalForTesting("", 0);
    EventRoadTest::SetUp();
  }
  void TearDown() override {
    allowWrites();
    VUZEventQueueBound::shared().setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
    EventRoadTest::TearDown();
  }

  // The folder of the engine's database refuses every write, as a full disk.
  void refuseWrites() {
    std::string path;
    worker([&] { path = db().sqliteStore()->sqliteHandle()->path(); });
    sqlite::setWriteRefusalForTesting(ns::FileManager::deletingLastPathComponent(path), sqlite::kFull);
  }
  static void allowWrites() { sqlite::setWriteRefusalForTesting("", 0); }

  // Logs an event numbered `n` through the entry class, which gives it its
  // place within the bound, without waiting.
  static void handOver(int n) { VUZAnalytics::logEventWithName("level_up", {{"n", n}}); }
  std::vector<std::int64_t> storedNumbers() {
    std::vector<std::int64_t> numbers;
    for (const auto& row : storedNamed("level_up")) numbers.push_back(row.parameter("n").asInteger());
    return numbers;
  }
  static std::vector<std::int64_t> numbersFrom(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
  }
  // How often the disk refused the engine's database so far.
  std::uint64_t refusals() {
    std::uint64_t n = 0;
    worker([&] { n = db().sqliteStore()->sqliteHandle()->diskRefusals(); });
    return n;
  }
  std::optional<double> retryDue() {
    std::optional<double> due;
    worker([&] { due = VUZMeasurementTestPeer(*engine_).road().retryDueForTesting(); });
    return due;
  }
  // Moves the clock to the road's retry and waits until it has run (it runs
  // on the worker once the timer hears of the clock); answers how long after
  // the last refusal it was due.
  double runRetry() {
    const auto due = retryDue();
    if (!due) {
      ADD_FAILURE() << "no retry is waiting";
      return 0;
    }
    const double since = lastRefusal_;
    ns::Clock::advance(*due - ns::Clock::uptime());
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil(
        [&] {
          const auto next = retryDue();
          return !next || *next > *due;
        },
        10))
        << "the retry ran";
    drain(*engine_);
    lastRefusal_ = ns::Clock::uptime();
    return *due - since;
  }
  void noteRefusalNow() { lastRefusal_ = ns::Clock::uptime(); }

  double lastRefusal_ = 0;
};

// A full disk refuses the first event's round; the events handed over
// after it wait on the road, holding their places, and no event tries the
// disk: only the retry does, once each time it is due, on a wait that
// doubles up to its ceiling, asking the disk with a write of its own and
// taking no event while it refuses. Past the bound the events are dropped
// and told. Once the disk takes writes, every waiting event is stored
// once, in order.
TEST_F(RefusedDiskTest, EventsWaitWithinTheBoundAndAreStoredOnceWhenTheDiskTakesWrites) {
  start();
  forgetStoredEvents();
  auto& bound = VUZEventQueueBound::shared();
  bound.reportDropsForTesting();
  MonitorReports reports;

  refuseWrites();
  handOver(0);
  drain(*engine_);
  noteRefusalNow();
  const std::uint64_t refusedOnce = refusals();
  EXPECT_GT(refusedOnce, 0u);
  EXPECT_NEAR(retryDue().value_or(0), ns::Clock::uptime() + VUZEventRoadFirstRetryDelay, 1e-6);
  EXPECT_TRUE(storedNumbers().empty());

  for (int n = 1; n < 100; ++n) handOver(n);
  drain(*engine_);
  EXPECT_EQ(refusals(), refusedOnce) << "no event tried the disk";
  EXPECT_EQ(bound.waitingEvents(), 99u) << "they wait, holding their places";

  for (const double wait : {VUZEventRoadFirstRetryDelay, 2 * VUZEventRoadFirstRetryDelay, VUZEventRoadRetryCeiling,
                            VUZEventRoadRetryCeiling}) {
    const std::uint64_t before = refusals();
    EXPECT_NEAR(runRetry(), wait, 1e-6);
    EXPECT_EQ(refusals(), before + 1) << "one write of its own";
    EXPECT_EQ(bound.waitingEvents(), 99u) << "no event taken";
  }

  bound.setLimitsForTesting(120, VUZEventQueueMaxBytes);
  reports.clear();
  for (int n = 100; n < 130; ++n) handOver(n);
  bound.reportDropsForTesting();
  const auto drops = reports.withCode(25070);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].contexts[0], ns::Value(9)) << "past the bound, dropped and told";

  allowWrites();
  runRetry();
  EXPECT_EQ(storedNumbers(), numbersFrom(1, 120)) << "each once, in order";
  EXPECT_EQ(bound.waitingEvents(), 0u);
  EXPECT_EQ(retryDue(), std::nullopt);
  handOver(200);
  drain(*engine_);
  EXPECT_EQ(storedNumbers().back(), 200) << "and events are stored as they come again";
}

// Events waiting for the disk made before a reset the worker applied
// meanwhile are what that reset wiped: never stored.
TEST_F(RefusedDiskTest, AResetAppliedWhileEventsWaitVoidsThem) {
  start();
  forgetStoredEvents();
  refuseWrites();
  handOver(0);
  drain(*engine_);
  for (int n = 1; n <= 5; ++n) handOver(n);
  drain(*engine_);
  auto& bound = VUZEventQueueBound::shared();
  const std::uint64_t epoch = bound.resetEpoch() + 1;
  bound.setResetEpoch(epoch);
  handOver(6);
  drain(*engine_);
  worker([&] { bound.voidBefore(epoch); });
  allowWrites();
  runRetry();
  EXPECT_EQ(storedNumbers(), std::vector<std::int64_t>{6});
  EXPECT_EQ(bound.waitingEvents(), 0u);
}

// The ordered end stops the retry with the other timers and makes one last
// attempt as the worker drains: with the disk still refusing, the events
// that waited are told as not stored; with the disk taking writes again
// (the retry not yet due), they are stored.
TEST_F(RefusedDiskTest, TheOrderedEndMakesOneLastAttempt) {
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "the disk takes writes again" : "the disk still refuses");
    restartProcess();
    start();
    forgetStoredEvents();
    refuseWrites();
    for (int n = 0; n <= 10; ++n) handOver(n);
    drain(*engine_);
    ASSERT_TRUE(retryDue());
    if (freed) allowWrites();
    const auto report = dispatch::shutdown::run(60);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(countLogged("Measurement is shutting down: 10 events logged before it began were not stored"),
              freed ? 0u : 1u);
    ns::Clock::advance(10);  // the retry's timer went with the end
    allowWrites();
    restartProcess();
    start();
    EXPECT_EQ(storedNumbers(), freed ? numbersFrom(1, 10) : std::vector<std::int64_t>{});
  }
}

}  // namespace
