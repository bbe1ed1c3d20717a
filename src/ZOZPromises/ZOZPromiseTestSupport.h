#pragma once
// Shared by the promise tests: the fixture that checks the promise dispatch
// group is empty after every test, and small helpers to wait for outcomes.

#include <gtest/gtest.h>

#include <memory>

#include "ZOZPromises/ZOZPromise.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace zoztest {

using V = ZOZPromise<ns::Value>;
using VOutcome = ZOZOutcome<ns::Value>;

inline ns::Error testError(std::int64_t code = 7) { return ns::Error("test", code); }

// A value that carries an error, as a fulfilment that must reject.
inline ns::Value errorValue(const ns::Error& e) { return ns::Value(std::make_shared<ns::ErrorObject>(e)); }

// Runs the main queue until the promise is no longer pending.
template <class P>
bool settle(const P& promise, double timeoutSeconds = 10) {
  return dispatch::runloop::pumpMainUntil([&] { return !promise->isPending(); }, timeoutSeconds);
}

// Runs the main queue for as long as it has work.
inline void drainMain() {
  while (dispatch::runloop::drainMain() > 0) {
  }
}

// The outcome of a settled promise (value or error), for comparing with ==.
template <class T>
ZOZOutcome<T> outcomeOf(const ZOZPromisePtr<T>& promise) {
  if (auto error = promise->error()) return ZOZOutcome<T>(*error);
  return ZOZOutcome<T>(promise->value());
}

class PromiseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ns::Clock::useSystem();
    ZOZPromiseBase::setDefaultDispatchQueue(dispatch::Queue::main());
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil([] { return ZOZPromiseBase::dispatchGroup().count() == 0; }))
        << "promises or observer work left: " << ZOZPromiseBase::dispatchGroup().count();
  }

  // Freezes the clock so that delays run only when the test moves it.
  void freezeClock() { ns::Clock::setNow(1'700'000'000); }
  // Moves the frozen clock and runs the main queue until `condition` holds.
  bool advanceUntil(double seconds, const std::function<bool()>& condition) {
    ns::Clock::advance(seconds);
    return dispatch::runloop::pumpMainUntil(condition);
  }
};

}  // namespace zoztest
