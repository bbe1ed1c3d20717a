// A persisted-state round trip (one typed write, under the state's write lock
// and arming the write-behind, and one typed read, straight from the
// dictionary), beside a map behind a mutex, the least any shared key-value
// store does.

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
  auto config = VUZPersistedConfig::initWithSuiteName(std::string(VUZPersistedConfigName));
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
  const std::string key(VUZPersistedConfigSessionNumber);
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
