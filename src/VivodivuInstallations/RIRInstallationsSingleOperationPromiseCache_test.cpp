/*
 * Drives the promise cache with handlers that return pending promises the test settles by hand, so
 * the test decides when an operation ends. Settling does not empty the cache by itself: the
 * clearing continuation waits on the main queue until drainMain runs it. That is why the tests
 * drain before they expect an empty cache.
 */
#include "VivodivuInstallations/RIRInstallationsSingleOperationPromiseCache.h"

#include <gtest/gtest.h>

#include "ZOZPromises/ZOZPromiseTestSupport.h"

namespace {

using RIRInstallationsSingleOperationPromiseCacheTest = zoztest::PromiseTest;

TEST_F(RIRInstallationsSingleOperationPromiseCacheTest, ConcurrentCallersShareOneOperationUntilItSettles) {
  int started = 0;
  ZOZPromisePtr<ns::Value> current;
  RIRInstallationsSingleOperationPromiseCache<ns::Value> cache([&] {
    ++started;
    current = ZOZPromise<ns::Value>::pendingPromise();
    // The cache and the test hold the same promise, so settling current ends the operation the
    // cache is tracking.
    return current;
  });
  EXPECT_EQ(cache.getExistingPendingPromise(), nullptr);
  auto first = cache.getExistingPendingOrCreateNewPromise();
  auto second = cache.getExistingPendingOrCreateNewPromise();
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.getExistingPendingPromise(), first);
  EXPECT_EQ(started, 1);

  current->fulfill(ns::Value(1));
  // Until the clearing continuation ran, a caller gets the settled promise.
  EXPECT_EQ(cache.getExistingPendingOrCreateNewPromise(), first);
  zoztest::drainMain();
  EXPECT_EQ(cache.getExistingPendingPromise(), nullptr);
  auto third = cache.getExistingPendingOrCreateNewPromise();
  EXPECT_NE(third, first);
  // The second operation began only with the third call; the call made between settling and
  // draining did not raise the count.
  EXPECT_EQ(started, 2);

  current->reject(ns::Error("test", 1));  // a failure clears as well
  zoztest::drainMain();
  EXPECT_EQ(cache.getExistingPendingPromise(), nullptr);
}

TEST_F(RIRInstallationsSingleOperationPromiseCacheTest, MissingHandlerRaises) {
  try {
    RIRInstallationsSingleOperationPromiseCache<ns::Value> cache(nullptr);
    FAIL() << "no exception";
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), ns::NSInvalidArgumentException);
    EXPECT_EQ(e.reason(), "`newOperationHandler` must not be `nil`.");
  }
}

TEST_F(RIRInstallationsSingleOperationPromiseCacheTest, ClearingAfterTheCacheIsGoneDoesNothing) {
  auto promise = ZOZPromise<ns::Value>::pendingPromise();
  {
    RIRInstallationsSingleOperationPromiseCache<ns::Value> cache([&] { return promise; });
    cache.getExistingPendingOrCreateNewPromise();
  }
  // The continuations hold the cache's shared state weakly, so here they find it gone and return.
  promise->fulfill(ns::Value(1));
  zoztest::drainMain();
}

}  // namespace
