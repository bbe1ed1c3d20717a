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

#include "BenchHome.h"
#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 10'000;

// Waits until every call made so far has passed the operation queue, the
// serial queue and the engine's worker queue.
void drain() {
  dispatch::Semaphore done;
  VUZAnalytics::queueOperationWithBlock([&done] {
    const auto engine = VUZMeasurement::sharedInstance();
    if (!engine) {
      done.signal();
      return;
    }
    engine->scheduler()->workerQueue()->async([&done] { done.signal(); });
  });
  done.wait();
}

// One started analytics for the program, over a temporary home, with the
// engine's start finished before anything is timed.
void startOnce() {
  static bench::TempHome* home = [] {
    auto* made = new bench::TempHome();
    // The experiments client the engine starts must not reach the network.
    setenv("TARVOLEN_ORIGIN_EXPERIMENTS", "http://127.0.0.1:9", 1);
    VUZAnalytics::startWithAppID("1:123456:macos:abcdef", VUZZadIvuredozuroOriginVivodivu,
                                 {{VUZMonitorLogTagOptionKey, "[bench]"}});
    drain();
    return made;
  }();
  (void)home;
}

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
  startOnce();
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
    drain();  // the events logged above no longer compete for the processors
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
