// Events logged through the entry class from many threads at once are each
// stored exactly once, in the order each thread logged them.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"

namespace {

// 8 threads, as many events each as keep the test short under the
// sanitizers (each event is stored in a transaction of its own); the
// benchmark of the event road logs 100,000 the same way.
constexpr int kThreads = 8;
constexpr int kPerThread = 100;

class ConcurrencyTest : public sdk_test::EventRoadTest {};

TEST_F(ConcurrencyTest, EventsFromEightThreadsAreStoredExactlyOnceInEachThreadsOrder) {
  start();
  configure(config()
                .setting("measurement.upload.max_events_per_day", "1000000")
                .setting("measurement.upload.max_public_events_per_day", "1000000")
                .setting("measurement.store.max_stored_events_per_app", "1000000"));
  forgetStoredEvents();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) VUZAnalytics::logEventWithName("level_up", {{"thread", t}, {"seq", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  drain(*engine_);

  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kPerThread, 0));
  std::vector<int> next(kThreads, 0);
  int outOfOrder = 0;
  int foreign = 0;
  for (const auto& row : stored()) {
    const ns::Value thread = row.parameter("thread");
    const ns::Value seq = row.parameter("seq");
    if (row.name != "level_up" || !thread.isInteger() || !seq.isInteger() || thread.asInteger() < 0 ||
        thread.asInteger() >= kThreads || seq.asInteger() < 0 || seq.asInteger() >= kPerThread) {
      ++foreign;
      continue;
    }
    const auto t = static_cast<std::size_t>(thread.asInteger());
    const auto i = static_cast<int>(seq.asInteger());
    ++seen[t][static_cast<std::size_t>(i)];
    if (i != next[t]) ++outOfOrder;
    next[t] = i + 1;
  }
  int missing = 0;
  int duplicated = 0;
  for (const auto& counts : seen) {
    for (int n : counts) {
      if (n == 0) ++missing;
      if (n > 1) duplicated += n - 1;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(dailyCounts()->allEventsCount(), kThreads * kPerThread);
}

}  // namespace
