#include "dispatch/OperationQueue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "oslog/OSLog.h"

namespace {

using dispatch::OperationQueue;
using dispatch::Queue;
using dispatch::Semaphore;

// Long enough never to trip on a loaded machine; a test only waits this long when it fails.
constexpr double kOperationQueuePatience = 30;

// Order in which operations ran, and whether two ever overlapped.
struct Runs {
  dispatch::Mutex mutex;
  std::vector<int> order TV_GUARDED_BY(mutex);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  dispatch::Work operation(int id) {
    return [this, id] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        dispatch::MutexLock lock(mutex);
        order.push_back(id);
      }
      inside.fetch_sub(1);
    };
  }
  std::vector<int> seen() {
    dispatch::MutexLock lock(mutex);
    return order;
  }
};

TEST(OperationQueueTest, ASuspendedQueueHoldsOperationsUntilResumedThenRunsThemOneAtATimeInOrder) {
  auto queue = OperationQueue::make("test.operations", true);
  Runs runs;
  // Added from several threads: the order is the order of the adds, taken under one lock here.
  dispatch::Mutex addLock;
  std::vector<int> added;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        dispatch::MutexLock lock(addLock);
        added.push_back(t * 1000 + i);
        queue->addOperation(runs.operation(t * 1000 + i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(queue->isSuspended());
  EXPECT_EQ(queue->operationCount(), 1000u);
  EXPECT_TRUE(runs.seen().empty());

  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(runs.seen(), added);
  EXPECT_FALSE(runs.overlapped);
  EXPECT_EQ(queue->operationCount(), 0u);
  EXPECT_EQ(queue->name(), "test.operations");
}

TEST(OperationQueueTest, SuspendingLetsTheRunningOperationFinishAndHoldsTheRest) {
  auto queue = OperationQueue::make("test.operations.suspend");
  Semaphore started;
  Semaphore release;
  Runs runs;
  queue->addOperation([&] {
    started.signal();
    release.wait(kOperationQueuePatience);
    runs.operation(0)();
  });
  queue->addOperation(runs.operation(1));
  ASSERT_TRUE(started.wait(kOperationQueuePatience));
  queue->setSuspended(true);
  EXPECT_EQ(queue->operationCount(), 2u);  // the running one and the one held
  release.signal();

  // The running operation finishes; the held one does not start.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return queue->operationCount() == 1; }, kOperationQueuePatience));
  EXPECT_EQ(runs.seen(), (std::vector<int>{0}));

  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(runs.seen(), (std::vector<int>{0, 1}));
}

TEST(OperationQueueTest, WaitingOnAnIdleQueueReturnsAtOnceEvenWhileSuspended) {
  auto queue = OperationQueue::make("test.operations.idle", true);
  queue->waitUntilAllOperationsAreFinished();
  queue->addOperation(nullptr);  // ignored
  EXPECT_EQ(queue->operationCount(), 0u);
  queue->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueueTest, OperationsRunOnAQueueNamedAfterItAndAThrowDoesNotStopTheNext) {
  auto queue = OperationQueue::make("test.operations.throwing");
  oslog::setWritesToStandardError(false);
  oslog::clearCaptured();
  std::string label;
  Runs runs;
  queue->addOperation([] { throw std::runtime_error("operation trouble"); });
  queue->addOperation([&] {
    label = Queue::current() ? Queue::current()->label() : "";
    runs.operation(1)();
  });
  queue->waitUntilAllOperationsAreFinished();
  oslog::setWritesToStandardError(true);
  EXPECT_EQ(runs.seen(), (std::vector<int>{1}));
  EXPECT_EQ(label, "test.operations.throwing");
  bool reported = false;
  for (const auto& entry : oslog::capturedEntries()) {
    reported = reported || entry.message.find("operation trouble") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST(OperationQueueDeathTest, WaitingFromItsOwnOperationAbortsNamingTheQueue) {
  EXPECT_DEATH(
      {
        auto queue = OperationQueue::make("test.operations.self");
        Semaphore done;
        queue->addOperation([&] {
          queue->waitUntilAllOperationsAreFinished();
          done.signal();
        });
        done.wait(kOperationQueuePatience);
      },
      "operation queue \"test.operations.self\" from its own operation would deadlock");
}

}  // namespace

namespace {

// Closing: a running queue's operations run before the deadline; a suspended
// queue's are dropped unrun; operations added later are dropped either way.
TEST(OperationQueueTest, CloseRunsOrDropsWhatWaitsAndDropsLaterOperations) {
  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "suspended" : "running");
    auto queue = OperationQueue::make("test.operations.close", suspended);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) queue->addOperation([&] { ++ran; });
    const auto now = std::chrono::steady_clock::now();
    const std::size_t dropped = queue->close(now + std::chrono::seconds(30), now + std::chrono::seconds(30));
    EXPECT_EQ(dropped, suspended ? 5u : 0u);
    EXPECT_EQ(ran.load(), suspended ? 0 : 5);
    queue->addOperation([&] { ++ran; });
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), suspended ? 0 : 5);
    EXPECT_EQ(queue->droppedAfterClose(), dropped + 1);
  }
}


// Whether the thread of this process with the system id `tid` sleeps (state
// S in its stat line: blocked in the kernel, here on its condition variable).
bool threadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A close that drops what waits on a suspended queue wakes whoever waits for
// the queue to be empty, which it now is.
TEST(OperationQueueTest, CloseWakesAWaiterForTheOperationsItDrops) {
  auto queue = OperationQueue::make("test.operations.close-waiter", true);
  queue->addOperation([] {});
  // Shared with the waiter, which a failure leaves asleep for good.
  auto waiterID = std::make_shared<std::atomic<pid_t>>(0);
  auto returned = std::make_shared<Semaphore>();
  std::thread waiter([queue, waiterID, returned] {
    *waiterID = static_cast<pid_t>(syscall(SYS_gettid));
    queue->waitUntilAllOperationsAreFinished();
    returned->signal();
  });
  while (waiterID->load() == 0 || !threadSleeps(waiterID->load())) std::this_thread::yield();
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(queue->close(now + std::chrono::seconds(30), now + std::chrono::seconds(30)), 1u);
  const bool woke = returned->wait(kOperationQueuePatience);
  EXPECT_TRUE(woke) << "the waiter slept on after the close emptied the queue";
  if (woke) {
    waiter.join();
  } else {
    waiter.detach();
  }
}

}  // namespace
