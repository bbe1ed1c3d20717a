// Callers that flood the entry class while the worker cannot keep up: 8
// threads (one, for most calls the entry class refuses) call for
// TV_FLOOD_SECONDS seconds (2 by default; 20 for the figures of a report)
// into a started engine over a temporary home. What
// waits for the worker stays within its bound, and a call past it returns at
// once. Counters: the median and 99th percentile of one call (per thread,
// averaged over the threads; the mixed flood's, of every thread's calls
// together), the calls made, and the process's peak
// resident memory before and after (run one case per process, with
// --benchmark_filter, for the peak to be the case's own). Beside them, the
// physical limit of a call that is dropped: its drop counted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AnalyticsBench.h"
#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZMonitor.h"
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

// Call times in a histogram of 64 steps per power of two (within 1.6 % of
// the time), from 1 ns to about 18 minutes, so that millions of calls take
// no memory of their own.
class CallTimes {
 public:
  void add(std::chrono::nanoseconds time) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(time.count(), 0));
    ++steps_[step(ns)];
    ++calls_;
    total_ += ns;
    max_ = std::max(max_, ns);
  }
  double percentile(int percent) const {
    const std::uint64_t wanted = calls_ * static_cast<std::uint64_t>(percent) / 100;
    std::uint64_t seen = 0;
    for (std::size_t index = 0; index < steps_.size(); ++index) {
      seen += steps_[index];
      if (seen > wanted) return static_cast<double>(lowerBound(index));
    }
    return static_cast<double>(max_);
  }
  std::uint64_t calls() const { return calls_; }
  double meanNanoseconds() const { return calls_ == 0 ? 0 : static_cast<double>(total_) / static_cast<double>(calls_); }
  void merge(const CallTimes& other) {
    for (std::size_t index = 0; index < steps_.size(); ++index) steps_[index] += other.steps_[index];
    calls_ += other.calls_;
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }
  double maxNanoseconds() const { return static_cast<double>(max_); }

 private:
  static constexpr int kSubSteps = 64;
  static constexpr int kPowers = 40;
  static std::size_t step(std::uint64_t ns) {
    if (ns < kSubSteps) return static_cast<std::size_t>(ns);
    const int power = std::min(63 - __builtin_clzll(ns), kPowers + 5);
    const auto sub = static_cast<std::size_t>((ns >> (power - 6)) & (kSubSteps - 1));
    return kSubSteps + static_cast<std::size_t>(power - 6) * kSubSteps + sub;
  }
  static std::uint64_t lowerBound(std::size_t index) {
    if (index < kSubSteps) return index;
    const std::size_t power = (index - kSubSteps) / kSubSteps + 6;
    const std::size_t sub = (index - kSubSteps) % kSubSteps;
    return (std::uint64_t{1} << power) + (static_cast<std::uint64_t>(sub) << (power - 6));
  }
  std::array<std::uint64_t, kSubSteps * (kPowers + 1)> steps_{};
  std::uint64_t calls_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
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

// The user's choices, mixed, from every thread at once: consent, resets,
// the user ID, default parameters, the session timeout, the opt-out and back,
// ad personalization, a listener added and removed, the interceptor. For
// each kind of call, the median, mean and 99th percentile of the calls of
// every thread together (`<call>_p50_ns`, `_mean_ns`, `_p99_ns`), and the
// longest of the calls that write the preferences before they return
// (setConsent, resetAnalyticsData); how many wipes the resets cost
// (`wipes`, the flood and its drain: the resets waiting together are folded
// into one), and how many were refused (`resets_refused`: the resets'
// reserve full, each reported, 25037), which a comparison of two trees must
// weigh beside the times, a refused reset costing its caller no write; and
// how long what the flood left waiting takes to drain once it stops. The
// same flood without the resets (first argument 0) is the floor: what the
// resets add to every other call, in the same run.
//
// As fast as the threads can call (second argument 0), a tree whose calls
// of one kind return sooner makes more calls of every kind in the same
// time, which loads the others: their times then tell the pace as much as
// the calls. Paced (second argument: microseconds between a thread's calls),
// each thread calls at that pace, or as soon as it can when a call ran past
// its turn (a turn missed is not made up), so that two trees are compared
// making about the same calls.
enum MixedCall : std::size_t {
  kConsent,
  kReset,
  kUserID,
  kDefaultParameters,
  kSessionTimeout,
  kEnablement,
  kPersonalizedAds,
  kListener,
  kInterceptor,
  kMixedCalls,
};
constexpr std::array<const char*, kMixedCalls> kMixedCallNames = {
    "setConsent",
    "resetAnalyticsData",
    "setUserID",
    "setDefaultEventParameters",
    "setSessionTimeoutInterval",
    "setAnalyticsEnabled",
    "setUserPropertyString",
    "addRemoveLogEventListener",
    "setLogEventInterceptor",
};

// Every thread's call times, merged as each thread ends its flood.
struct MixedTimes {
  dispatch::Mutex mutex;
  std::array<CallTimes, kMixedCalls> calls TV_GUARDED_BY(mutex);
};
MixedTimes* gMixedTimes = nullptr;
// The wipes heard from the monitor ("Resetting App Measurement data").
std::atomic<std::uint64_t> gWipes{0};
// The resets refused ("Failed to reset Analytics data").
std::atomic<std::uint64_t> gResetsRefused{0};
constexpr std::int64_t kResetRefusedReport = 25037;
constexpr std::int64_t kWipeReport = 23171;

void BM_MixedUserChoices(benchmark::State& state) {
  bench::startAnalyticsOnce();
  const bool withResets = state.range(0) != 0;
  const std::chrono::microseconds pace(state.range(1));
  if (state.thread_index() == 0) {
    state.counters["peak_rss_before_mb"] = peakResidentMegabytes();
    // Made before the threads' floods begin (the loop starts them together).
    delete gMixedTimes;
    gMixedTimes = new MixedTimes();
    gWipes = 0;
    gResetsRefused = 0;
    VUZMeasurementMonitor().setReportObserverForTesting(
        [](VUZLogLevel, std::int64_t code, const std::string&, const ns::Array&) {
          if (code == kWipeReport) gWipes.fetch_add(1, std::memory_order_relaxed);
          if (code == kResetRefusedReport) gResetsRefused.fetch_add(1, std::memory_order_relaxed);
        });
  }
  auto times = std::make_unique<std::array<CallTimes, kMixedCalls>>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(floodSeconds());
  for (auto _ : state) {
    auto turn = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string status = n % 2 ? "granted" : "denied";
      const auto call = static_cast<MixedCall>(n % kMixedCalls);
      if (call == kReset && !withResets) continue;
      if (pace.count() > 0) {
        turn = std::max(turn + pace, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(turn);
      }
      const auto begin = std::chrono::steady_clock::now();
      switch (call) {
        case kConsent:
          VUZAnalytics::setConsent({{"ad_personalization", status}, {"analytics_storage", "granted"}});
          break;
        case kReset: VUZAnalytics::resetAnalyticsData(); break;
        case kUserID: VUZAnalytics::setUserID(ns::Value("user-" + std::to_string(n % 100))); break;
        case kDefaultParameters:
          VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"tier", static_cast<std::int64_t>(n % 10)}});
          break;
        case kSessionTimeout: VUZAnalytics::setSessionTimeoutInterval(600.0 + static_cast<double>(n % 100)); break;
        case kEnablement: VUZAnalytics::setAnalyticsEnabled(n % 18 != 5, false); break;
        case kPersonalizedAds:
          VUZAnalytics::setUserPropertyString(ns::Value(n % 2 ? "YES" : "NO"), "allow_personalized_ads");
          break;
        case kListener:
          VUZAnalytics::removeLogEventListener(VUZAnalytics::addLogEventListener([](const auto&) {}));
          break;
        case kInterceptor:
        case kMixedCalls: VUZAnalytics::setLogEventInterceptor(nullptr); break;
      }
      (*times)[call].add(std::chrono::steady_clock::now() - begin);
    }
    // Merged inside the loop: its end waits for every thread, so thread 0
    // finds them all merged after it.
    dispatch::MutexLock lock(gMixedTimes->mutex);
    for (std::size_t kind = 0; kind < kMixedCalls; ++kind) gMixedTimes->calls[kind].merge((*times)[kind]);
  }
  if (state.thread_index() == 0) {
    const auto stopped = std::chrono::steady_clock::now();
    bench::drainAnalytics();
    state.counters["drain_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    VUZMeasurementMonitor().setReportObserverForTesting(nullptr);
    state.counters["wipes"] = static_cast<double>(gWipes.load());
    state.counters["resets_refused"] = static_cast<double>(gResetsRefused.load());
    std::uint64_t calls = 0;
    dispatch::MutexLock lock(gMixedTimes->mutex);
    for (std::size_t kind = 0; kind < kMixedCalls; ++kind) {
      const CallTimes& kindTimes = gMixedTimes->calls[kind];
      calls += kindTimes.calls();
      if (kindTimes.calls() == 0) continue;
      const std::string name = kMixedCallNames[kind];
      state.counters[name + "_p50_ns"] = kindTimes.percentile(50);
      state.counters[name + "_mean_ns"] = kindTimes.meanNanoseconds();
      state.counters[name + "_p99_ns"] = kindTimes.percentile(99);
      if (kind == kConsent || kind == kReset) state.counters[name + "_max_ms"] = kindTimes.maxNanoseconds() / 1e6;
    }
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["resets"] = static_cast<double>(gMixedTimes->calls[kReset].calls());
  }
  state.counters["peak_rss_mb"] = benchmark::Counter(peakResidentMegabytes(), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_MixedUserChoices)
    ->ArgsProduct({{0, 1}, {0, 1000}})
    ->ArgNames({"resets", "pace_us"})
    ->Threads(kThreads)
    ->Iterations(1)
    ->UseRealTime();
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
