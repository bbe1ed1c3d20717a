// The operations flows are written with: continuations, creators, timing,
// retrying, combining and wrapping completion-style work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZOZPromises/ZOZPromise.h"
#include "ZOZPromises/ZOZPromiseTestSupport.h"

using namespace zoztest;

namespace {

using ZOZPromiseCombinatorTest = PromiseTest;
using ArrayOutcome = ZOZOutcome<ns::Array>;
using AnyResults = std::vector<VOutcome>;

// ---- continuations ----

TEST_F(ZOZPromiseCombinatorTest, ContinuationsCallTheirClosureOnlyForTheirOutcome) {
  // Both errors are built once and captured by reference in the table, so each row compares
  // against the same object the receiver was rejected with.
  const ns::Error e = testError(1);
  // Built from domain and code alone, this is the whole error that validate is expected to
  // produce; the check after the loop confirms that its userInfo stays empty.
  const ns::Error validation(ZOZPromiseErrorDomain, ZOZPromiseErrorCodeValidationFailure);
  struct Case {
    const char* name;
    bool receiverFulfilled;  // fulfilled with 1, else rejected with e
    // Builds the derived promise under test from the receiver. The closure it attaches keeps a
    // reference to the counter, so the counter has to live until the derived promise has settled.
    std::function<V::Ptr(const V::Ptr&, int& calls)> op;
    VOutcome expected;
    int expectedCalls;
  };
  // A row pairs an expected outcome with a call count because the outcome alone can't show whether
  // a closure ran. With "catch on a rejection" and "then on a rejection" the result is e in both,
  // but the closure runs once in the first and not at all in the second.
  const std::vector<Case> cases = {
      {"then on a fulfilment", true,
       [](const V::Ptr& p, int& calls) {
         return p->then([&calls](const ns::Value& v) {
           ++calls;
           return ns::Value(v.asInteger() + 1);
         });
       },
       VOutcome(2), 1},
      {"then answering an error", true,
       [&](const V::Ptr& p, int& calls) {
         return p->then([&calls](const ns::Value&) {
           ++calls;
           // The closure returns normally, yet the derived promise rejects: an answer holding an
           // error is treated as a failure and not as a value.
           return VOutcome(testError(9));
         });
       },
       VOutcome(testError(9)), 1},
      {"then on a rejection", false,
       [](const V::Ptr& p, int& calls) {
         return p->then([&calls](const ns::Value& v) {
           ++calls;
           return v;
         });
       },
       VOutcome(e), 0},
      {"catch on a rejection keeps it", false,
       [&](const V::Ptr& p, int& calls) {
         // The closure answers nothing, so it can observe the error but not replace it. The
         // derived promise rejects with the same e, which is what separates catch_ from recover.
         return p->catch_([&calls, &e](const ns::Error& error) {
           EXPECT_EQ(error, e);
           ++calls;
         });
       },
       VOutcome(e), 1},
      {"catch on a fulfilment", true, [](const V::Ptr& p, int& calls) { return p->catch_([&calls](const ns::Error&) { ++calls; }); },
       VOutcome(1), 0},
      {"recover with a value", false,
       [](const V::Ptr& p, int& calls) {
         return p->recover([&calls](const ns::Error&) {
           ++calls;
           return ns::Value("recovered");
         });
       },
       VOutcome("recovered"), 1},
      {"recover with a promise", false,
       [](const V::Ptr& p, int& calls) {
         return p->recover([&calls](const ns::Error&) {
           ++calls;
           // The answered promise is unwrapped: the result is fulfilled with 4, not with a promise
           // as its value.
           return V::resolvedWith(4);
         });
       },
       VOutcome(4), 1},
      {"recover on a fulfilment", true,
       [](const V::Ptr& p, int& calls) {
         return p->recover([&calls](const ns::Error&) {
           ++calls;
           return ns::Value(0);
         });
       },
       VOutcome(1), 0},
      {"validate passing", true,
       [](const V::Ptr& p, int& calls) {
         return p->validate([&calls](const ns::Value& v) {
           ++calls;
           return v.asInteger() == 1;
         });
       },
       VOutcome(1), 1},
      {"validate failing", true,
       [](const V::Ptr& p, int& calls) {
         return p->validate([&calls](const ns::Value&) {
           ++calls;
           return false;
         });
       },
       VOutcome(validation), 1},
      {"validate on a rejection", false,
       [](const V::Ptr& p, int& calls) {
         return p->validate([&calls](const ns::Value&) {
           ++calls;
           return true;
         });
       },
       VOutcome(e), 0},
      {"always on a fulfilment", true, [](const V::Ptr& p, int& calls) { return p->always([&calls] { ++calls; }); }, VOutcome(1), 1},
      {"always on a rejection", false, [](const V::Ptr& p, int& calls) { return p->always([&calls] { ++calls; }); }, VOutcome(e), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row and captured by reference in the row's closure. Settling the result
    // before the end of the iteration is what keeps that reference valid when the closure runs.
    int calls = 0;
    auto result = c.op(c.receiverFulfilled ? V::resolvedWith(1) : V::resolvedWith(e), calls);
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
    EXPECT_EQ(calls, c.expectedCalls);
  }
  // The validation error carries nothing but its domain and code.
  auto failed = V::resolvedWith(1)->validate([](const ns::Value&) { return false; });
  ASSERT_TRUE(settle(failed));
  EXPECT_TRUE(failed->error()->userInfo.empty());
}

// One chain drives every queue form by changing outcome on the way: then passes 1, validate
// answers false and rejects, catch_ sees that rejection, recover turns it into 2, and always runs
// last. If an operation stopped passing its outcome on, a later closure would be skipped and the
// count would fall short.
TEST_F(ZOZPromiseCombinatorTest, QueueFormsRunTheirClosuresOnThatQueue) {
  auto queue = dispatch::Queue::serial("promise-combinators");
  // Atomic because the closures add to it from the queue while the test body reads it from its own
  // thread.
  std::atomic<int> onQueue{0};
  // Adds 0 when run on another queue, so a closure that ran in the wrong place shows up as a count
  // below 6, just like one that didn't run.
  auto check = [&] { onQueue += dispatch::Queue::current() == queue ? 1 : 0; };
  auto result = V::resolvedWith(1)
                    ->then(queue, [&](const ns::Value& v) {
                      check();
                      return v;
                    })
                    ->validate(queue,
                               [&](const ns::Value&) {
                                 check();
                                 return false;
                               })
                    ->catch_(queue, [&](const ns::Error&) { check(); })
                    ->recover(queue,
                              [&](const ns::Error&) {
                                check();
                                return ns::Value(2);
                              })
                    ->always(queue, [&] { check(); });
  auto made = V::do_(queue, [&] {
    check();
    return 3;
  });
  ASSERT_TRUE(settle(result));
  ASSERT_TRUE(settle(made));
  // Five closures in the chain plus the one given to do_ make 6. Both promises must have settled
  // first, or closures could still be outstanding.
  EXPECT_EQ(onQueue.load(), 6);
  EXPECT_EQ(result->value(), ns::Value(2));
}

// ---- creators ----

TEST_F(ZOZPromiseCombinatorTest, AsyncTakesTheFirstResolvingCall) {
  const ns::Error e = testError(2);
  // Used by the one row that fulfils with a promise. It stays pending until that row's afterStart
  // fulfils it, which lets the loop look at the result in between.
  auto inner = V::pendingPromise();
  struct Case {
    const char* name;
    std::function<void(V::FulfillBlock, V::RejectBlock)> work;
    VOutcome expected;
    // Set where the outcome depends on a step taken after the work has run; null where the work
    // settles the promise by itself.
    std::function<void()> afterStart;
  };
  const std::vector<Case> cases = {
      {"fulfil", [](auto fulfill, auto) { fulfill(ns::Value(1)); }, VOutcome(1), nullptr},
      {"fulfil with an error rejects", [&](auto fulfill, auto) { fulfill(e); }, VOutcome(e), nullptr},
      {"reject", [&](auto, auto reject) { reject(e); }, VOutcome(e), nullptr},
      {"later calls change nothing",
       [&](auto fulfill, auto reject) {
         // The first call decides. The rejection and the second fulfilment that follow must be
         // ignored, both quietly and without altering "first".
         fulfill(ns::Value("first"));
         reject(e);
         fulfill(ns::Value("second"));
       },
       VOutcome("first"), nullptr},
      {"fulfil with a promise follows it", [&](auto fulfill, auto) { fulfill(inner); }, VOutcome("inner"),
       [&] { inner->fulfill("inner"); }},
      {"from another thread",
       [](auto fulfill, auto) { std::thread([fulfill] { fulfill(ns::Value(8)); }).detach(); }, VOutcome(8), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool started = false;
    auto result = V::async([&](V::FulfillBlock fulfill, V::RejectBlock reject) {
      started = true;
      c.work(std::move(fulfill), std::move(reject));
    });
    // The work is deferred even though nothing in it needs to wait. Callers can therefore rely on
    // having the promise in hand before any of the work's side effects happen.
    EXPECT_FALSE(started) << "the work ran inside the call";
    if (c.afterStart) {
      // Pumping until the work has run, then draining, gives the result every chance to settle too
      // early. It must still be pending, because being fulfilled with a promise means following
      // it, and inner has no outcome yet.
      ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return started; }));
      drainMain();
      EXPECT_TRUE(result->isPending());
      c.afterStart();
    }
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }
}

TEST_F(ZOZPromiseCombinatorTest, DoTakesTheWorksAnswer) {
  const ns::Error e = testError(3);
  struct Case {
    const char* name;
    std::function<V::Ptr()> make;
    VOutcome expected;
  };
  // The promise row uses delay(0) so that the answered promise isn't settled yet when the work
  // returns it, and do_ has to wait for it. Work that returns void fulfils with a null value.
  const std::vector<Case> cases = {
      {"a value", [] { return V::do_([] { return ns::Value("v"); }); }, VOutcome("v")},
      {"an error", [&] { return V::do_([&] { return e; }); }, VOutcome(e)},
      {"a promise", [] { return V::do_([] { return V::resolvedWith(5)->delay(0); }); }, VOutcome(5)},
      {"nothing", [] { return V::do_([] {}); }, VOutcome(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.make();
    // Holds for plain answers as well: the work hasn't run by the time do_ returns, so no row can
    // be settled here.
    EXPECT_TRUE(result->isPending());
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }
}

// ---- combining ----

TEST_F(ZOZPromiseCombinatorTest, AllGathersValuesInOrderOrTheFirstError) {
  const ns::Error e = testError(4);
  struct Case {
    const char* name;
    // An element can be a plain value, an error or a promise, and one list can mix them.
    std::vector<VOutcome> items;
    ArrayOutcome expected;
  };
  // The row with a pending promise proves that an error element isn't held back by its neighbours:
  // that promise never settles, so settling the result would fail if all waited for it. The null
  // row checks that an empty value keeps its index, since dropping it would shift "a" from
  // position 1 to 0.
  const std::vector<Case> cases = {
      {"no items", {}, ArrayOutcome(ns::Array{})},
      {"a promise and a plain value", {V::resolvedWith(1), 5}, ArrayOutcome(ns::Array{1, 5})},
      {"nil keeps its place", {V::resolvedWith(nullptr), "a"}, ArrayOutcome(ns::Array{nullptr, "a"})},
      {"an error element rejects at once", {e, V::pendingPromise()}, ArrayOutcome(e)},
      {"a value carrying an error counts as an error", {1, errorValue(e)}, ArrayOutcome(e)},
      {"a rejected promise rejects", {V::resolvedWith(1), V::resolvedWith(e)}, ArrayOutcome(e)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = V::all(c.items);
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }
}

// Promises are settled in the reverse of their list order in both halves, which separates position
// from time: values are placed by position, while the error is chosen by time.
TEST_F(ZOZPromiseCombinatorTest, AllWaitsForEveryPromiseAndTheFirstRejectionWins) {
  auto a = V::pendingPromise(), b = V::pendingPromise();
  auto values = V::all({a, b});
  drainMain();
  // The second element settles first, so the expected {"a", "b"} can't come from appending values
  // as they arrive.
  b->fulfill("b");
  drainMain();
  EXPECT_TRUE(values->isPending());
  a->fulfill("a");
  ASSERT_TRUE(settle(values));
  EXPECT_EQ(values->value(), (ns::Array{"a", "b"}));

  auto c = V::pendingPromise(), d = V::pendingPromise();
  auto rejected = V::all({c, d});
  drainMain();
  d->reject(testError(2));
  // Lets the rejection of d reach the combined promise before c rejects. The expected error is
  // then 2, from the element that failed first in time, although c comes first in the list.
  drainMain();
  c->reject(testError(1));
  ASSERT_TRUE(settle(rejected));
  EXPECT_EQ(rejected->error(), testError(2));
}

TEST_F(ZOZPromiseCombinatorTest, AnyGathersEveryOutcomeOnceNoneIsPending) {
  const ns::Error e1 = testError(1);
  struct Case {
    const char* name;
    std::vector<VOutcome> items;
    ZOZOutcome<AnyResults> expected;
  };
  // One fulfilment is enough to fulfil the result, and errors then sit in the list beside the
  // values, as in {e1, 2}. It rejects when there are elements and all of them are errors. An empty
  // list has no error to report and fulfils with an empty list.
  const std::vector<Case> cases = {
      {"no items", {}, AnyResults{}},
      {"a rejection and a fulfilment", {V::resolvedWith(e1), V::resolvedWith(2)}, AnyResults{e1, 2}},
      {"plain values and errors", {5, e1, V::resolvedWith(nullptr)}, AnyResults{5, e1, nullptr}},
      {"only errors", {e1, V::resolvedWith(e1)}, e1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = V::any(c.items);
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }
}

TEST_F(ZOZPromiseCombinatorTest, AnyWaitsForAllAndRejectsWithTheErrorThatSettledLast) {
  auto first = V::pendingPromise(), second = V::pendingPromise();
  auto result = V::any({V::resolvedWith(1), first, second});
  drainMain();
  EXPECT_TRUE(result->isPending());
  // Unlike with all, a rejection doesn't end the wait: the first promise is still pending, so the
  // result must be too.
  second->reject(testError(2));
  drainMain();
  EXPECT_TRUE(result->isPending());
  first->fulfill("first");
  ASSERT_TRUE(settle(result));
  // Outcomes are in list order although the second promise settled before the first, and its error
  // is kept in place as an element.
  EXPECT_EQ(result->value(), (AnyResults{1, "first", testError(2)}));

  auto a = V::pendingPromise(), b = V::pendingPromise();
  auto rejected = V::any({a, b});
  drainMain();
  b->reject(testError(20));
  drainMain();
  // The element at index 0 settles last, so the expected error 10 is the latest in time. Picking
  // the last in the list would give 20.
  a->reject(testError(10));
  ASSERT_TRUE(settle(rejected));
  EXPECT_EQ(rejected->error(), testError(10));
}

TEST_F(ZOZPromiseCombinatorTest, RaceTakesTheFirstToSettle) {
  const ns::Error e = testError(5);
  // Shared by all rows and never settled, so a race can finish only through one of its other
  // elements.
  auto pending = V::pendingPromise();
  struct Case {
    const char* name;
    std::vector<VOutcome> items;
    VOutcome expected;
  };
  // In the row {pending, 7, e} both 7 and e are ready at once; the list order decides, so the
  // result fulfils with 7 and the error is dropped.
  const std::vector<Case> cases = {
      {"a plain value beats a pending promise", {pending, 7}, VOutcome(7)},
      {"a plain error rejects", {pending, e}, VOutcome(e)},
      {"the first plain element in order", {pending, 7, e}, VOutcome(7)},
      {"a settled promise beats a pending one", {pending, V::resolvedWith(3)}, VOutcome(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = V::race(c.items);
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }

  auto a = V::pendingPromise(), b = V::pendingPromise();
  auto result = V::race({a, b});
  drainMain();
  // There is no drain between these two calls, so both outcomes are waiting when the main queue is
  // next pumped. The one settled first still has to win, even though a comes first in the list.
  b->reject(e);
  a->fulfill(1);
  ASSERT_TRUE(settle(result));
  EXPECT_EQ(result->error(), e);

  try {
    // With no elements the result could never settle, so the call itself raises instead of
    // returning a promise that stays pending. Nothing needs to be pumped before the catch.
    V::race({});
    ADD_FAILURE() << "an empty race raised nothing";
  } catch (const ns::Exception& ex) {
    EXPECT_EQ(ex.reason(), "No promises to observe");
  }
}

TEST_F(ZOZPromiseCombinatorTest, ReduceFoldsItemsInOrder) {
  const ns::Error e = testError(6);
  // Records the items the reducer was really given, which shows that a failed fold doesn't go on
  // to the remaining items.
  std::vector<std::string> seen;
  auto reducer = [&](const ns::Value& partial, const std::string& item) -> VOutcome {
    seen.push_back(item);
    if (item == "fail") return e;
    // The answer is a promise that is still pending when the reducer returns, so the next item
    // must wait for it. From "" the items a, later, b give "a", then "alater", then "alaterb"; not
    // waiting would lose part of the text.
    if (item == "later") return V::resolvedWith(partial.asString() + item)->delay(0);
    return ns::Value(partial.asString() + item);
  };
  struct Case {
    const char* name;
    V::Ptr receiver;
    std::vector<std::string> items;
    VOutcome expected;
    std::vector<std::string> expectedSeen;
  };
  const std::vector<Case> cases = {
      {"each item in order", V::resolvedWith(">"), {"a", "b", "c"}, VOutcome(">abc"), {"a", "b", "c"}},
      {"an answered promise is waited for", V::resolvedWith(""), {"a", "later", "b"}, VOutcome("alaterb"), {"a", "later", "b"}},
      {"an error stops the fold", V::resolvedWith(""), {"a", "fail", "b"}, VOutcome(e), {"a", "fail"}},
      {"a rejected receiver passes through", V::resolvedWith(e), {"a"}, VOutcome(e), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reducer and its record are shared by all rows, so the record is emptied before each fold
    // starts.
    seen.clear();
    auto result = c.receiver->reduce(c.items, reducer);
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
    EXPECT_EQ(seen, c.expectedSeen);
  }
  auto receiver = V::resolvedWith(1);
  // This compares pointers: with no items to fold, reduce hands back the receiver itself and not a
  // new promise with the same outcome.
  EXPECT_EQ(receiver->reduce(std::vector<int>{}, [](const ns::Value& v, int) { return v; }), receiver);
}

// ---- timing ----

TEST_F(ZOZPromiseCombinatorTest, TimeoutRejectsWhenTheTimeRunsOutFirst) {
  // With the clock frozen, time passes only when the test advances it, so the checks on either
  // side of the limit don't depend on how fast the machine is.
  freezeClock();
  auto never = V::pendingPromise();
  auto timed = never->timeout(0.1);
  drainMain();
  ns::Clock::advance(0.05);
  drainMain();
  EXPECT_TRUE(timed->isPending());
  // 0.05 has passed already, and up to 0.06 more reaches 0.11, just beyond the limit of 0.1.
  ASSERT_TRUE(advanceUntil(0.06, [&] { return !timed->isPending(); }));
  ASSERT_TRUE(timed->error());
  EXPECT_EQ(timed->error()->domain, ZOZPromiseErrorDomain);
  EXPECT_EQ(timed->error()->code, ZOZPromiseErrorCodeTimedOut);
  EXPECT_TRUE(timed->error()->userInfo.empty());
  // The timeout settles the derived promise and leaves the receiver alone, so the receiver can
  // still be fulfilled here. That late value must not replace the rejection.
  never->fulfill(1);  // too late
  drainMain();
  EXPECT_TRUE(timed->isRejected());
}

TEST_F(ZOZPromiseCombinatorTest, TimeoutPassesAnOutcomeThatComesFirst) {
  freezeClock();
  for (bool fulfil : {true, false}) {
    SCOPED_TRACE(fulfil ? "fulfilled" : "rejected");
    auto receiver = V::pendingPromise();
    auto timed = receiver->timeout(0.1);
    if (fulfil) receiver->fulfill(1);
    else receiver->reject(testError(1));
    ASSERT_TRUE(settle(timed));
    ASSERT_TRUE(advanceUntil(1, [] { return true; }));
    drainMain();
    EXPECT_EQ(outcomeOf(timed), fulfil ? VOutcome(1) : VOutcome(testError(1)));
  }
  // Nobody holds the result any more when the time is up: nothing happens.
  {
    auto abandoned = V::pendingPromise()->timeout(0.1);
  }
  ns::Clock::advance(1);
  // Infinite time never runs out.
  auto receiver = V::pendingPromise();
  auto forever = receiver->timeout(std::numeric_limits<double>::infinity());
  ns::Clock::advance(1e9);
  drainMain();
  EXPECT_TRUE(forever->isPending());
  // After all that time the derived promise must still be following its receiver, so the value has
  // to come through.
  receiver->fulfill(2);
  ASSERT_TRUE(settle(forever));
  EXPECT_EQ(forever->value(), ns::Value(2));
}

TEST_F(ZOZPromiseCombinatorTest, DelayHoldsAFulfilmentButNotARejection) {
  freezeClock();
  auto delayed = V::resolvedWith("v")->delay(1);
  drainMain();
  ns::Clock::advance(0.5);
  drainMain();
  EXPECT_TRUE(delayed->isPending());
  // 0.5 was too early for a delay of 1; up to 0.6 more makes 1.1 and lets the value through.
  ASSERT_TRUE(advanceUntil(0.6, [&] { return !delayed->isPending(); }));
  EXPECT_EQ(delayed->value(), ns::Value("v"));

  auto rejected = V::resolvedWith(testError(1))->delay(1);
  ASSERT_TRUE(settle(rejected));  // without moving the clock
  EXPECT_EQ(rejected->error(), testError(1));
}

// ---- retrying ----

TEST_F(ZOZPromiseCombinatorTest, RetryCallsTheWorkUntilItSucceedsOrAttemptsRunOut) {
  struct Case {
    const char* name;
    // Counts the attempts after the first one, so 2 allows 3 calls in all. Zero and negative
    // numbers both leave just the first call.
    std::int64_t attempts;
    int succeedOnCall;                                 // 0: never
    std::optional<bool> condition;                     // the condition's answer; empty: no condition
    int expectedCalls;
    VOutcome expected;                                 // failures are errors coded with the call number
    // What the condition was told at each failure, counted before the next attempt is used up.
    // With 2 attempts it is asked with 2, then with 1; when the third call fails nothing remains
    // and it isn't asked.
    std::vector<std::int64_t> expectedConditionArgs;
  };
  const std::vector<Case> cases = {
      {"always failing, 2 attempts", 2, 0, std::nullopt, 3, VOutcome(testError(3)), {}},
      {"the condition sees the remaining attempts", 2, 0, true, 3, VOutcome(testError(3)), {2, 1}},
      {"a condition answering no stops at once", 2, 0, false, 1, VOutcome(testError(1)), {2}},
      {"success on the second call", 2, 2, std::nullopt, 2, VOutcome("ok 2"), {}},
      {"success at once", 2, 1, std::nullopt, 1, VOutcome("ok 1"), {}},
      {"no further attempts", 0, 0, std::nullopt, 1, VOutcome(testError(1)), {}},
      {"negative attempts", -3, 0, true, 1, VOutcome(testError(1)), {}},
  };
  // Work may answer a value or error directly, or a promise for it. Every row must give the same
  // counts and outcome both ways.
  for (bool answerPromises : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (answerPromises ? ", work answering promises" : ""));
      freezeClock();
      std::atomic<int> calls{0};
      std::vector<std::int64_t> conditionArgs;
      // Left empty when the row has no condition, in which case each failure is retried until the
      // attempts run out.
      V::RetryCondition condition;
      if (c.condition) {
        condition = [&, answer = *c.condition](std::int64_t remaining, const ns::Error& error) {
          // Errors are coded with the call number, so this proves that the condition gets the
          // error of the latest attempt and not an earlier one.
          EXPECT_EQ(error, testError(calls));
          conditionArgs.push_back(remaining);
          return answer;
        };
      }
      auto result = V::attempts(c.attempts, 2.0, condition, [&]() -> VOutcome {
        int call = ++calls;
        VOutcome answer = call == c.succeedOnCall ? VOutcome("ok " + std::to_string(call)) : VOutcome(testError(call));
        if (answerPromises) return answer.isError() ? V::resolvedWith(answer.error()) : V::resolvedWith(answer.value());
        return answer;
      });
      // Nothing has been pumped yet, so this call can only have happened inside attempts. That
      // differs from async and do_, which put their work off.
      EXPECT_EQ(calls, 1) << "the first attempt runs before the call answers";
      // Each round steps over one delay of 2.0: at 1.9 the next call must not have happened, and
      // up to 0.2 more reaches 2.1, where it must. The drain beforehand lets the previous failure
      // be handled. For rows expecting a single call the loop doesn't run at all.
      for (int call = 2; call <= c.expectedCalls; ++call) {
        drainMain();
        ns::Clock::advance(1.9);
        drainMain();
        EXPECT_EQ(calls, call - 1) << "an attempt ran before its delay";
        ASSERT_TRUE(advanceUntil(0.2, [&] { return calls == call; }));
      }
      ASSERT_TRUE(settle(result));
      // Checked again after settling, since the loop shows that the expected calls were made but
      // not that no further one followed.
      EXPECT_EQ(calls, c.expectedCalls);
      EXPECT_EQ(outcomeOf(result), c.expected);
      EXPECT_EQ(conditionArgs, c.expectedConditionArgs);
    }
  }
}

TEST_F(ZOZPromiseCombinatorTest, RetryShortFormsMakeOneFurtherAttemptOneSecondLater) {
  freezeClock();
  int calls = 0;
  // Fails on every call, so each of the four promises uses up its further attempt.
  auto work = [&]() -> VOutcome { return testError(++calls); };
  std::vector<V::Ptr> results = {V::retry(work), V::attempts(1, work), V::retry(dispatch::Queue::main(), work),
                                 V::attempts(dispatch::Queue::main(), 1, work)};
  EXPECT_EQ(calls, 4);
  ns::Clock::advance(0.99);
  drainMain();
  EXPECT_EQ(calls, 4);
  // Four calls ran at once, one per form. At 0.99 there must be no more, and by 1.01 each form has
  // made its second, which makes 8.
  ASSERT_TRUE(advanceUntil(0.02, [&] { return calls == 8; }));
  for (auto& r : results) {
    ASSERT_TRUE(settle(r));
    EXPECT_TRUE(r->isRejected());
  }
}

// ---- wrapping completion-style work ----

TEST_F(ZOZPromiseCombinatorTest, WrapShapesSettleWithTheFirstCompletion) {
  const ns::Error e = testError(8);
  // An empty optional is how a completion says that it has no error.
  const std::optional<ns::Error> none;
  struct Case {
    const char* name;
    std::function<V::Ptr()> make;
    VOutcome expected;
  };
  // Where a completion delivers both an object and an error, the error decides, so done("o", e)
  // rejects. Calls after the first are ignored: done(5) then done(6) gives 5. A false or a 0.0
  // without an error is an ordinary value and fulfils. INT64_MAX would come out changed if the
  // integer were narrowed on its way.
  const std::vector<Case> cases = {
      {"no arguments", [] { return V::wrapCompletion([](auto done) { done(); done(); }); }, VOutcome(nullptr)},
      {"object", [] { return V::wrapObjectCompletion([](auto done) { done(5); done(6); }); }, VOutcome(5)},
      {"object carrying an error", [&] { return V::wrapObjectCompletion([&](auto done) { done(errorValue(e)); }); }, VOutcome(e)},
      {"error: none", [&] { return V::wrapErrorCompletion([&](auto done) { done(none); }); }, VOutcome(nullptr)},
      {"error: some", [&] { return V::wrapErrorCompletion([&](auto done) { done(e); done(none); }); }, VOutcome(e)},
      {"object or error: object", [&] { return V::wrapObjectOrErrorCompletion([&](auto done) { done("o", none); }); }, VOutcome("o")},
      {"object or error: error", [&] { return V::wrapObjectOrErrorCompletion([&](auto done) { done("o", e); }); }, VOutcome(e)},
      {"error or object: object", [&] { return V::wrapErrorOrObjectCompletion([&](auto done) { done(none, "o"); }); }, VOutcome("o")},
      {"error or object: error", [&] { return V::wrapErrorOrObjectCompletion([&](auto done) { done(e, "o"); }); }, VOutcome(e)},
      {"bool", [] { return V::wrapBoolCompletion([](auto done) { done(true); }); }, VOutcome(true)},
      {"bool or error: bool", [&] { return V::wrapBoolOrErrorCompletion([&](auto done) { done(false, none); }); }, VOutcome(false)},
      {"bool or error: error", [&] { return V::wrapBoolOrErrorCompletion([&](auto done) { done(true, e); }); }, VOutcome(e)},
      {"integer", [] { return V::wrapIntegerCompletion([](auto done) { done(-7); }); }, VOutcome(-7)},
      {"integer or error: integer", [&] { return V::wrapIntegerOrErrorCompletion([&](auto done) { done(INT64_MAX, none); }); },
       VOutcome(INT64_MAX)},
      {"integer or error: error", [&] { return V::wrapIntegerOrErrorCompletion([&](auto done) { done(1, e); }); }, VOutcome(e)},
      {"double", [] { return V::wrapDoubleCompletion([](auto done) { done(2.5); }); }, VOutcome(2.5)},
      {"double or error: double", [&] { return V::wrapDoubleOrErrorCompletion([&](auto done) { done(0.0, none); }); }, VOutcome(0.0)},
      {"double or error: error", [&] { return V::wrapDoubleOrErrorCompletion([&](auto done) { done(1.0, e); }); }, VOutcome(e)},
      {"completion from another thread",
       [] { return V::wrapObjectCompletion([](V::ObjectCompletion done) { std::thread([done] { done("late"); }).detach(); }); },
       VOutcome("late")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.make();
    // Most rows call done straight from the work, yet the promise must not be settled when the
    // wrapping call returns.
    EXPECT_TRUE(result->isPending());
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }

  // Completions with two objects settle with an array, so these rows need a different expected
  // type and have a table of their own.
  struct PairCase {
    const char* name;
    std::function<void(V::TwoObjectsOrErrorCompletion)> work;
    ArrayOutcome expected;
  };
  // Both objects go into the array by position, a null included. An error replaces the pair as a
  // whole, even when both objects were given.
  const std::vector<PairCase> pairs = {
      {"two objects", [&](auto done) { done(1, "two", none); }, ArrayOutcome(ns::Array{1, "two"})},
      {"nil keeps its place", [&](auto done) { done(nullptr, 2, none); }, ArrayOutcome(ns::Array{nullptr, 2})},
      {"error", [&](auto done) { done(1, 2, e); }, ArrayOutcome(e)},
  };
  auto queue = dispatch::Queue::serial("promise-wrap");
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.name);
    auto result = V::wrap2ObjectsOrErrorCompletion(queue, c.work);
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcomeOf(result), c.expected);
  }
}

// ---- programming errors ----

TEST_F(ZOZPromiseCombinatorTest, NullQueuesAndClosuresRaise) {
  auto p = V::resolvedWith(1);
  // A default-constructed queue pointer is null. Each row passes it, or one empty closure, with
  // everything else valid, so the message can name just one parameter.
  dispatch::QueuePtr noQueue;
  auto main = dispatch::Queue::main();
  // These are typed empty functions, not null literals, so the templated operations can still work
  // out what the closure would answer and compile; the emptiness is found at run time.
  std::function<ns::Value(const ns::Value&)> noThen;
  std::function<void(const ns::Error&)> noCatch;
  std::function<ns::Value(const ns::Error&)> noRecovery;
  std::function<bool(const ns::Value&)> noPredicate;
  std::function<void()> noWork;
  std::function<ns::Value(const ns::Value&, int)> noReducer;
  struct Case {
    const char* parameter;
    std::function<void()> call;
  };
  // The retry condition is passed as null in one row, which is allowed, so the null queue is what
  // that row has to report.
  const std::vector<Case> cases = {
      {"work", [&] { p->then(noThen); }},
      {"queue", [&] { p->then(noQueue, [](const ns::Value& v) { return v; }); }},
      {"reject", [&] { p->catch_(noCatch); }},
      {"recovery", [&] { p->recover(noRecovery); }},
      {"predicate", [&] { p->validate(noPredicate); }},
      {"work", [&] { p->always(noWork); }},
      {"queue", [&] { p->delay(noQueue, 1); }},
      {"queue", [&] { p->timeout(noQueue, 1); }},
      {"reducer", [&] { p->reduce(std::vector<int>{1}, noReducer); }},
      {"queue", [&] { p->reduce(noQueue, std::vector<int>{1}, [](const ns::Value& v, int) { return v; }); }},
      {"work", [&] { V::async(nullptr); }},
      {"queue", [&] { V::async(noQueue, [](auto, auto) {}); }},
      {"work", [&] { V::do_(noWork); }},
      {"work", [&] { V::retry(nullptr); }},
      {"queue", [&] { V::attempts(noQueue, 1, 1.0, nullptr, [] { return VOutcome(); }); }},
      {"work", [&] { V::wrapObjectOrErrorCompletion(nullptr); }},
      {"queue", [&] { V::all(noQueue, {1}); }},
      {"queue", [&] { V::any(noQueue, {1}); }},
      {"queue", [&] { V::race(noQueue, {1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    try {
      // The exception must leave the call itself. A promise rejected with an error would not do:
      // it raises nothing and would reach the failure on the next line.
      c.call();
      ADD_FAILURE() << "nothing raised";
    } catch (const ns::Exception& ex) {
      EXPECT_EQ(ex.name(), ns::NSInternalInconsistencyException);
      EXPECT_EQ(ex.reason(), std::string("Invalid parameter not satisfying: ") + c.parameter);
    }
  }
}

// ---- a flow as the installations client writes one, and concurrency ----

struct Installation {
  std::string identifier;
};

// Runs the operations on promises of a class type instead of V. The steps feed each other: retry
// wrapped work until it succeeds, validate the object, gather it with a second one, then turn the
// list into a string.
TEST_F(ZOZPromiseCombinatorTest, AFlowOfClassObjectsAcrossQueues) {
  using InstallationPromise = ZOZPromise<std::shared_ptr<Installation>>;
  auto queue = dispatch::Queue::serial("installations-test");
  // Counts calls of the work, successful one included. The first two answer an error and the third
  // an installation, so it ends at 3, within the 4 calls that 3 further attempts allow.
  int failures = 0;
  auto fetched = InstallationPromise::attempts(queue, 3, 0, nullptr, [&]() -> ZOZOutcome<std::shared_ptr<Installation>> {
    // Each attempt wraps the work anew and answers a fresh promise, which matters because a
    // promise that has rejected can't be used for the next try.
    return InstallationPromise::wrapObjectOrErrorCompletion(queue, [&](auto done) {
      if (++failures < 3) done(nullptr, ns::Error("com.example.server", 500));
      else done(std::make_shared<Installation>(Installation{"fid-1"}), std::nullopt);
    });
  });
  // The pointer is tested before it is followed, so a null installation fails validation instead
  // of being dereferenced.
  auto valid = fetched->validate(queue, [](const auto& installation) { return installation && !installation->identifier.empty(); });
  auto ids = InstallationPromise::all(queue, {valid, InstallationPromise::do_(queue, [] { return std::make_shared<Installation>(Installation{"fid-2"}); })})
                 ->then(queue, [](const std::vector<std::shared_ptr<Installation>>& all) {
                   // The indexes are sound because all fulfils with one value per element in list
                   // order: the validated installation first, the one from do_ second.
                   return all[0]->identifier + "," + all[1]->identifier;
                 });
  ASSERT_TRUE(settle(ids));
  EXPECT_EQ(ids->value(), "fid-1,fid-2");
  EXPECT_EQ(failures, 3);
}

// Puts the gathering under load: callbacks go to a concurrent queue and may overlap, while four
// threads settle the promises that two combined promises are both watching.
TEST_F(ZOZPromiseCombinatorTest, AllAndAnyOverPromisesSettledFromManyThreads) {
  auto queue = dispatch::Queue::concurrent("promise-gather");
  constexpr int kCount = 400;
  std::vector<V::Ptr> promises;
  std::vector<VOutcome> items;
  for (int i = 0; i < kCount; ++i) {
    promises.push_back(V::pendingPromise());
    items.emplace_back(promises.back());
  }
  auto all = V::all(queue, items);
  auto any = V::any(queue, items);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 4, t + 8 and so on, 100 promises each. Every promise is settled by
      // exactly one thread, and the vector is only read by then, so no lock is needed here.
      for (int i = t; i < kCount; i += 4) promises[i]->fulfill(i);
    });
  }
  for (auto& thread : threads) thread.join();
  // Joining the threads means that every promise has been fulfilled, not that the callbacks on the
  // queue have finished. This waits for those, after which both results are expected to be settled
  // already.
  ASSERT_TRUE(V::dispatchGroup().wait(10));
  ASSERT_TRUE(all->isFulfilled());
  ASSERT_TRUE(any->isFulfilled());
  auto values = all->value();
  auto outcomes = any->value();
  // The sizes are asserted before the loop because it indexes both lists up to kCount.
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kCount));
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    // Each promise was fulfilled with its own index, so a value that was lost, doubled or put in
    // the wrong slot shows up as a mismatch at that index.
    EXPECT_EQ(values[i], ns::Value(i));
    EXPECT_EQ(outcomes[i], VOutcome(i));
  }
}

}  // namespace
