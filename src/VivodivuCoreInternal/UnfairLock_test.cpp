/*
 * Checks that the box hands out copies through value() and mutable access through withLock(), and
 * that the lock is released on a throw, excludes other threads and stops recursive use.
 */
#include "VivodivuCoreInternal/UnfairLock.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(UnfairLockTest, ValueAndWithLockSeeTheSameValue) {
  UnfairLock<std::map<std::string, int>> box({});
  EXPECT_TRUE(box.value().empty());
  int previous = box.withLock([](auto& map) {
    map["a"] = 1;
    return static_cast<int>(map.size());
  });
  EXPECT_EQ(previous, 1);
  auto copy = box.value();
  copy["b"] = 2;  // a copy: the box is unchanged
  EXPECT_EQ(box.value(), (std::map<std::string, int>{{"a", 1}}));
  box.withLock([](auto& map) { map.erase("a"); });  // a body without result
  EXPECT_TRUE(box.value().empty());
}

TEST(UnfairLockTest, AThrowingBodyReleasesTheLockAndRethrows) {
  UnfairLock<int> box(1);
  // The body never returns, so the result type is spelled out to cover a withLock() that should
  // answer an int.
  EXPECT_THROW(box.withLock([](int& v) -> int {
    v = 2;
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(box.value(), 2);  // the change before the throw stays, and the lock is free again
}

TEST(UnfairLockTest, ChangesFromManyThreadsAreNotLost) {
  UnfairLock<long> box(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) box.withLock([](long& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  // Four threads add 2000 each; an unguarded increment could lose some.
  EXPECT_EQ(box.value(), 8000);
}

TEST(UnfairLockDeathTest, RecursiveUseStopsInsteadOfHanging) {
  UnfairLock<int> box(0);
  // The inner value() finds this thread's id as owner and aborts before locking; the expected text
  // comes from its stderr message.
  EXPECT_DEATH(box.withLock([&](int&) { return box.value(); }), "recursive use");
}

}  // namespace
