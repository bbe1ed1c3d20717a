/*
 * Exercises the heartbeat controllers end to end: logs go in, flushes take them out, and a payload
 * can be put back. State lives in a store chosen by the file name an id maps to, not in the
 * controller object, so several tests use two or more objects on one store. The tests cover
 * sharing, empty results, the once-only handing out of heartbeats, the async handler on readable
 * and unreadable storage, and concurrent use from several threads.
 */
#include "VivodivuCoreInternal/RIRHeartbeatController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "testsupport/TestHome.h"

namespace {

constexpr double kRIRControllerDay = 86400;
constexpr double kRIRControllerMarch11 = 1710115200;  // 2024-03-11T00:00:00Z

class RIRHeartbeatControllerTest : public ::testing::Test {
 protected:
  // Nine hours past midnight, so a logged date equal to kRIRControllerMarch11 shows that the time
  // of day was cut off.
  void SetUp() override { ns::Clock::setNow(kRIRControllerMarch11 + 9 * 3600); }
  void TearDown() override { ns::Clock::useSystem(); }
  testsupport::ScopedHome home_;
};

TEST_F(RIRHeartbeatControllerTest, ObjectsWithOneIdShareOneStore) {
  RIRHeartbeatController first("1:2:ios:ab");
  RIRHeartbeatController second("1:2:ios:ab");
  // The file name turns each ":" into "_", so this id also gives heartbeats-1_2_ios_ab and reaches
  // the same store.
  RIRHeartbeatController sameFile("1_2_ios_ab");
  first.log("agent");
  auto payload = sameFile.flush();  // a flush through another object sees the log
  ASSERT_FALSE(payload->isEmpty());
  EXPECT_EQ(payload->heartbeatsPayload(), (HeartbeatsPayload{{{"agent", {ns::Date{kRIRControllerMarch11}}}}, 2}));
  // The flush above emptied the shared store, so nothing is left for this object.
  EXPECT_TRUE(second.flush()->isEmpty());
}

TEST_F(RIRHeartbeatControllerTest, AnEmptyFlushStillHasAHeaderValue) {
  RIRHeartbeatController controller("fresh");
  auto payload = controller.flush();
  EXPECT_TRUE(payload->isEmpty());
  auto header = payload->headerValue();
  // Stops the test here when there is no value, because the next line dereferences the optional.
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->empty());
  EXPECT_EQ(header, HeartbeatsPayload::emptyPayload().headerValue());
}

TEST_F(RIRHeartbeatControllerTest, APutBackPayloadIsFlushedByTheNextObject) {
  std::shared_ptr<RIRHeartbeatsPayload> flushed;
  {
    // The inner scope destroys this controller before the next one is made, so the payload has to
    // come back through the store of the id.
    RIRHeartbeatController controller("put-back");
    controller.log("agent");
    flushed = controller.flush();
    // A null payload must leave the store usable: the real payload put back next still has to come
    // out unchanged.
    controller.putBack(nullptr);
    controller.putBack(flushed);
  }
  RIRHeartbeatController next("put-back");
  EXPECT_EQ(next.flush()->heartbeatsPayload(), flushed->heartbeatsPayload());
  EXPECT_TRUE(next.flush()->isEmpty());
}

TEST_F(RIRHeartbeatControllerTest, TodaysHeartbeatIsHandedOutOnce) {
  RIRHeartbeatController controller("today");
  controller.log("agent");
  EXPECT_FALSE(controller.flushHeartbeatFromToday()->isEmpty());
  EXPECT_TRUE(controller.flushHeartbeatFromToday()->isEmpty());
}

TEST_F(RIRHeartbeatControllerTest, TheAsyncHandlerRunsExactlyOnce) {
  struct Case {
    const char* why;
    bool readable;
  };
  for (auto c : {Case{"readable", true}, Case{"unreadable", false}}) {
    SCOPED_TRACE(c.why);
    const std::string id = c.why;
    if (!c.readable) {  // a folder where the file should be: every read fails
      // With a folder at this path FileStorage::read() throws readError rather than reporting a
      // missing file, which would count as no bundle.
      ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(FileStorage::makeStorage(id)->path(), true, nullptr));
    }
    RIRHeartbeatController controller(id);
    controller.log("agent");
    std::atomic<int> calls{0};
    std::shared_ptr<RIRHeartbeatsPayload> received;
    dispatch::Semaphore done;
    controller.flushAsyncWithCompletionHandler([&](std::shared_ptr<RIRHeartbeatsPayload> payload) {
      ++calls;
      received = std::move(payload);
      done.signal();
    });
    // The handler writes received before it signals, so the checks below read it only after that
    // write.
    done.wait();
    (void)controller.flush();  // behind the handler on the storage queue
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(received);
    // A failed read still gives the handler a payload object, an empty one, never a null pointer.
    EXPECT_EQ(received->isEmpty(), !c.readable);
  }
}

// Loggers and flushers on two ids naming one file, from many threads: every
// heartbeat comes out exactly once, and the threads share one queue.
TEST_F(RIRHeartbeatControllerTest, ConcurrentLogsAndFlushes) {
  ASSERT_EQ(HeartbeatStorage::getInstance("1:2"), HeartbeatStorage::getInstance("1_2"));
  // Each log is dated ten days after the previous one. Logs reach the queue in
  // any order; ten days apart, each one records whatever came before it.
  std::atomic<int> nextDay{0};
  // fetch_add gives each call its own number even across threads: the first call yields March 11,
  // the second March 21. No two dates are equal, which the last check relies on.
  auto provider = [&] { return ns::Date{kRIRControllerMarch11 + 10 * kRIRControllerDay * nextDay.fetch_add(1)}; };
  HeartbeatController viaColon("1:2", provider), viaUnderscore("1_2", provider);
  RIRHeartbeatController bridge("1:2");

  std::mutex mutex;
  // A multiset keeps equal dates, so a heartbeat that came out twice raises the size instead of
  // vanishing.
  std::multiset<double> seen;
  auto collect = [&](const HeartbeatsPayload& p) {
    std::lock_guard lock(mutex);
    for (auto& entry : p.userAgentPayloads) {
      for (auto d : entry.dates) seen.insert(d.timeIntervalSince1970);
    }
  };
  constexpr int kLoggers = 3, kLogsEach = 10;  // no more than a bundle holds
  std::atomic<int> loggersDone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoggers; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. Threads 0
    // and 2 log through "1:2", thread 1 through "1_2".
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLogsEach; ++i) (t % 2 == 0 ? viaColon : viaUnderscore).log("agent" + std::to_string(t));
      ++loggersDone;
    });
  }
  threads.emplace_back([&] {
    while (loggersDone < kLoggers) collect(viaUnderscore.flush());
  });
  threads.emplace_back([&] {
    while (loggersDone < kLoggers) {
      // The handler refers to this local semaphore, so each round has to wait for it before the
      // scope ends.
      dispatch::Semaphore done;
      viaColon.flushAsync([&](HeartbeatsPayload p) {
        collect(p);
        done.signal();
      });
      done.wait();
      collect(bridge.flush()->heartbeatsPayload());
    }
  });
  for (auto& t : threads) t.join();
  // The flushers may stop before the last logs are taken out; this flush, after all threads have
  // joined, collects the rest.
  collect(viaColon.flush());

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLoggers * kLogsEach));
  // The count of 30 alone would miss one lost heartbeat offset by one doubled; distinct dates rule
  // that out.
  EXPECT_EQ(std::set<double>(seen.begin(), seen.end()).size(), seen.size());
}

}  // namespace
