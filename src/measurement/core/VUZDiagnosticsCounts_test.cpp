/*
 * Tests the counter table: arithmetic, equality and saturation on one thread, then the
 * independence of a copy, then increments from several threads at once.
 */
#include "measurement/core/VUZDiagnosticsCounts.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace {

TEST(VUZDiagnosticsCountsTest, IncrementsResetsAndEquality) {
  VUZDiagnosticsCounts counts;
  counts.incrementCountBy(3, "too_many_params");
  EXPECT_EQ(counts.countForName("too_many_params"), 3);
  counts.incrementCountBy(-5, "too_many_params");
  EXPECT_EQ(counts.countForName("too_many_params"), -2);
  EXPECT_EQ(counts.countForName("absent"), 0);

  VUZDiagnosticsCounts other;
  other.incrementCountBy(-2, "too_many_params");
  EXPECT_TRUE(counts.isEqual(other));
  EXPECT_EQ(counts.hash(), other.hash());
  // Resetting a name that was not counted before stores it with 0, so the tables differ although
  // countForName answers 0 for it in both.
  other.resetCountForName("value_too_long");
  EXPECT_EQ(other.allCounts(), (ns::Dictionary{{"too_many_params", -2}, {"value_too_long", 0}}));
  EXPECT_FALSE(counts.isEqual(other)) << "a reset name stays listed";

  counts.incrementCountBy(std::numeric_limits<std::int64_t>::max(), "big");
  counts.incrementCountBy(1, "big");
  EXPECT_EQ(counts.countForName("big"), std::numeric_limits<std::int64_t>::max());
}

TEST(VUZDiagnosticsCountsTest, ACopyIsIndependent) {
  VUZDiagnosticsCounts counts;
  counts.incrementCountBy(2, "a");
  auto copy = counts.copy();
  EXPECT_TRUE(copy->isEqual(counts));
  // Both tables change after the copy, under different names, so storage shared in either
  // direction would show in the comparisons below.
  copy->incrementCountBy(1, "a");
  counts.incrementCountBy(1, "b");
  EXPECT_EQ(counts.allCounts(), (ns::Dictionary{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(copy->allCounts(), (ns::Dictionary{{"a", 3}}));
}

TEST(VUZDiagnosticsCountsTest, ConcurrentIncrementsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 100'000;
  VUZDiagnosticsCounts counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIncrements; ++i) {
        counts.incrementCountBy(1, "shared");
        // Runs for i = 0, 1000, up to 99,000, which is 100 times per thread, so new names enter
        // the table while other threads update the shared one.
        if (i % 1000 == 0) counts.incrementCountBy(1, "thread" + std::to_string(t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counts.countForName("shared"), kThreads * kIncrements);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts.countForName("thread" + std::to_string(t)), kIncrements / 1000);
}

}  // namespace
