// The measurement SDK's end: the application's will-terminate notification
// runs the one shutdown; calls made after it are dropped and reported once;
// alarms are cancelled and cannot be scheduled again; the queues are closed;
// every event whose call returned before is in the database at the next start.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZIdentity.h"

namespace {

class VUZMeasurementShutdownTest : public sdk_test::EventRoadTest {};

TEST_F(VUZMeasurementShutdownTest, WillTerminateEndsInOrderAndKeepsEveryEventLoggedBefore) {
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
  onWorker(*engine, [&] { engine->alarm()->runAfterDelay(3600, [] { ADD_FAILURE() << "the upload alarm fired"; }); });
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
  EXPECT_FALSE(engine->alarm()->scheduledTimestamp());
  engine->alarm()->runAfterDelay(0, [] { ADD_FAILURE() << "an alarm was armed after the shutdown"; });
  EXPECT_FALSE(engine->alarm()->hasActiveTimer());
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
