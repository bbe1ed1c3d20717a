// A persisted-state round trip (one typed write and one typed read, each
// ordered on the state's queue, the write arming the write-behind), beside a
// map behind a mutex, the least any shared key-value store does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "BenchHome.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

void PersistedStateRoundTrip(benchmark::State& state) {
  bench::TempHome home;
  auto config = VUZPersistedConfig::initWithSuiteName(VUZPersistedConfigName);
  std::int64_t n = 0;
  for (auto _ : state) {
    config->setSessionNumber(++n);
    if (config->sessionNumber() != n) {
      state.SkipWithError("read back another value");
      return;
    }
  }
}
BENCHMARK(PersistedStateRoundTrip);

void MutexMapRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, ns::Value> map;
  const std::string key = VUZPersistedConfigSessionNumber;
  std::int64_t n = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      map[key] = ns::Value(++n);
    }
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(map.find(key)->second);
  }
}
BENCHMARK(MutexMapRoundTrip);

}  // namespace
