// An event call on the caller's side: the public name check, the copy of the
// parameters, the screen lookup, and the timestamp taken together with the
// hand-off to the operation queue under the timestamp queue. 8 threads log
// 10,000 events each into a started engine; the median and 99th percentile of
// one call (per thread, averaged over the threads) are counters. Beside it,
// the physical limit of what each call must do in order across threads: a
// mutex held while the clock is read and an item appended to a list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "AnalyticsBench.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 10'000;

// Times each call of `body` and reports the median and 99th percentile.
template <class Body>
void timeEachCall(benchmark::State& state, Body&& body) {
  std::vector<double> nanoseconds;
  nanoseconds.reserve(kCallsPerThread);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    body();
    nanoseconds.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(nanoseconds.begin(), nanoseconds.end());
  state.counters["median_ns"] = benchmark::Counter(nanoseconds[nanoseconds.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] =
      benchmark::Counter(nanoseconds[nanoseconds.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

void BM_LogEventWithName(benchmark::State& state) {
  bench::startAnalyticsOnce();
  const ns::Dictionary parameters{{"level", 3}, {"character", "wizard"}};
  timeEachCall(state, [&] { VUZAnalytics::logEventWithName("level_up", parameters); });
}
BENCHMARK(BM_LogEventWithName)->Threads(kThreads)->Iterations(kCallsPerThread)->UseRealTime();

// The physical limit: ordered time stamps across threads need one critical
// section that reads the clock and appends.
struct Stamped {
  double timestamp;
  int value;
};
std::mutex gLimitMutex;
std::deque<Stamped> gLimitList;

void BM_Limit_LockedClockAndAppend(benchmark::State& state) {
  if (state.thread_index() == 0) {
    bench::drainAnalytics();  // the events logged above no longer compete for the processors
    std::lock_guard lock(gLimitMutex);
    gLimitList.clear();
  }
  timeEachCall(state, [] {
    std::lock_guard lock(gLimitMutex);
    gLimitList.push_back({ns::Clock::now(), 3});
  });
}
BENCHMARK(BM_Limit_LockedClockAndAppend)->Threads(kThreads)->Iterations(kCallsPerThread)->UseRealTime();

}  // namespace
