/*
 * Checks the promise class through its public calls: resolving, observing, chaining, releasing,
 * raising on bad arguments and describing itself. Most tests build a promise, attach closures and
 * then run the main queue by hand with drainMain or settle, because observers are delivered
 * through a queue and not inside the resolving call. Several tests walk a table of cases, with
 * SCOPED_TRACE naming the one that failed. The dispatch group is shared by the tests, so a promise
 * left pending and still referenced, or observer work left unrun, makes the fixture's TearDown
 * fail.
 */
#include "ZOZPromises/ZOZPromise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZOZPromises/ZOZPromiseTestSupport.h"

using namespace zoztest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using ZOZPromiseCoreTest = PromiseTest;

// One row of the resolution table: steps acts on a fresh pending promise, and expected is the
// outcome the promise and its observer must both show.
struct ResolutionCase {
  const char* name;
  std::function<void(V&)> steps;
  std::optional<VOutcome> expected;  // empty: still pending
};

// Each case registers its observer before the steps run, so a later resolving call that was not
// ignored would show up as a second entry in seen or as a different outcome.
TEST_F(ZOZPromiseCoreTest, ResolutionHappensOnceAndCallsEachObserverOnce) {
  const ns::Error e = testError(3);
  const std::vector<ResolutionCase> cases = {
      {"fulfil with a value", [](V& p) { p.fulfill(5); }, VOutcome(5)},
      {"fulfil with nil", [](V& p) { p.fulfill(nullptr); }, VOutcome(nullptr)},
      {"fulfil with an error rejects", [&](V& p) { p.fulfill(e); }, VOutcome(e)},
      {"fulfil with a value carrying an error rejects", [&](V& p) { p.fulfill(errorValue(e)); }, VOutcome(e)},
      {"reject", [&](V& p) { p.reject(e); }, VOutcome(e)},
      {"second fulfil is ignored",
       [](V& p) {
         p.fulfill(1);
         p.fulfill(2);
       },
       VOutcome(1)},
      {"reject after fulfil is ignored",
       [&](V& p) {
         p.fulfill(1);
         p.reject(e);
       },
       VOutcome(1)},
      {"fulfil after reject is ignored",
       [&](V& p) {
         p.reject(e);
         p.fulfill(1);
       },
       VOutcome(e)},
      {"nothing happens", [](V&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto promise = V::pendingPromise();
    // Both closures append to this one list, so its size counts calls of either kind and its only
    // entry tells which kind ran.
    std::vector<VOutcome> seen;
    promise->observeOnQueue(
        dispatch::Queue::main(), [&](const ns::Value& v) { seen.emplace_back(v); },
        [&](const ns::Error& error) { seen.emplace_back(error); });
    c.steps(*promise);
    EXPECT_TRUE(seen.empty()) << "an observer ran inside the resolving call";
    drainMain();
    // A case without an expected outcome ends here; its promise is still pending and leaves the
    // group when the loop body drops it.
    if (!c.expected) {
      EXPECT_TRUE(promise->isPending());
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(promise->value(), ns::Value());
      EXPECT_FALSE(promise->error());
      continue;
    }
    // Asserted, not merely expected, because the next line reads seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], *c.expected);
    EXPECT_EQ(outcomeOf(promise), *c.expected);
    EXPECT_FALSE(promise->isPending());
    EXPECT_EQ(promise->isFulfilled(), c.expected->isValue());
    EXPECT_EQ(promise->isRejected(), c.expected->isError());
    if (c.expected->isError()) EXPECT_EQ(promise->value(), ns::Value());  // nil when not fulfilled
  }
}

TEST_F(ZOZPromiseCoreTest, ResolvedPromisesStartSettledAndOutsideTheGroup) {
  const ns::Error e = testError();
  struct Case {
    const char* name;
    std::function<V::Ptr()> make;
    std::optional<VOutcome> expected;
  };
  const std::vector<Case> cases = {
      {"nil", [] { return V::resolvedWith(nullptr); }, VOutcome(nullptr)},
      {"a value", [] { return V::resolvedWith("x"); }, VOutcome("x")},
      {"an error", [&] { return V::resolvedWith(e); }, VOutcome(e)},
      {"a value carrying an error", [&] { return V::resolvedWith(errorValue(e)); }, VOutcome(e)},
      {"the resolved closure", [] { return V::resolved()(ns::Value(4)); }, VOutcome(4)},
      {"the pending closure", [] { return V::pending()(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for every case, so the comparison does not depend on what earlier cases left in
    // the group.
    long before = V::dispatchGroup().count();
    auto promise = c.make();
    if (c.expected) {
      EXPECT_EQ(V::dispatchGroup().count(), before);
      EXPECT_EQ(outcomeOf(promise), *c.expected);
    } else {
      // A pending promise counts as one entry in the group until it settles or is released; here
      // it is released at the end of the loop body.
      EXPECT_EQ(V::dispatchGroup().count(), before + 1);
      EXPECT_TRUE(promise->isPending());
    }
  }
}

TEST_F(ZOZPromiseCoreTest, ObserversRunLaterOnTheirQueueInTheOrderAdded) {
  auto promise = V::pendingPromise();
  std::vector<int> order;
  // n is captured by value in the inner closure because that closure runs in drainMain, long after
  // record has returned; order outlives both.
  auto record = [&](int n) {
    promise->observeOnQueue(
        dispatch::Queue::main(), [&order, n](const ns::Value&) { order.push_back(n); },
        [](const ns::Error&) { FAIL() << "rejected"; });
  };
  record(0);
  record(1);
  record(2);
  promise->fulfill(1);
  record(3);  // added after resolution: queued behind the others
  EXPECT_TRUE(order.empty());
  drainMain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  // On a given queue: runs there, with the stored value.
  auto queue = dispatch::Queue::serial("promise-test");
  std::atomic<bool> onQueue{false};
  std::atomic<bool> ran{false};
  ns::Value seen;
  // The promise is a temporary that nothing here holds after this statement, yet its observer must
  // still run and receive the stored value.
  V::resolvedWith("stored")->observeOnQueue(
      queue,
      [&](const ns::Value& v) {
        seen = v;
        onQueue = dispatch::Queue::current() == queue;
        // Set last: once the waiting thread reads true from this atomic, the plain write to seen
        // is visible to it as well.
        ran = true;
      },
      [](const ns::Error&) {});
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(seen, ns::Value("stored"));
}

TEST_F(ZOZPromiseCoreTest, PendingObjectsLiveOnlyWhilePending) {
  auto promise = V::pendingPromise();
  std::weak_ptr<int> kept;
  {
    // The block drops the test's own reference, so afterwards only the promise can keep the object
    // alive.
    auto object = std::make_shared<int>(1);
    kept = object;
    promise->addPendingObject(object);
  }
  EXPECT_FALSE(kept.expired());
  // No queue is run between this call and the check, so the object must be released within the
  // rejection itself.
  promise->reject(testError());
  EXPECT_TRUE(kept.expired());

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> lateWeak = late;
  // The promise has settled already, so it must not keep the object: after the reset below, no
  // owner is left.
  promise->addPendingObject(late);
  late.reset();
  EXPECT_TRUE(lateWeak.expired());
}

TEST_F(ZOZPromiseCoreTest, AnAbandonedPendingPromiseLeavesTheGroupAndNeverCallsItsObservers) {
  long before = V::dispatchGroup().count();
  bool called = false;
  std::weak_ptr<V> weak;
  {
    // Both promises are local to this block; leaving it abandons them while they are still
    // pending.
    auto promise = V::pendingPromise();
    weak = promise;
    // A chain hanging off it holds nothing back either.
    auto chained = promise->then([&](const ns::Value&) {
      called = true;
      return 1;
    });
    // Two more than before: the promise itself and the one that then returned.
    EXPECT_EQ(V::dispatchGroup().count(), before + 2);
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(V::dispatchGroup().count(), before);
  drainMain();
  EXPECT_FALSE(called);
}

// Each link holds the next through its observers; releasing an abandoned chain
// must not recurse once per link.
// The chain is dropped on a thread with a small stack, so that a release
// recursing once per link would overflow it.
TEST_F(ZOZPromiseCoreTest, AnAbandonedLongChainIsReleasedWithoutOverflowingTheStack) {
  long before = V::dispatchGroup().count();
  auto head = V::pendingPromise();
  V::Ptr tail = head;
  for (int i = 0; i < 20'000; ++i) tail = tail->then([](const ns::Value& v) { return v; });
  // From here head is the test's only reference into the chain, so resetting it releases all the
  // links.
  tail.reset();
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 512 KiB over 20,000 links is about 26 bytes a link, less than nested release calls would need,
  // so recursion could not fit.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  // Captures nothing, so that it converts to the plain function pointer pthread_create takes; the
  // chain comes in through the argument.
  auto release = [](void* chain) -> void* {
    static_cast<V::Ptr*>(chain)->reset();
    return nullptr;
  };
  // The thread gets the address of head and resets that very pointer, so head must not be read
  // here until the join has returned.
  ASSERT_EQ(pthread_create(&thread, &attributes, release, &head), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(V::dispatchGroup().count(), before);
}

TEST_F(ZOZPromiseCoreTest, ProgrammingErrorsRaiseWithTheParameterName) {
  auto promise = V::pendingPromise();
  auto main = dispatch::Queue::main();
  std::function<void(const ns::Value&)> noFulfill;
  std::function<void(const ns::Error&)> noReject;
  auto fulfil = [](const ns::Value&) {};
  auto reject = [](const ns::Error&) {};
  struct Case {
    const char* reason;
    std::function<void()> call;
  };
  // Each observeOnQueue case breaks one argument and keeps the others valid, so the reason can
  // name only that one. chainOnQueue accepts empty closures, which leaves its queue as the one at
  // fault.
  const std::vector<Case> cases = {
      {"Invalid parameter not satisfying: queue", [&] { promise->observeOnQueue(nullptr, fulfil, reject); }},
      {"Invalid parameter not satisfying: onFulfill", [&] { promise->observeOnQueue(main, noFulfill, reject); }},
      {"Invalid parameter not satisfying: onReject", [&] { promise->observeOnQueue(main, fulfil, noReject); }},
      {"Invalid parameter not satisfying: queue", [&] { promise->chainOnQueue(nullptr, nullptr, nullptr); }},
      {"Invalid parameter not satisfying: object", [&] { promise->addPendingObject(nullptr); }},
      {"Invalid parameter not satisfying: queue", [&] { V::setDefaultDispatchQueue(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      c.call();
      ADD_FAILURE() << "nothing raised";
    } catch (const ns::Exception& ex) {
      EXPECT_EQ(ex.name(), ns::NSInternalInconsistencyException);
      EXPECT_EQ(ex.reason(), c.reason);
    }
  }
  // The calls that raised must have changed nothing: the default queue is still the main one and
  // the promise is unresolved.
  EXPECT_EQ(V::defaultDispatchQueue(), main);
  EXPECT_TRUE(promise->isPending());
}

TEST_F(ZOZPromiseCoreTest, DescriptionNamesTheState) {
  auto pending = V::pendingPromise();
  // Only the start is compared here, since the address that follows differs from run to run.
  EXPECT_THAT(pending->description(), StartsWith("<ZOZPromise 0x"));
  EXPECT_THAT(pending->description(), EndsWith("> Pending"));
  EXPECT_THAT(V::resolvedWith(5)->description(), EndsWith("> Fulfilled: 5"));
  EXPECT_THAT(V::resolvedWith(ns::Error("d", 3))->description(), EndsWith("> Rejected: Error Domain=d Code=3 UserInfo={}"));
  EXPECT_THAT(ZOZPromise<std::shared_ptr<ns::Object>>::resolvedWith(nullptr)->description(), EndsWith("Fulfilled: (null)"));
}

TEST_F(ZOZPromiseCoreTest, ChainingTakesTheClosuresAnswer) {
  const ns::Error e = testError(1);
  const ns::Error e2 = testError(2);
  auto main = dispatch::Queue::main();
  using Fulfil = std::function<VOutcome(const ns::Value&)>;
  using Reject = std::function<VOutcome(const ns::Error&)>;
  // The receiver is settled before chaining, and a null closure means that side is passed through
  // unchanged.
  struct Case {
    const char* name;
    V::Ptr receiver;
    Fulfil onFulfill;
    Reject onReject;
    VOutcome expected;
  };
  const std::vector<Case> cases = {
      {"no closures keep a fulfilment", V::resolvedWith(1), nullptr, nullptr, VOutcome(1)},
      {"no closures keep a rejection", V::resolvedWith(e), nullptr, nullptr, VOutcome(e)},
      {"a value answer fulfils", V::resolvedWith(1), [](const ns::Value& v) { return VOutcome(v.asInteger() + 1); }, nullptr,
       VOutcome(2)},
      {"an error answer rejects", V::resolvedWith(1), [&](const ns::Value&) { return VOutcome(e2); }, nullptr, VOutcome(e2)},
      {"a value carrying an error rejects", V::resolvedWith(1), [&](const ns::Value&) { return VOutcome(errorValue(e2)); },
       nullptr, VOutcome(e2)},
      {"a resolved promise answer is followed", V::resolvedWith(1), [](const ns::Value&) { return VOutcome(V::resolvedWith(9)); },
       nullptr, VOutcome(9)},
      {"the reject closure can recover", V::resolvedWith(e), nullptr, [](const ns::Error&) { return VOutcome("ok"); },
       VOutcome("ok")},
      {"the reject closure can answer a rejected promise", V::resolvedWith(e), nullptr,
       [&](const ns::Error&) { return VOutcome(V::resolvedWith(e2)); }, VOutcome(e2)},
      {"a fulfilment skips the reject closure", V::resolvedWith(1), nullptr, [](const ns::Error&) { return VOutcome(0); },
       VOutcome(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closure's answer decides the result: for the receiver 1, the closure adding one answers
    // 2, while an answer that is itself a promise hands over that promise's outcome.
    auto result = c.receiver->chainOnQueue(main, c.onFulfill, c.onReject);
    EXPECT_TRUE(result->isPending());  // never settled inside the call
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }
}

TEST_F(ZOZPromiseCoreTest, AChainedPendingPromiseHoldsTheResultUntilItSettles) {
  for (bool fulfil : {true, false}) {
    SCOPED_TRACE(fulfil ? "fulfilled" : "rejected");
    auto inner = V::pendingPromise();
    auto result = V::resolvedWith(1)->chainOnQueue(
        dispatch::Queue::main(), [&](const ns::Value&) { return VOutcome(inner); }, nullptr);
    // Runs the closure, which answers inner; the result must now wait for inner although its own
    // receiver settled long ago.
    drainMain();
    EXPECT_TRUE(result->isPending());
    if (fulfil) inner->fulfill("late");
    else inner->reject(testError(4));
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), fulfil ? VOutcome("late") : VOutcome(testError(4)));
  }
}

TEST_F(ZOZPromiseCoreTest, ShortFormsRunOnTheDefaultQueue) {
  EXPECT_EQ(V::defaultDispatchQueue(), dispatch::Queue::main());
  bool onMain = false;
  auto first = V::resolvedWith(1)->then([&](const ns::Value&) { onMain = dispatch::isMainThread(); });
  ASSERT_TRUE(settle(first));
  EXPECT_TRUE(onMain);

  auto queue = dispatch::Queue::serial("promise-default");
  // Changes the default for the whole process; the fixture's TearDown sets the main queue again.
  V::setDefaultDispatchQueue(queue);
  EXPECT_EQ(ZOZPromise<std::shared_ptr<ns::Object>>::defaultDispatchQueue(), queue);  // one default for every value type
  std::atomic<bool> onQueue{false};
  auto second = V::resolvedWith(1)->then([&](const ns::Value&) { onQueue = dispatch::Queue::current() == queue; });
  // The result settles only after the closure has returned its answer, so onQueue is already
  // written when the wait ends.
  ASSERT_TRUE(settle(second));
  EXPECT_TRUE(onQueue);
}

// Promises carrying objects of the system's own classes, as the installations client uses them.
struct PromiseInstallation {
  std::string identifier;
};
struct AuthToken {
  std::string token;
};

TEST_F(ZOZPromiseCoreTest, PromisesOfClassObjectsChainAcrossTypes) {
  using InstallationPromise = ZOZPromise<std::shared_ptr<PromiseInstallation>>;
  auto nil = InstallationPromise::resolvedWith(nullptr);
  // Checked apart from the value, because a promise that is not fulfilled also answers nil.
  EXPECT_TRUE(nil->isFulfilled());
  EXPECT_EQ(nil->value(), nullptr);

  auto pending = InstallationPromise::pendingPromise();
  // The first closure answers an object and the second a promise, which is unwrapped: token is a
  // promise of a string, not a promise of a promise. With the identifier "fid" the text becomes
  // "token-for-fid".
  auto token = pending
                   ->then([](const std::shared_ptr<PromiseInstallation>& installation) {
                     return std::make_shared<AuthToken>(AuthToken{"token-for-" + installation->identifier});
                   })
                   ->then([](const std::shared_ptr<AuthToken>& t) { return ZOZPromise<std::string>::resolvedWith(t->token); });
  static_assert(std::is_same_v<decltype(token), ZOZPromisePtr<std::string>>);
  pending->fulfill(std::make_shared<PromiseInstallation>(PromiseInstallation{"fid"}));
  ASSERT_TRUE(settle(token));
  EXPECT_EQ(token->value(), "token-for-fid");

  // A closure answering nothing fulfils with nil of the same type.
  auto cleared = InstallationPromise::resolvedWith(std::make_shared<PromiseInstallation>())->then([](const auto&) {});
  ASSERT_TRUE(settle(cleared));
  EXPECT_TRUE(cleared->isFulfilled());
  EXPECT_EQ(cleared->value(), nullptr);
}

// Many threads race to resolve one promise while others add observers: one
// outcome wins, and every observer sees it exactly once.
TEST_F(ZOZPromiseCoreTest, ConcurrentResolutionAndObservation) {
  // A concurrent queue may run several observers at once, which is why the counters are atomic.
  auto queue = dispatch::Queue::concurrent("promise-observers");
  for (int round = 0; round < 20; ++round) {
    auto promise = V::pendingPromise();
    constexpr int kResolvers = 6;
    constexpr int kObservers = 50;
    std::atomic<int> fulfilled{0}, rejected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kResolvers; ++t) {
      threads.emplace_back([&, t] {
        // Odd numbers fulfil and even ones reject, so three threads of each kind compete.
        if (t % 2) promise->fulfill(t);
        else promise->reject(testError(t));
      });
    }
    for (int t = 0; t < 2; ++t) {
      // Two threads add 25 observers each, some perhaps before the resolution and some after it;
      // all 50 must be called.
      threads.emplace_back([&] {
        for (int i = 0; i < kObservers / 2; ++i) {
          promise->observeOnQueue(
              queue, [&](const ns::Value&) { ++fulfilled; }, [&](const ns::Error&) { ++rejected; });
        }
      });
    }
    // Every observer must be registered before the group is waited for, or the wait could end
    // while some are still to be added.
    for (auto& thread : threads) thread.join();
    // The closures refer to this round's counters, so their work must be done before the round
    // ends.
    ASSERT_TRUE(V::dispatchGroup().wait(10));
    EXPECT_EQ(fulfilled + rejected, kObservers);
    // With the sum at 50, one counter at zero means that all observers saw the same kind of
    // outcome; the next line ties that kind to the promise's state.
    EXPECT_TRUE(fulfilled == 0 || rejected == 0);
    EXPECT_EQ(promise->isFulfilled(), fulfilled == kObservers);
  }
}

}  // namespace
