/*
 * Exercises queues, the main run loop, groups, semaphores and timers through their public calls,
 * on real threads. Most tests hold a queue in a known state with a semaphore, queue work behind
 * it, release it, and then use a sync or barrierSync as a fence before reading what the items
 * wrote. Timer tests freeze the process-wide clock and advance it by hand, with a sentinel item
 * showing that the new time has been acted on. The main queue moves only when the test body drains
 * it, so those tests start or pump the loop themselves.
 */
#include "dispatch/Dispatch.h"
#include "dispatch/NumberedAsync.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Error.h"
#include "oslog/OSLog.h"

namespace {

using dispatch::assertOnQueue;
using dispatch::Group;
using dispatch::Queue;
using dispatch::Semaphore;
using dispatch::Timer;
using dispatch::isOnQueue;
namespace runloop = dispatch::runloop;

// Long enough never to trip on a loaded machine; a test only waits this long when it fails.
constexpr double kPatience = 30;

// Starts every test on a frozen clock and gives the system clock back afterwards.
class FrozenClock : public testing::Test {
 protected:
  void SetUp() override { ns::Clock::setNow(1'700'000'000); }
  // The clock is shared by the whole process: left frozen, it would keep a later test that waits
  // for a short real delay, such as after(0.001), from ever seeing it fire.
  void TearDown() override { ns::Clock::useSystem(); }
};

// Asks with a zero timeout and reads nothing, so the descriptor's counter stays as dispatch left
// it. A poll error or an event other than POLLIN counts as not readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(QueueTest, SerialQueueRunsItemsOneAtATimeInOrder) {
  auto q = Queue::serial("test.serial");
  std::vector<int> seen;  // touched only by the queue's items
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 500; ++i) {
    // The index is captured by value because the loop variable has moved on by the time the item
    // runs; the rest outlives the items thanks to the sync below.
    q->async([&, i] {
      // fetch_add returns the value before the increment, so anything but 0 means another item is
      // between its own add and sub.
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // Besides adding the last element, this fence makes it valid for the test thread to read the
  // plain vector afterwards.
  q->sync([&] { seen.push_back(500); });  // after everything queued before it
  ASSERT_EQ(seen.size(), 501u);
  for (int i = 0; i <= 500; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(q->isSerial());
  EXPECT_EQ(q->label(), "test.serial");
}

// Ahead items pass the backlog of a serial queue, keep their own order and
// wait for the item already running; elsewhere they are plain items.
TEST(QueueTest, AheadItemsRunBeforeTheBacklogOfASerialQueue) {
  auto q = Queue::serial("test.ahead");
  Semaphore started(0);
  Semaphore release(0);
  std::vector<std::string> seen;  // touched only by the queue's items
  // This item occupies the queue so that everything below piles up as a backlog instead of running
  // straight away.
  q->async([&] {
    started.signal();
    release.wait();
    seen.push_back("running");
  });
  // Without this wait the first item might still be queued when A and B arrive, and they would
  // overtake it.
  started.wait();
  for (const char* name : {"1", "2", "3"}) q->async([&, name] { seen.push_back(name); });
  q->asyncAhead([&] { seen.push_back("A"); });
  q->asyncAhead([&] { seen.push_back("B"); });
  q->async([&] { seen.push_back("4"); });
  release.signal();
  // A plain sync goes to the back of the queue, so its return means all seven items have run.
  q->sync([] {});
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "A", "B", "1", "2", "3", "4"}));

  // With nothing queued it simply runs; the ahead count starts over.
  q->asyncAhead([&] { seen.push_back("C"); });
  q->async([&] { seen.push_back("5"); });
  q->sync([] {});
  EXPECT_EQ(seen.back(), "5");
  EXPECT_EQ(seen[seen.size() - 2], "C");

  auto concurrent = Queue::concurrent("test.ahead.concurrent");
  std::atomic<bool> ran{false};
  concurrent->asyncAhead([&] { ran = true; });
  // A concurrent queue gives no order to wait on, but a barrier runs only after everything
  // submitted before it, the asyncAhead item included.
  concurrent->barrierSync([] {});
  EXPECT_TRUE(ran);
}

// Numbers tell a caller whether anything else was queued between two of its
// items: a sync item (run inline on an idle queue or queued behind others)
// and a timer's item take numbers too.
TEST(QueueTest, NumberedItemsCountEveryItemTheQueueTakes) {
  auto q = Queue::serial("test.numbered");
  // Blocks the first item so that the queue is busy while numbers are handed out; the first sync
  // below then has to queue instead of running inline.
  Semaphore hold;
  const std::uint64_t first = dispatch::asyncNumbered(q, [&] { hold.wait(); });
  const std::uint64_t second = dispatch::asyncNumbered(q, [] {});
  EXPECT_EQ(second, first + 1);
  q->async([] {});
  // The plain async took second + 1 although it returned no number, so this item gets second + 2.
  EXPECT_EQ(dispatch::asyncNumbered(q, [] {}), second + 2);
  // Empty work is answered with 0 and uses up no number; otherwise the sums below would be one too
  // high.
  EXPECT_EQ(dispatch::asyncNumbered(q, nullptr), 0u);
  hold.signal();
  q->sync([] {});  // queued behind the others, then run
  q->sync([] {});  // run inline on the idle queue
  // The two syncs took second + 3 and second + 4, one queued and one inline, which leaves second +
  // 5 for this item.
  EXPECT_EQ(dispatch::asyncNumbered(q, [] {}), second + 5);
  Semaphore fired;
  q->after(0.001, [&] { fired.signal(); });
  // The timer's item must have been queued before the next number is drawn: it takes second + 6,
  // the item after it second + 7.
  ASSERT_TRUE(fired.wait(kPatience));
  EXPECT_EQ(dispatch::asyncNumbered(q, [] {}), second + 7);
}

TEST(QueueTest, CurrentNamesTheQueueWhoseItemRuns) {
  EXPECT_EQ(Queue::current(), nullptr);
  auto serial = Queue::serial("test.current.serial");
  auto concurrent = Queue::concurrent("test.current.concurrent");
  std::shared_ptr<Queue> inSerial, inConcurrent, inNestedSync, afterNestedSync;
  serial->sync([&] {
    inSerial = Queue::current();
    // A sync nested in another queue's item makes the inner queue current while it lasts; the read
    // after it checks that the outer one is put back.
    concurrent->sync([&] { inNestedSync = Queue::current(); });
    afterNestedSync = Queue::current();
  });
  Group group;
  // Goes through async so that the concurrent queue is also seen as current for an item that no
  // sync is waiting on.
  group.async(concurrent, [&] { inConcurrent = Queue::current(); });
  ASSERT_TRUE(group.wait(kPatience));
  EXPECT_EQ(inSerial, serial);
  EXPECT_EQ(inNestedSync, concurrent);
  EXPECT_EQ(afterNestedSync, serial);
  EXPECT_EQ(inConcurrent, concurrent);
  EXPECT_FALSE(concurrent->isSerial());
  EXPECT_EQ(Queue::current(), nullptr);
}

// Each item waits for all the others to have started: this only completes when
// all of them run at the same time, more of them than there are cores.
void expectItemsMeet(const std::vector<dispatch::QueuePtr>& queues) {
  const int items = static_cast<int>(queues.size());
  std::atomic<int> started{0};
  std::atomic<int> metAll{0};
  Semaphore allStarted(0);
  Group group;
  for (const auto& q : queues) {
    group.async(q, [&] {
      // Only the last item to arrive sees the full count, and it posts one signal per item. With
      // 24 items it gets 23 back from fetch_add, 23 + 1 equals 24, and it signals 24 times, its
      // own wait included.
      if (started.fetch_add(1) + 1 == items) {
        for (int k = 0; k < items; ++k) allStarted.signal();
      }
      // The bounded wait turns a queue that runs too few items at once into a low metAll count
      // instead of a hang.
      if (allStarted.wait(kPatience)) metAll.fetch_add(1);
    });
  }
  ASSERT_TRUE(group.wait(kPatience));
  EXPECT_EQ(metAll.load(), items);
}

TEST(QueueTest, ItemsThatWaitForEachOtherAllRun) {
  constexpr std::size_t kItems = 24;
  SCOPED_TRACE("one concurrent queue");
  // The vector holds 24 copies of one pointer, so all the items land on the same concurrent queue.
  expectItemsMeet(std::vector<dispatch::QueuePtr>(kItems, Queue::concurrent("test.concurrent")));
  SCOPED_TRACE("a serial queue each");
  std::vector<dispatch::QueuePtr> serials;
  for (std::size_t i = 0; i < kItems; ++i) serials.push_back(Queue::serial("test.serial." + std::to_string(i)));
  expectItemsMeet(serials);
}

TEST(QueueTest, GlobalQueuesAreConcurrentAndShared) {
  EXPECT_EQ(Queue::global(), Queue::global(dispatch::QoS::Default));
  EXPECT_NE(Queue::global(dispatch::QoS::Background), Queue::global(dispatch::QoS::UserInitiated));
  EXPECT_FALSE(Queue::global()->isSerial());
  Semaphore a(0), b(0);
  bool aSawB = false, bSawA = false;
  Group group;
  // Each of the two items signals before it waits for the other. Run one after the other, the
  // first would use up its whole patience and record false.
  group.async(Queue::global(), [&] {
    a.signal();
    aSawB = b.wait(kPatience);
  });
  group.async(Queue::global(), [&] {
    b.signal();
    bSawA = a.wait(kPatience);
  });
  ASSERT_TRUE(group.wait(kPatience));
  EXPECT_TRUE(aSawB);
  EXPECT_TRUE(bSawA);
}

TEST(QueueTest, BarrierRunsAloneAfterEarlierItemsAndBeforeLaterOnes) {
  constexpr int kBefore = 3;
  auto q = Queue::concurrent("test.barrier");
  Semaphore gate(0);
  std::atomic<int> beforeDone{0};
  std::atomic<int> afterStarted{0};
  // Starting at -1 tells a barrier that never ran from one that ran and saw zero.
  int beforeDoneAtBarrier = -1, afterStartedAtBarrier = -1;
  for (int i = 0; i < kBefore; ++i) {
    // The three items stay inside until the gate opens, which keeps the barrier waiting while
    // later work is submitted behind it.
    q->async([&] {
      gate.wait(kPatience);
      beforeDone.fetch_add(1);
    });
  }
  q->barrierAsync([&] {
    beforeDoneAtBarrier = beforeDone.load();
    afterStartedAtBarrier = afterStarted.load();
  });
  for (int i = 0; i < kBefore; ++i) q->async([&] { afterStarted.fetch_add(1); });
  EXPECT_EQ(afterStarted.load(), 0);  // held behind the waiting barrier
  Semaphore syncReturned(0);
  int beforeDoneAtSync = -1;
  // The sync blocks its caller, so it needs a thread of its own; the test thread has to stay free
  // to open the gate.
  std::thread syncer([&] {
    q->sync([&] { beforeDoneAtSync = beforeDone.load(); });  // waits behind the barrier too
    syncReturned.signal();
  });
  // The gate is still shut, so the sync cannot have returned however slow the machine is; the
  // short timeout adds no false failures.
  EXPECT_FALSE(syncReturned.wait(0.01));
  for (int i = 0; i < kBefore; ++i) gate.signal();
  syncer.join();
  EXPECT_EQ(beforeDoneAtSync, kBefore);
  // Waits for the three later items as well, so the final count of afterStarted is settled before
  // it is checked.
  q->barrierSync([] {});
  EXPECT_EQ(beforeDoneAtBarrier, kBefore);
  EXPECT_EQ(afterStartedAtBarrier, 0);
  EXPECT_EQ(afterStarted.load(), kBefore);
}

TEST(QueueTest, AThrowingItemIsReportedAndTheQueueGoesOn) {
  auto q = Queue::serial("test.throwing");
  std::vector<int> ran;
  // Capturing starts before the first item is queued and ends after the last sync, so every report
  // falls inside it.
  testing::internal::CaptureStderr();
  q->async([] { throw ns::Exception(ns::NSInvalidArgumentException, "bad argument"); });
  q->async([&] { ran.push_back(1); });
  q->async([] { throw std::runtime_error("runtime trouble"); });
  q->async([&] { ran.push_back(2); });
  // An int is no std::exception and carries no text, so its report can only say that the type is
  // unknown.
  q->async([] { throw 42; });
  q->async([&] { ran.push_back(3); });
  // If the exception reached the caller, the test would end here; the next sync also shows that
  // the queue still takes work.
  q->sync([] { throw std::logic_error("from a sync"); });
  q->sync([&] { ran.push_back(4); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(err.find("\"test.throwing\""), std::string::npos) << err;
  EXPECT_NE(err.find("NSInvalidArgumentException: bad argument"), std::string::npos) << err;
  EXPECT_NE(err.find("runtime trouble"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown type"), std::string::npos) << err;
  EXPECT_NE(err.find("from a sync"), std::string::npos) << err;
}

// The report is a system-log entry that tests read, one line whatever the text holds.
TEST(QueueTest, AThrowingItemIsReportedInTheSystemLog) {
  oslog::setWritesToStandardError(false);
  // Entries left by earlier tests would upset the check below that there is exactly one.
  oslog::clearCaptured();
  Queue::serial("test.throwing.log")->sync([] { throw std::runtime_error("two\nlines"); });
  oslog::setWritesToStandardError(true);
  const auto entries = oslog::capturedEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subsystem, "com.tarvolen.dispatch");
  EXPECT_EQ(entries[0].type, OS_LOG_TYPE_ERROR);
  // The newline in the exception text is expected as a backslash followed by n, which keeps the
  // entry on one line.
  EXPECT_EQ(entries[0].message,
            "a work item on queue \"test.throwing.log\" threw std::exception: two\\nlines; the queue goes on");
}

TEST(QueueTest, ThrowingItemsOnAConcurrentQueueFreeTheirSlot) {
  auto q = Queue::concurrent("test.throwing.concurrent");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) q->async([] { throw std::runtime_error("x"); });
  // An item that threw but still counted as running would hold the barrier back for good, so the
  // test would hang rather than fail a check.
  bool barrierRan = false;
  q->barrierSync([&] { barrierRan = true; });  // waits for every earlier item to be accounted for
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(barrierRan);
}

using QueueDeathTest = testing::Test;

TEST(QueueDeathTest, SyncOntoTheRunningQueueAbortsNamingIt) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  };
  // Each body builds a wait that can never end, and each message must name the queue whose sync
  // closes the circle.
  const std::vector<Case> cases = {
      {"serial onto itself",
       [] {
         auto q = Queue::serial("test.self");
         q->sync([q] { q->sync([] {}); });
       },
       "sync onto the queue that is running: \"test.self\" would deadlock"},
      {"async item onto its own serial queue",
       [] {
         auto q = Queue::serial("test.self.async");
         Semaphore never(0);
         q->async([q] { q->sync([] {}); });
         // The abort happens on the queue's thread, so the calling thread has to stay here;
         // returning would end the body before the process dies.
         never.wait();
       },
       "\"test.self.async\" would deadlock"},
      {"a chain of syncs coming back",
       [] {
         auto a = Queue::serial("test.chain.a");
         auto b = Queue::serial("test.chain.b");
         // The innermost sync waits for a's outer item, which waits for b's, which waits for that
         // sync. It must be noticed through the whole chain, as b is the queue running at that
         // point.
         a->sync([a, b] { b->sync([a] { a->sync([] {}); }); });
       },
       "\"test.chain.a\" would deadlock"},
      {"barrier onto its own concurrent queue",
       [] {
         auto c = Queue::concurrent("test.concurrent.self");
         c->sync([c] { c->barrierSync([] {}); });
       },
       "\"test.concurrent.self\" would deadlock"},
      {"onto its own concurrent queue behind a barrier",
       [] {
         auto c = Queue::concurrent("test.concurrent.behind");
         // A plain nested sync on a concurrent queue can run. Here the barrier waits for the outer
         // item and the inner sync waits behind the barrier, so the outer item ends up waiting for
         // itself.
         c->sync([c] {
           c->barrierAsync([] {});
           c->sync([] {});
         });
       },
       "\"test.concurrent.behind\" would deadlock"},
      {"main queue from the main thread", [] { Queue::main()->sync([] {}); }, "\"dispatch.main\" would deadlock"},
      {"main queue while the main thread waits",
       [] { Queue::serial("test.from.main")->sync([] { Queue::main()->sync([] {}); }); },
       "\"dispatch.main\" would deadlock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body runs in a child process, so its abort leaves this one alive. The message is matched
    // as a regular expression against the child's standard error.
    EXPECT_DEATH(c.body(), c.message);
  }
}

TEST(QueueTest, IsOnQueueFollowsItemsAndTheSyncsTheyWaitFor) {
  auto a = Queue::serial("test.on.a");
  auto b = Queue::serial("test.on.b");
  EXPECT_FALSE(isOnQueue(a));
  EXPECT_FALSE(isOnQueue(nullptr));
  // bInA starts out true, so the check for false also proves that the item ran and assigned it.
  bool inA = false, aInsideB = false, bInsideB = false, bInA = true;
  a->sync([&] {
    inA = isOnQueue(a);
    bInA = isOnQueue(b);
    b->sync([&] {
      aInsideB = isOnQueue(a);
      bInsideB = isOnQueue(b);
    });
  });
  EXPECT_TRUE(inA);
  EXPECT_FALSE(bInA);
  // While b's sync runs, a's item is still waiting for it, so the code inside holds both queues.
  EXPECT_TRUE(aInsideB);
  EXPECT_TRUE(bInsideB);
  bool asyncOnA = false;
  Semaphore done(0);
  a->async([&] {
    // An async item has no caller waiting for it, so it holds its own queue and no other.
    asyncOnA = isOnQueue(a) && !isOnQueue(b);
    done.signal();
  });
  done.wait();
  EXPECT_TRUE(asyncOnA);
  EXPECT_TRUE(isOnQueue(Queue::main()));  // the test body runs on the main thread
}

#ifndef NDEBUG
TEST(QueueDeathTest, AssertOnQueueAbortsNamingBothQueues) {
  auto a = Queue::serial("test.assert.expected");
  auto b = Queue::serial("test.assert.current");
  // These two calls are made from the right place and must simply return; only the calls in the
  // death checks may abort.
  assertOnQueue(Queue::main());
  a->sync([a] { assertOnQueue(a); });
  EXPECT_DEATH(b->sync([a] { assertOnQueue(a); }),
               "expected to run on \"test.assert.expected\", running on \"test.assert.current\"");
  EXPECT_DEATH(Queue::global()->sync([a] { assertOnQueue(a); }), "expected to run on \"test.assert.expected\"");
}
#endif

TEST(QueueDeathTest, QueuesWorkWhileTheProcessExits) {
  EXPECT_EXIT(
      {
        static struct AtExit {
          // Runs inside std::exit. Statics are destroyed in reverse order of construction, so one
          // first built by the queue call after atExit would already be gone here, and the queues
          // have to work regardless.
          ~AtExit() {
            auto q = Queue::serial("test.exit");
            // Touched only by q's items: the async makes it 1, the sync 2 and the sync from the
            // global queue 3. The main queue item and the timer 1000 seconds away never run and
            // must not hold up the exit.
            int ran = 0;
            q->async([&] { ++ran; });
            q->sync([&] { ++ran; });
            Group group;
            group.async(Queue::global(), [&] { q->sync([&] { ++ran; }); });
            group.wait();
            Queue::main()->async([] {});
            Queue::global()->after(1000, [] {});
            std::fprintf(stderr, "ran %d at exit\n", ran);
          }
        } atExit;
        Queue::serial("test.exit.before")->sync([] {});
        std::exit(0);
      },
      testing::ExitedWithCode(0), "ran 3 at exit");
}

// Closing a serial queue: what was queued runs while the deadline allows; the
// rest, and everything queued later (async, sync, a timer's firing), is
// released unrun and counted; the running item is waited for.
TEST(QueueCloseTest, RunsWhatWasQueuedThenDropsTheRestAndLaterWork) {
  using SteadyClock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool blockFirstItem;  // the first item outlives the deadline
  };
  for (const Case& c : {Case{"in time", false}, Case{"past the deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto q = Queue::serial("test.close");
    Semaphore release;
    Semaphore started;
    std::atomic<int> ran{0};
    std::atomic<bool> firstEnded{false};
    // Each of the three backlog items holds a copy, so the use count shows whether their captures
    // were released.
    auto held = std::make_shared<int>(0);
    q->async([&, blocks = c.blockFirstItem] {
      started.signal();
      if (blocks) release.wait(kPatience);
      ++ran;
      firstEnded = true;
    });
    for (int i = 0; i < 3; ++i) q->async([&, held] { ++ran; });
    // The close must find the first item running. Still queued, it could be dropped with the
    // others and the counts would be off.
    ASSERT_TRUE(started.wait(kPatience));
    std::thread releaser;
    if (c.blockFirstItem) {
      // The first item ends only once the queue is closed, past the deadline.
      releaser = std::thread([&] {
        while (!q->isClosed()) std::this_thread::yield();
        release.signal();
      });
    }
    const auto now = SteadyClock::now();
    // In the blocked round the first deadline has already passed, so nothing from the backlog may
    // start, while the hold deadline leaves 30 seconds for the running item.
    const auto outcome = q->close(c.blockFirstItem ? now : now + std::chrono::seconds(30), now + std::chrono::seconds(30));
    if (releaser.joinable()) releaser.join();
    EXPECT_TRUE(firstEnded.load());  // the running item was waited for
    EXPECT_TRUE(outcome.heldInTime);
    if (c.blockFirstItem) {
      EXPECT_FALSE(outcome.finishedInTime);
      EXPECT_EQ(outcome.dropped, 3u);  // the three items, not the close's own marker
      EXPECT_EQ(q->droppedAfterClose(), 3u);
      // Only the blocked first item ran; in the other round it and the three behind it make 4.
      EXPECT_EQ(ran.load(), 1);
      EXPECT_EQ(held.use_count(), 1);  // the dropped items' captures are gone
    } else {
      EXPECT_TRUE(outcome.finishedInTime);
      EXPECT_EQ(outcome.dropped, 0u);
      EXPECT_EQ(ran.load(), 4);
    }
    const std::size_t before = q->droppedAfterClose();
    bool lateRan = false;
    q->async([&] { lateRan = true; });
    // On a closed queue the sync returns without running its work, so the test does not block
    // here.
    q->sync([&] { lateRan = true; });
    // The timer's own flag: its fire may come after the queue reopens (and
    // after this round), which must not touch the round's stack.
    auto timerRan = std::make_shared<std::atomic<bool>>(false);
    auto timer = Timer::make(q, 0, 0, [timerRan] { *timerRan = true; });
    Queue::global()->sync([] {});
    EXPECT_TRUE(q->isClosed());
    EXPECT_FALSE(lateRan);
    EXPECT_FALSE(*timerRan);
    // The async and the sync account for 2. The timer's firing may or may not have been counted
    // yet, so the total can be higher.
    EXPECT_GE(q->droppedAfterClose(), before + 2);
    timer->cancel();
    q->reopenForTesting();
    q->sync([&] { lateRan = true; });
    EXPECT_TRUE(lateRan);
  }
}

TEST(QueueCloseTest, ACloseFromTheQueuesOwnItemDoesNotWait) {
  auto q = Queue::serial("test.close.inside");
  bool later = false;
  dispatch::CloseOutcome outcome;
  q->sync([&] {
    // The queue is occupied by the item doing the close, so this one cannot start and is the
    // single item dropped.
    q->async([&] { later = true; });
    // Waiting would mean waiting for the calling item itself. Even with a deadline 30 seconds
    // away, the close has to drop the backlog and return.
    outcome = q->close(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                       std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
  EXPECT_EQ(outcome.dropped, 1u);
  EXPECT_FALSE(later);
}

// An item that does much in one go checks hasWorkAhead to make room; once its
// queue is closed past the time bound it is told to stop, so that it does not
// outlive the hold bound and run on while the process exits.
TEST(QueueCloseTest, TheItemRunningAtTheCloseIsToldToMakeRoom) {
  auto q = Queue::serial("test.close.long");
  auto started = std::make_shared<dispatch::Semaphore>();
  std::atomic<bool> toldToStop{false};
  q->async([&, started] {
    started->signal();
    // The limit is longer than the 10 seconds the close holds on: an item that is never told to
    // stop overruns the hold and heldInTime turns false, yet it still ends.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!q->hasWorkAhead() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    toldToStop = q->hasWorkAhead();
  });
  started->wait();
  // The item is running, but nothing is queued ahead and the queue is open, so it has no reason to
  // stop yet.
  EXPECT_FALSE(q->hasWorkAhead());
  const auto now = std::chrono::steady_clock::now();
  const auto outcome = q->close(now, now + std::chrono::seconds(10));
  EXPECT_TRUE(outcome.heldInTime) << "the running item stopped when told";
  EXPECT_TRUE(toldToStop);
}

TEST(QueueTest, SyncOntoAConcurrentQueueFromItsOwnItemRuns) {
  auto c = Queue::concurrent("test.concurrent.reentrant");
  bool inner = false;
  // With no barrier waiting between them, the inner sync can run beside the outer item that waits
  // for it.
  c->sync([&] { c->sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(MainQueueTest, RunsOnlyOnTheMainThreadWhenDrained) {
  ASSERT_TRUE(dispatch::isMainThread());
  // Items left over from earlier tests would make the descriptor readable and spoil the count
  // below.
  runloop::drainMain();
  int fd = runloop::mainWakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));

  std::atomic<int> ran{0};
  std::atomic<bool> offMain{false};
  std::shared_ptr<Queue> current;
  std::thread poster([&] {
    EXPECT_FALSE(dispatch::isMainThread());
    EXPECT_EQ(runloop::drainMain(), 0u);  // only the main thread drains
    for (int i = 0; i < 3; ++i) {
      Queue::main()->async([&] {
        if (!dispatch::isMainThread()) offMain = true;
        current = Queue::current();
        ran.fetch_add(1);
      });
    }
  });
  // Once the thread has ended, all three items are queued and none has run, so the counts that
  // follow are exact.
  poster.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(runloop::drainMain(), 3u);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(offMain);
  EXPECT_EQ(current, Queue::main());
  EXPECT_TRUE(Queue::main()->isSerial());
  EXPECT_FALSE(readable(fd));
}

TEST(MainQueueTest, WakeFdStaysReadableWhileWorkIsLeft) {
  runloop::drainMain();
  int fd = runloop::mainWakeFd();
  // A plain int is enough: main queue items run inside drainMain, on the thread that reads it.
  int ran = 0;
  // An item that queues another: one drain runs only what was pending when it began.
  Queue::main()->async([&] {
    ++ran;
    Queue::main()->async([&] { ++ran; });
  });
  EXPECT_EQ(runloop::drainMain(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(runloop::drainMain(), 1u);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(readable(fd));
}

TEST(MainQueueTest, SyncFromAnotherThreadWaitsForTheMainThread) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    Queue::main()->sync([&] { ranOnMain = dispatch::isMainThread(); });
    returned = true;
  });
  // The caller's sync is served only while this thread drains the main queue. Joining the thread
  // first would leave each waiting for the other.
  EXPECT_TRUE(runloop::pumpMainUntil([&] { return returned.load(); }, kPatience));
  caller.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueTest, RunMainRunsUntilStopped) {
  std::vector<int> order;
  Queue::main()->async([&] { order.push_back(1); });
  // Work posted from another thread must reach the loop whether it arrives before runMain starts
  // or while it sleeps. The first item was queued earlier, so the order is fixed either way.
  Queue::global()->async([&] {
    Queue::main()->async([&] {
      order.push_back(2);
      runloop::stopMain();
    });
  });
  runloop::runMain();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // A stop that came first ends the next run once it has drained.
  Queue::main()->async([&] { order.push_back(3); });
  // Nothing is running yet, so the stop is remembered; the next run still has to execute item 3
  // before it returns.
  runloop::stopMain();
  runloop::runMain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  bool returned = false;
  std::thread other([&] {
    runloop::runMain();  // off the main thread: returns at once
    returned = true;
  });
  other.join();
  EXPECT_TRUE(returned);
}

TEST(MainQueueTest, PumpMainUntilAnswersWhetherTheConditionHolds) {
  std::atomic<bool> flag{false};
  Queue::global()->async([&] { Queue::main()->async([&] { flag = true; }); });
  EXPECT_TRUE(runloop::pumpMainUntil([&] { return flag.load(); }, kPatience));
  EXPECT_FALSE(runloop::pumpMainUntil([] { return false; }, 0.01));
  // The condition decides, not the time: with a timeout of zero, one that already holds is still
  // answered with true.
  EXPECT_TRUE(runloop::pumpMainUntil([] { return true; }, 0));
}

TEST(AfterTest, NeverFiresEarlyOnTheSystemClock) {
  ns::Clock::useSystem();
  auto q = Queue::serial("test.after.system");
  constexpr double kDelay = 0.05;
  // Taken before the timer is set. Read afterwards, it could make a punctual firing look earlier
  // than the delay.
  double start = ns::Clock::uptime();
  double firedAt = 0;
  Semaphore fired(0);
  q->after(kDelay, [&] {
    // Written before the signal and read after the wait, which orders the two threads' use of this
    // plain double.
    firedAt = ns::Clock::uptime();
    fired.signal();
  });
  ASSERT_TRUE(fired.wait(kPatience));
  EXPECT_GE(firedAt - start, kDelay);
}

using AfterFrozenTest = FrozenClock;

TEST_F(AfterFrozenTest, FiresOnlyOnceTheClockPassesTheDeadline) {
  auto q = Queue::serial("test.after.frozen");
  Semaphore sentinel(0), target(0);
  std::atomic<bool> targetRan{false};
  // Due one second before the target, so its arrival shows that the clock change was acted on
  // while the target still had to wait.
  q->after(4, [&] { sentinel.signal(); });
  q->after(5, [&] {
    targetRan = true;
    target.signal();
  });
  ns::Clock::advance(4.9);
  ASSERT_TRUE(sentinel.wait(kPatience));
  // Lets anything queued along with the sentinel finish, so a target that fired too early would
  // show up in the next check.
  q->sync([] {});
  EXPECT_FALSE(targetRan);  // uptime stands 0.1 s before its deadline
  // Uptime is now 4.9 + 0.2 = 5.1 seconds past the start, beyond the target's 5.
  ns::Clock::advance(0.2);
  ASSERT_TRUE(target.wait(kPatience));
}

TEST_F(AfterFrozenTest, MovingOnlyTheWallTimeDoesNotFire) {
  auto q = Queue::serial("test.after.wall");
  // Still pending when the test ends: it must own what it touches.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Semaphore sentinel(0);
  q->after(10, [ran] { *ran = true; });
  // Wall time leaps 100 million seconds ahead, far beyond the 10 second delay; a timer measured on
  // it would fire.
  ns::Clock::setWallTimeOnly(1'800'000'000);
  ns::Clock::advance(-100);  // back in wall time, uptime unmoved
  // Due at once, it makes the timers be served after both clock changes, so the check on ran is
  // not merely too early.
  q->after(0, [&] { sentinel.signal(); });
  ASSERT_TRUE(sentinel.wait(kPatience));
  EXPECT_FALSE(*ran);
}

TEST_F(AfterFrozenTest, OddDelaysRunAtOnce) {
  auto q = Queue::serial("test.after.odd");
  Group group;
  // NaN compares false with everything, so a test such as "delay below zero" does not catch it,
  // and it must still not leave the item waiting forever.
  for (double d : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    // Entering before the item is scheduled keeps the group from looking empty while a delay is
    // still outstanding.
    group.enter();
    q->after(d, [&] { group.leave(); });
  }
  EXPECT_TRUE(group.wait(kPatience));
}

TEST(GroupTest, WaitReturnsOnlyAfterEveryItemLeft) {
  constexpr int kItems = 5;
  auto q = Queue::concurrent("test.group");
  Group group;
  Semaphore gate(0);
  std::atomic<int> done{0};
  for (int i = 0; i < kItems; ++i) {
    group.async(q, [&] {
      gate.wait(kPatience);
      done.fetch_add(1);
    });
  }
  group.enter();  // a manual member too
  EXPECT_EQ(group.count(), kItems + 1);
  // A zero timeout only asks; with six members inside the answer is no.
  EXPECT_FALSE(group.wait(0));

  Semaphore notified(0);
  int doneAtNotify = -1;
  // Set up while the group is occupied, so it has to wait; the value it copies shows how many
  // items were done when it ran.
  group.notify(Queue::serial("test.group.notify"), [&] {
    doneAtNotify = done.load();
    notified.signal();
  });
  for (int i = 0; i < kItems; ++i) gate.signal();
  // However many of the five items have left by now, the manual member keeps the count at 1 or
  // more.
  EXPECT_FALSE(group.wait(0));  // the manual member is still inside
  group.leave();
  EXPECT_TRUE(group.wait(kPatience));
  EXPECT_EQ(done.load(), kItems);
  EXPECT_EQ(group.count(), 0);
  ASSERT_TRUE(notified.wait(kPatience));
  EXPECT_EQ(doneAtNotify, kItems);
}

TEST(GroupTest, NotifyOnAnEmptyGroupRunsAtOnceAndThrowingItemsStillLeave) {
  Group group;
  Semaphore notified(0);
  group.notify(Queue::global(), [&] { notified.signal(); });
  EXPECT_TRUE(notified.wait(kPatience));

  auto q = Queue::serial("test.group.throw");
  testing::internal::CaptureStderr();
  group.async(q, [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(group.wait(kPatience));
  q->sync([] {});  // the item leaves while unwinding, before its report is written
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
  // A throwing item that failed to leave would keep the count at 1 and block every later wait.
  EXPECT_EQ(group.count(), 0);
}

TEST(SemaphoreTest, CountsAndTimesOut) {
  // The starting value of 2 lets two waits through without a signal; the third finds nothing and
  // times out.
  Semaphore s(2);
  EXPECT_TRUE(s.wait(0));
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
  EXPECT_FALSE(s.wait(0.01));
  // A NaN timeout must count as already passed. Taken for an endless wait, it would hang the test.
  EXPECT_FALSE(s.wait(std::numeric_limits<double>::quiet_NaN()));
  s.signal();
  EXPECT_TRUE(s.wait());
}

using TimerTest = FrozenClock;

TEST_F(TimerTest, RepeatsOnTheClockMergesMissedFiringsAndStopsWhenCancelled) {
  auto q = Queue::serial("test.timer");
  std::atomic<int> fired{0};
  Semaphore tick(0);
  auto timer = Timer::make(q, 1, 1, [&] {
    fired.fetch_add(1);
    tick.signal();
  });
  for (int expected = 1; expected <= 3; ++expected) {
    ns::Clock::advance(1);
    // Waiting for each firing before the next advance keeps two periods from merging, so each step
    // adds exactly one.
    ASSERT_TRUE(tick.wait(kPatience));
    EXPECT_EQ(fired.load(), expected);
  }
  // A jump over several periods fires once, then the timer keeps its grid.
  Semaphore sentinel(0);
  // Uptime stands at 3, so the jump ends at 6.6 and the firings due at 4, 5 and 6 merge into one,
  // bringing the count to 4.
  q->after(3.6, [&] { sentinel.signal(); });
  ns::Clock::advance(3.6);
  ASSERT_TRUE(tick.wait(kPatience));
  ASSERT_TRUE(sentinel.wait(kPatience));
  q->sync([] {});
  EXPECT_EQ(fired.load(), 4);
  // From 6.6 to 7.1 passes the grid point at 7. A timer that restarted its period at the late
  // firing would be due only at 7.6, and the wait below would fail.
  ns::Clock::advance(0.5);
  ASSERT_TRUE(tick.wait(kPatience));
  EXPECT_EQ(fired.load(), 5);

  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  // Reaches uptime 12.1, past the points 8 to 12 at which an active timer would have fired.
  q->after(5, [&] { sentinel.signal(); });
  ns::Clock::advance(5);
  ASSERT_TRUE(sentinel.wait(kPatience));
  q->sync([] {});
  EXPECT_EQ(fired.load(), 5);
}

TEST_F(TimerTest, OneShotFiresOnceAndADroppedTimerStops) {
  auto q = Queue::serial("test.timer.once");
  std::atomic<int> once{0}, dropped{0};
  Semaphore tick(0), sentinel(0);
  auto oneShot = Timer::make(q, 2, 0, [&] {
    once.fetch_add(1);
    tick.signal();
  });
  // The returned pointer is destroyed at the end of this statement, which cancels the timer before
  // the clock ever moves.
  Timer::make(q, 1, 1, [&] { dropped.fetch_add(1); });  // nobody keeps it
  ns::Clock::advance(2);
  ASSERT_TRUE(tick.wait(kPatience));
  // Another 10 seconds give both timers ample chance to fire: the one-shot must stay at 1 and the
  // dropped one at 0.
  q->after(10, [&] { sentinel.signal(); });
  ns::Clock::advance(10);
  ASSERT_TRUE(sentinel.wait(kPatience));
  q->sync([] {});
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Having fired its only time does not make a timer cancelled; that state is kept for cancel().
  EXPECT_FALSE(oneShot->isCancelled());
}

TEST_F(TimerTest, AHandlerMayCancelItsOwnTimer) {
  auto q = Queue::serial("test.timer.self");
  std::atomic<int> fired{0};
  Semaphore tick(0);
  // Declared ahead of make so that the handler can reach it by reference. The frozen clock
  // guarantees that the handler does not run before the assignment is done.
  std::shared_ptr<Timer> timer;
  timer = Timer::make(q, 1, 1, [&] {
    fired.fetch_add(1);
    timer->cancel();
    // Signalled after the cancel, so the test thread goes on only once the timer has been
    // cancelled.
    tick.signal();
  });
  ns::Clock::advance(1);
  ASSERT_TRUE(tick.wait(kPatience));
  // Five more periods pass, and the sync below would flush out a firing queued in spite of the
  // cancel.
  ns::Clock::advance(5);
  q->sync([] {});
  EXPECT_TRUE(timer->isCancelled());
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(TimerTest, AnEmptyHandlerGivesACancelledTimer) {
  // There is nothing to run, so the timer comes back already cancelled instead of null, and
  // callers can use it like any other.
  EXPECT_TRUE(Timer::make(Queue::global(), 0, 1, nullptr)->isCancelled());
}

TEST(OnceTest, RunsTheWorkOnceAcrossThreads) {
  dispatch::OnceFlag flag;
  std::atomic<int> runs{0};
  Group group;
  for (int i = 0; i < 8; ++i) {
    // Eight items race for one flag. The first runs the work and the others find it done or wait
    // for it, so the count ends at exactly 1.
    group.async(Queue::global(), [&] { dispatch::once(flag, [&] { runs.fetch_add(1); }); });
  }
  ASSERT_TRUE(group.wait(kPatience));
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
