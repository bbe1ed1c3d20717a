// Setting lookups: the engine reads limits and switches on every event, from
// its worker queue and from the callers' threads. Each lookup here is of a
// key already looked up (the steady state: one read of the cache and the
// number's conversion), from 1 and 4 threads; beside it, the floor: the same
// key found in a hash map with no lock and no conversion.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "foundation/Value.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZRemoteConfig.h"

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

// A switch an experiment flag may override (the flags are asked first).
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

}  // namespace
