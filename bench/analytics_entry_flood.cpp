// Callers that flood the entry class while the worker cannot keep up: 8
// threads (one, for most calls the entry class refuses) call for
// TV_FLOOD_SECONDS seconds (2 by default; 20 for the figures of a report)
// into a started engine over a temporary home. What
// waits for the worker stays within its bound, and a call past it returns at
// once. Counters: the median and 99th percentile of one call (per thread,
// averaged over the threads), the calls made, and the process's peak
// resident memory before and after (run one case per process, with
// --benchmark_filter, for the peak to be the case's own). Beside them, the
// physical limit of a call that is dropped: its drop counted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "AnalyticsBench.h"
#include "dispatch/Dispatch.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZMeasurement.h"

namespace {

constexpr int kThreads = 8;

double floodSeconds() {
  const char* given = std::getenv("TV_FLOOD_SECONDS");
  const double seconds = given ? std::atof(given) : 0;
  return seconds > 0 ? seconds : 2;
}

double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Call times in 5 ns steps up to 50 µs, the rest in the last step: a
// histogram, so that millions of calls take no memory of their own.
class CallTimes {
 public:
  void add(std::chrono::nanoseconds time) {
    const auto step = static_cast<std::size_t>(time.count() / 5);
    ++steps_[step < steps_.size() - 1 ? step : steps_.size() - 1];
    ++calls_;
  }
  double percentile(int percent) const {
    const std::uint64_t wanted = calls_ * static_cast<std::uint64_t>(percent) / 100;
    std::uint64_t seen = 0;
    for (std::size_t step = 0; step < steps_.size(); ++step) {
      seen += steps_[step];
      if (seen > wanted) return static_cast<double>(step * 5);
    }
    return static_cast<double>(steps_.size() * 5);
  }
  std::uint64_t calls() const { return calls_; }

 private:
  std::array<std::uint64_t, 10'000> steps_{};
  std::uint64_t calls_ = 0;
};

// Calls `call(thread, n)` until the flood's time is up, timing only the
// call; `prepare(n)` makes its argument beforehand, untimed.
template <class Prepare, class Call>
void flood(benchmark::State& state, Prepare&& prepare, Call&& call) {
  bench::startAnalyticsOnce();
  if (state.thread_index() == 0) state.counters["peak_rss_before_mb"] = peakResidentMegabytes();
  auto times = std::make_unique<CallTimes>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(floodSeconds());
  for (auto _ : state) {
    std::uint64_t n = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      auto argument = prepare(n);
      const auto begin = std::chrono::steady_clock::now();
      call(state.thread_index(), n, std::move(argument));
      times->add(std::chrono::steady_clock::now() - begin);
      ++n;
    }
  }
  state.counters["median_ns"] = benchmark::Counter(times->percentile(50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(times->percentile(99), benchmark::Counter::kAvgThreads);
  state.counters["calls"] = benchmark::Counter(static_cast<double>(times->calls()));
  state.counters["peak_rss_mb"] = benchmark::Counter(peakResidentMegabytes(), benchmark::Counter::kAvgThreads);
}

void BM_SetUserPropertySameName(benchmark::State& state) {
  flood(state, [](std::uint64_t n) { return ns::Value("v" + std::to_string(n % 1000)); },
        [](int, std::uint64_t, ns::Value value) { VUZAnalytics::setUserPropertyString(value, "tier"); });
}
BENCHMARK(BM_SetUserPropertySameName)->Threads(kThreads)->Iterations(1)->UseRealTime();

void BM_SetUserPropertyNewNamePerCall(benchmark::State& state) {
  flood(state,
        [](std::uint64_t n) { return std::make_pair(ns::Value("v"), "p" + std::to_string(n)); },
        [](int thread, std::uint64_t, std::pair<ns::Value, std::string> call) {
          call.second[0] = static_cast<char>('a' + thread);
          VUZAnalytics::setUserPropertyString(call.first, call.second);
        });
}
BENCHMARK(BM_SetUserPropertyNewNamePerCall)->Threads(kThreads)->Iterations(1)->UseRealTime();

// Each event carries a fresh 100 KB string nested 10 deep, as a channel's
// decoder hands over: nothing is shared between two calls.
void BM_LogEventNestedLargeValue(benchmark::State& state) {
  const std::string text(100 * 1024, 'x');
  flood(state,
        [&text](std::uint64_t) {
          ns::Value value(text);
          for (int level = 0; level < 10; ++level) {
            value = level % 2 == 0 ? ns::Value(ns::Array{value}) : ns::Value(ns::Dictionary{{"k", value}});
          }
          return ns::Dictionary{{"nested", value}};
        },
        [](int, std::uint64_t, ns::Dictionary parameters) {
          VUZAnalytics::logEventWithName("level_up", parameters);
        });
}
BENCHMARK(BM_LogEventNestedLargeValue)->Threads(kThreads)->Iterations(1)->UseRealTime();

// The calls that change what is collected, each flooded alone: a flood of
// one kind must hold little and never push out a user's later choice.
void BM_SetDefaultEventParameters(benchmark::State& state) {
  flood(state, [](std::uint64_t n) { return ns::Dictionary{{"tier", "t" + std::to_string(n % 1000)}}; },
        [](int, std::uint64_t, ns::Dictionary parameters) { VUZAnalytics::setDefaultEventParameters(parameters); });
}
BENCHMARK(BM_SetDefaultEventParameters)->Threads(kThreads)->Iterations(1)->UseRealTime();

void BM_SetSessionTimeoutInterval(benchmark::State& state) {
  flood(state, [](std::uint64_t n) { return 600.0 + static_cast<double>(n % 1000); },
        [](int, std::uint64_t, double seconds) { VUZAnalytics::setSessionTimeoutInterval(seconds); });
}
BENCHMARK(BM_SetSessionTimeoutInterval)->Threads(kThreads)->Iterations(1)->UseRealTime();

void BM_SetUserID(benchmark::State& state) {
  flood(state, [](std::uint64_t n) { return ns::Value("user-" + std::to_string(n % 1000)); },
        [](int, std::uint64_t, ns::Value userID) { VUZAnalytics::setUserID(userID); });
}
BENCHMARK(BM_SetUserID)->Threads(kThreads)->Iterations(1)->UseRealTime();

// Calls the entry class refuses, each one a report to the monitor: repeated
// by one thread they cost the caller under a microsecond at the median and
// hold nothing that grows (the same refusal prints once a second and is
// counted otherwise); 8 threads refusing with a new text each time fill the
// monitor's bound and are counted past it.
void BM_RefusedSetUserIDNumber(benchmark::State& state) {
  flood(state, [](std::uint64_t) { return ns::Value(std::int64_t{42}); },
        [](int, std::uint64_t, ns::Value userID) { VUZAnalytics::setUserID(userID); });
}
BENCHMARK(BM_RefusedSetUserIDNumber)->Threads(1)->Iterations(1)->UseRealTime();

void BM_RefusedNegativeSessionTimeout(benchmark::State& state) {
  flood(state, [](std::uint64_t) { return -1.0; },
        [](int, std::uint64_t, double seconds) { VUZAnalytics::setSessionTimeoutInterval(seconds); });
}
BENCHMARK(BM_RefusedNegativeSessionTimeout)->Threads(1)->Iterations(1)->UseRealTime();

void BM_RefusedEmptyConsent(benchmark::State& state) {
  flood(state, [](std::uint64_t) { return ns::Dictionary{}; },
        [](int, std::uint64_t, ns::Dictionary settings) { VUZAnalytics::setConsent(settings); });
}
BENCHMARK(BM_RefusedEmptyConsent)->Threads(1)->Iterations(1)->UseRealTime();

void BM_RefusedRemovalOfNoListener(benchmark::State& state) {
  flood(state, [](std::uint64_t) { return 0; },
        [](int, std::uint64_t, int) { VUZAnalytics::removeLogEventListener(std::nullopt); });
}
BENCHMARK(BM_RefusedRemovalOfNoListener)->Threads(1)->Iterations(1)->UseRealTime();

// The reserve of resets held full, as a worker busy with the resets before
// them leaves it: each call is refused.
void BM_RefusedResetPastItsReserve(benchmark::State& state) {
  VUZEventQueueBound::shared().setKeptLimitsForTesting(0, VUZKeptCallsMaxBytes);
  flood(state, [](std::uint64_t) { return 0; }, [](int, std::uint64_t, int) { VUZAnalytics::resetAnalyticsData(); });
  VUZEventQueueBound::shared().setKeptLimitsForTesting(VUZKeptCallsMaxCalls, VUZKeptCallsMaxBytes);
}
BENCHMARK(BM_RefusedResetPastItsReserve)->Threads(1)->Iterations(1)->UseRealTime();

void BM_RefusedSetUserIDNewNumberEach(benchmark::State& state) {
  flood(state, [](std::uint64_t n) { return static_cast<std::int64_t>(n); },
        [](int thread, std::uint64_t, std::int64_t n) {
          VUZAnalytics::setUserID(ns::Value(static_cast<std::int64_t>(thread) * 1'000'000'000'000 + n));
        });
}
BENCHMARK(BM_RefusedSetUserIDNewNumberEach)->Threads(kThreads)->Iterations(1)->UseRealTime();

// The physical limit of a refusal repeated by one thread: counted under a
// lock no other thread takes.
std::mutex gLimitMutex;
std::uint64_t gLimitCounted = 0;
void BM_Limit_RefusalCountedUnderALock(benchmark::State& state) {
  flood(state, [](std::uint64_t) { return 0; },
        [](int, std::uint64_t, int) {
          std::lock_guard lock(gLimitMutex);
          ++gLimitCounted;
        });
}
BENCHMARK(BM_Limit_RefusalCountedUnderALock)->Threads(1)->Iterations(1)->UseRealTime();

// The physical limit of a dropped call: its drop counted on a counter every
// caller shares.
std::atomic<std::uint64_t> gLimitDrops{0};
void BM_Limit_DroppedCallCounted(benchmark::State& state) {
  flood(state, [](std::uint64_t) { return 0; },
        [](int, std::uint64_t, int) { gLimitDrops.fetch_add(1, std::memory_order_relaxed); });
}
BENCHMARK(BM_Limit_DroppedCallCounted)->Threads(kThreads)->Iterations(1)->UseRealTime();

}  // namespace
