/*
 * Drives a real worker queue and reads back what the scheduler told the monitor. Items are queued
 * with block IDs, a synchronous item or an empty sync on the same queue then waits for them, and
 * only after that are results and reports examined. MonitorReports collects the reports of each
 * scenario, so the expected counts also prove that nothing else was reported.
 */
#include "measurement/core/VUZScheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "measurement/core/MeasurementCoreTestSupport.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;

class VUZSchedulerTest : public MeasurementCoreTest {};

TEST_F(VUZSchedulerTest, ItemsRunOneAtATimeInOrder) {
  VUZScheduler scheduler(VUZSchedulerWorkerQueueLabel);
  EXPECT_EQ(scheduler.workerQueue()->label(), "com.rarure.vuza.worker");
  std::vector<int> order;  // touched only by the items: the queue is serial
  for (int i = 0; i < 200; ++i) {
    scheduler.scheduleOnWorkerQueueBlockID("VUZTest:" + std::to_string(i), [&order, &scheduler, i] {
      dispatch::assertOnQueue(scheduler.workerQueue());
      order.push_back(i);
    });
  }
  int seen = -1;
  // Queued last on a serial queue, this item sees the work of all 200 before it. Waiting for it
  // also makes it sound to read order on this thread below.
  scheduler.dispatchSyncOnWorkerQueueBlockID("VUZTest:sync", [&] { seen = static_cast<int>(order.size()); });
  EXPECT_EQ(seen, 200);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
}

// Whatever an item throws is reported with its block ID, and the next item runs.
TEST_F(VUZSchedulerTest, AThrowingItemIsReportedByBlockIDAndTheNextItemRuns) {
  struct Case {
    const char* name;
    std::function<void()> block;
    const char* exceptionName;
    const char* exceptionText;
  };
  // One row for each way an exception can be described: a platform exception brings its own name
  // and reason, a standard one gives its type and what() text, and a thrown int offers neither, so
  // it gets a fixed name and an empty reason.
  const Case cases[] = {
      {"platform exception", [] { ns::Exception::raise(ns::NSInternalInconsistencyException, "state lost"); },
       "NSInternalInconsistencyException", "state lost"},
      {"standard exception", [] { throw std::runtime_error("disk gone"); }, "std::runtime_error", "disk gone"},
      {"anything else", [] { throw 42; }, "UnknownException", ""},
  };
  VUZScheduler scheduler(VUZSchedulerWorkerQueueLabel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new collector for each row keeps the earlier rows' reports out, so exactly one report with
    // code 30000 is expected.
    MonitorReports reports;
    bool nextRan = false;
    scheduler.scheduleOnWorkerQueueBlockID("VUZMeasurement:623", c.block);
    scheduler.scheduleOnWorkerQueueBlockID("VUZMeasurement:624", [&] { nextRan = true; });
    // An empty sync serves as a barrier: both items have finished when it returns. Without it
    // nextRan could be read too early, or written after its scope has ended.
    scheduler.workerQueue()->sync([] {});
    EXPECT_TRUE(nextRan);
    const auto reported = reports.withCode(30000);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].level, 1);
    EXPECT_EQ(reported[0].message, "Exception on worker queue. Block ID=VUZMeasurement:623. Exception");
    ASSERT_EQ(reported[0].contexts.size(), 1u);
    auto exception = reported[0].contexts[0].ifObject<VUZExceptionObject>();
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->name, c.exceptionName);
    EXPECT_EQ(exception->reason, c.exceptionText);
  }
  // The log line joins the message and the exception's name and reason. Three items failed under
  // this block ID, but only the first row's text matches, hence 1.
  EXPECT_EQ(countLogged("[I-ACS030000] Exception on worker queue. Block ID=VUZMeasurement:623. Exception: "
                        "NSInternalInconsistencyException: state lost"),
            1u);
}

TEST_F(VUZSchedulerTest, ASyncItemThatFailsIsReportedTwiceAndTheCallerGoesOn) {
  VUZScheduler scheduler(VUZSchedulerWorkerQueueLabel);
  MonitorReports reports;
  int result = 1;
  scheduler.dispatchSyncOnWorkerQueueBlockID("VUZTest:7", [&] {
    result = 2;
    throw std::logic_error("half done");
  });
  // The block assigned 2 before it threw. Swallowing the exception undoes nothing, so a caller can
  // be left with half-finished results.
  EXPECT_EQ(result, 2) << "what the block wrote stays";
  const auto all = reports.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, 30003);
  EXPECT_EQ(all[0].message, "Exception on worker queue when processing sync block. Block ID=VUZTest:7. Exception");
  EXPECT_EQ(all[1].code, 30004);
  EXPECT_EQ(all[1].level, 4);
  EXPECT_EQ(all[1].message, "Synchronous task failed. Block ID=VUZTest:7");

  reports.clear();
  scheduler.dispatchSyncOnWorkerQueueBlockID("VUZTest:8", [] {});
  // A block that returns normally leaves neither 30003 nor 30004.
  EXPECT_TRUE(reports.all().empty());
}

TEST_F(VUZSchedulerTest, EmptyBlocksAreRefused) {
  VUZScheduler scheduler(VUZSchedulerWorkerQueueLabel);
  MonitorReports reports;
  scheduler.scheduleOnWorkerQueueBlockID("VUZTest:1", nullptr);
  scheduler.dispatchSyncOnWorkerQueueBlockID("VUZTest:2", nullptr);
  const auto all = reports.all();
  // No wait is needed, because empty blocks are reported on the calling thread before anything is
  // queued. The synchronous call returns at once, so no 30004 follows its 30002.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, 30005);
  EXPECT_EQ(all[0].message, "Nil block dispatched asynchronously on worker queue. Block ID=VUZTest:1.");
  EXPECT_EQ(all[1].code, 30002);
  EXPECT_EQ(all[1].message, "Nil block dispatched synchronously on worker queue. Block ID=VUZTest:2.");
}

TEST_F(VUZSchedulerTest, BackgroundCheckReportsTheMainThreadAndCarriesOn) {
  // The two direct calls below answer false only on the main thread, so the test stops here if the
  // runner uses another one.
  ASSERT_TRUE(dispatch::isMainThread());
  MonitorReports reports;
  EXPECT_FALSE(VUZScheduler::checkOnBackgroundThreadWithMethodName(""));
  EXPECT_FALSE(VUZScheduler::checkOnBackgroundThreadWithMethodName("uploadData"));
  VUZScheduler scheduler(VUZSchedulerWorkerQueueLabel);
  bool onWorker = false;
  scheduler.scheduleOnWorkerQueueBlockID("VUZTest:1", [&] {
    onWorker = VUZScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  });
  scheduler.workerQueue()->sync([] {});
  EXPECT_TRUE(onWorker);
  const auto all = reports.all();
  // Three checks ran but only the two on the main thread reported; the one on the worker answered
  // true silently.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].code, 30001);
  EXPECT_EQ(all[0].level, 1);
  EXPECT_EQ(all[0].message, "Method <empty method name> should execute on background thread");
  EXPECT_EQ(all[1].message, "Method uploadData should execute on background thread");
}

}  // namespace
