// Setting lookups: the engine reads limits and switches on every event, from
// its worker queue and from the callers' threads. Each lookup here is of a
// setting already read (the steady state: the accessor's remembered answer),
// from 1 and 4 threads; beside it, the floor: the same key found in a hash
// map with no lock and no conversion.
//
// The event road: five limits read as the storage and the pipeline read them,
// each through VUZMeasurementRemoteConfig() (the engine's settings, asked for
// on every read), beside five finds in a plain hash map; "allocs" counts the
// allocations per iteration (none expected on either side). From 4 threads
// the settings' reference count, shared by every reader, is what shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

#include "foundation/Value.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Every allocation of the program is counted.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using remote_config_test::ConfigBuilder;

std::shared_ptr<VUZRemoteConfig> settings() {
  static const auto made = [] {
    std::string dir = "/tmp/remote-config-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    setenv("TARVOLEN_HOME", dir.c_str(), 1);
    // Made off the main thread, where the engine makes it.
    std::shared_ptr<VUZRemoteConfig> remote;
    std::thread([&] {
      remote = VUZRemoteConfig::initWithAppIDMeasurementConfig(remote_config_test::kAppID, nullptr, nullptr);
    }).join();
    ConfigBuilder builder;
    // A configuration of the usual size, with the keys read below among them.
    for (int i = 0; i < 60; ++i) builder.setting("measurement.bench.filler_" + std::to_string(i), std::to_string(i));
    builder.setting("measurement.upload.interval", "60000").setting("measurement.upload.max_events_per_day", "5000");
    remote->parseRemoteConfigFromMeasurementConfig(builder.build());
    return remote;
  }();
  return made;
}

// A time setting (the server's milliseconds, cached as seconds).
void BM_TimeSetting(benchmark::State& state) {
  auto remote = settings();
  for (auto _ : state) benchmark::DoNotOptimize(remote->uploadingInterval());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeSetting)->Threads(1)->Threads(4)->UseRealTime();

// An integer setting.
void BM_IntegerSetting(benchmark::State& state) {
  auto remote = settings();
  for (auto _ : state) benchmark::DoNotOptimize(remote->maxEventsPerDay());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntegerSetting)->Threads(1)->Threads(4)->UseRealTime();

// A switch an experiment flag may override.
void BM_FlaggedSwitch(benchmark::State& state) {
  auto remote = settings();
  for (auto _ : state) benchmark::DoNotOptimize(remote->SBTEnabled());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlaggedSwitch)->Threads(1)->Threads(4)->UseRealTime();

// The floor: the key made from its text and found in a map of the same
// size, with no lock, bounds or conversion.
void BM_Floor_UnlockedMapFind(benchmark::State& state) {
  static const auto map = [] {
    std::unordered_map<std::string, ns::Value> m;
    for (int i = 0; i < 60; ++i) m["measurement.bench.filler_" + std::to_string(i)] = i;
    m["measurement.upload.interval"] = 60.0;
    return m;
  }();
  for (auto _ : state) {
    const auto it = map.find("measurement.upload.interval");
    benchmark::DoNotOptimize(it->second.numberAsDouble());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_UnlockedMapFind)->Threads(1)->Threads(4)->UseRealTime();

// The allocations the loop made, per iteration.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations.load()) {}
  void report(benchmark::State& state) const {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - start_),
                                                  benchmark::Counter::kAvgIterations);
  }

 private:
  std::uint64_t start_;
};

void BM_FiveSettingsOnTheEventRoad(benchmark::State& state) {
  VUZSetEngineAnswers({.remoteSettings = settings()});
  std::int64_t sum = 0;
  const AllocationCount count;
  for (auto _ : state) {
    sum += VUZMeasurementRemoteConfig()->maxEventsPerDay();
    sum += VUZMeasurementRemoteConfig()->maxPublicEventsPerDay();
    sum += VUZMeasurementRemoteConfig()->maxConversionsPerDay();
    sum += VUZMeasurementRemoteConfig()->maxRealtimeEventCountPerDay();
    sum += VUZMeasurementRemoteConfig()->maxEventsStored();
    benchmark::DoNotOptimize(sum);
  }
  count.report(state);
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_FiveSettingsOnTheEventRoad)->Threads(1)->Threads(4)->UseRealTime();

// The floor: the same five keys found in a plain hash map of numbers.
void BM_Floor_FiveMapFinds(benchmark::State& state) {
  static const std::string keys[] = {"measurement.upload.max_events_per_day",
                                     "measurement.upload.max_public_events_per_day",
                                     "measurement.upload.max_conversions_per_day",
                                     "measurement.upload.max_realtime_events_per_day",
                                     "measurement.store.max_stored_events_per_app"};
  static const auto map = [] {
    std::unordered_map<std::string, std::int64_t> m;
    for (int i = 0; i < 60; ++i) m["measurement.bench.filler_" + std::to_string(i)] = i;
    for (const auto& key : keys) m[key] = 5000;
    return m;
  }();
  std::int64_t sum = 0;
  const AllocationCount count;
  for (auto _ : state) {
    for (const auto& key : keys) sum += map.find(key)->second;
    benchmark::DoNotOptimize(sum);
  }
  count.report(state);
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_Floor_FiveMapFinds)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
