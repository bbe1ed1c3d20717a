/*
 * Exercises binding, hand-over and failure through a small counter that checks its sequence before
 * touching its value. The passing tests count increments, so a final value shows that each call
 * got through. The death tests exist only without NDEBUG, because the macro checks nothing
 * otherwise, and they match the abort message to tell one failure from another.
 */
#include "dispatch/SequenceChecker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using dispatch::Queue;
using dispatch::SequenceChecker;

// A worker-only object in miniature.
struct Counter {
  int increment() {
    TV_DISPATCH_CHECK_SEQUENCE(sequence);
    return ++value;
  }
  int value = 0;
  SequenceChecker sequence;
};

TEST(SequenceCheckerTest, PassesOnTheQueueItBoundToAndInsideItsSyncs) {
  auto worker = Queue::serial("test.sequence.worker");
  auto other = Queue::serial("test.sequence.other");
  Counter counter;
  worker->sync([&] { counter.increment(); });  // binds
  worker->sync([&] { counter.increment(); });
  worker->sync([&] { other->sync([&] { counter.increment(); }); });  // the worker waits: it still holds it
  // A concurrent queue in between changes nothing: the worker's item is still waiting in its sync,
  // so the worker stays held.
  worker->sync([&] { Queue::global()->sync([&] { counter.increment(); }); });
  EXPECT_EQ(counter.value, 4);

  SequenceChecker given(worker);  // bound from the start: the first check cannot bind elsewhere
  worker->sync([&] { TV_DISPATCH_CHECK_SEQUENCE(given); });
}

TEST(SequenceCheckerTest, BindsToTheMainQueueOnTheMainThreadAndDetachesForHandOver) {
  auto worker = Queue::serial("test.sequence.handover");
  Counter counter;
  counter.increment();  // the test body runs on the main thread
  // Without this the checker would stay bound to the main queue, and the worker's increment below
  // would abort in a debug build.
  counter.sequence.detach();
  worker->sync([&] { counter.increment(); });
  // Replaces the worker binding directly, with no detach first, so the third increment passes on
  // the main thread.
  counter.sequence.bindForTesting(Queue::main());
  counter.increment();
  EXPECT_EQ(counter.value, 3);
}

#ifndef NDEBUG
TEST(SequenceCheckerDeathTest, AbortsNamingTheBoundAndTheCurrentQueue) {
  auto worker = Queue::serial("test.sequence.bound");
  auto intruder = Queue::serial("test.sequence.intruder");
  struct Case {
    const char* name;
    std::function<void(Counter&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"another serial queue", [&](Counter& c) { intruder->sync([&] { c.increment(); }); },
       "expected to run on \"test.sequence.bound\", running on \"test.sequence.intruder\""},
      {"a concurrent queue", [&](Counter& c) { Queue::global()->sync([&] { c.increment(); }); },
       "expected to run on \"test.sequence.bound\", running on \"dispatch.global.default\""},
      {"the main thread", [&](Counter& c) { c.increment(); },
       "expected to run on \"test.sequence.bound\", running on the main thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter;
    // Binds a fresh counter to the worker before the wrong call; an unbound one would bind to the
    // intruder or the main queue and pass.
    worker->sync([&] { counter.increment(); });
    EXPECT_DEATH(c.call(counter), c.message);
  }
  // No check has run on this checker yet, but the main thread still fails, since the queue it was
  // given already counts as its binding.
  SequenceChecker given(worker);
  EXPECT_DEATH(TV_DISPATCH_CHECK_SEQUENCE(given), "expected to run on \"test.sequence.bound\"");
}

TEST(SequenceCheckerDeathTest, AFirstUseOutsideAnySerialQueueAborts) {
  EXPECT_DEATH(
      {
        Counter counter;
        std::thread([&] { counter.increment(); }).join();
      },
      "first used outside any serial queue");
  EXPECT_DEATH(
      {
        Counter counter;
        dispatch::Semaphore done(0);
        Queue::global()->async([&] {  // on a worker thread: no serial queue held
          // Aborts before the signal, so the wait below ends with the process and not by being
          // signalled.
          counter.increment();
          done.signal();
        });
        done.wait();
      },
      "first used outside any serial queue");
}
#endif

}  // namespace
