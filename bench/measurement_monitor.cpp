// The measurement monitor's two roads:
//  - a debug report while debug mode is off, which every measurement class
//    makes many times per event: it must be dropped by the level filter before
//    anything is formatted. Beside it, the filter alone (the utilities
//    logger's level check), its physical limit.
//  - an error report that competes for the health-monitor sample, which is
//    kept in a preference suite on disk. Beside it, one atomic write of the
//    suite's file, the physical unit a sample save costs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "RarureUtilities/DUVLogger.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "measurement/core/VUZMonitor.h"

namespace {

constexpr int kReports = 100'000;
constexpr int kSampledReports = 1'000;

// Every run keeps its files in a fresh home.
const bool kHome = [] {
  static std::string pattern = "/tmp/tarvolen-bench-XXXXXX";
  if (mkdtemp(pattern.data())) setenv("TARVOLEN_HOME", pattern.c_str(), 1);
  return true;
}();

void BM_DebugReportWithDebugOff(benchmark::State& state) {
  DUVLoggerInitialize();  // notice: debug reports are not loggable
  VUZMonitor& monitor = VUZMeasurementMonitor();
  monitor.drainForTesting();
  const std::string eventName = "screen_view";
  for (auto _ : state) {
    for (int i = 0; i < kReports; ++i) {
      VUZMeasurementMonitor().logWithLevel(7, 23100, "Logging event. Name, parameters", eventName, i);
    }
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_DebugReportWithDebugOff)->Unit(benchmark::kMillisecond);

void BM_LevelFilterAlone(benchmark::State& state) {
  DUVLoggerInitialize();
  for (auto _ : state) {
    for (int i = 0; i < kReports; ++i) benchmark::DoNotOptimize(DUVIsLoggableLevel(DUVLoggerLevelDebug));
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_LevelFilterAlone)->Unit(benchmark::kMillisecond);

void BM_SampledErrorReports(benchmark::State& state) {
  DUVLoggerInitialize();
  DUVSetLoggerLevel(DUVLoggerLevelError);
  VUZMonitor& monitor = VUZMeasurementMonitor();
  for (auto _ : state) {
    for (int i = 0; i < kSampledReports; ++i) monitor.logWithLevel(2, 12056, "Transaction failed.", i);
    monitor.drainForTesting();
  }
  state.SetItemsProcessed(state.iterations() * kSampledReports);
}
BENCHMARK(BM_SampledErrorReports)->Unit(benchmark::kMillisecond);

void BM_OneSuiteFileWrite(benchmark::State& state) {
  const ns::Value suite(ns::Dictionary{
      {std::string(VUZUserDefaultsHealthMonitorKey), ns::Array{"100...999", 42, "1E_121902:Transaction failed.", ns::Date{1.7e9}}},
      {std::string(VUZMonitorMigrationStateKey), 2}});
  const auto bytes = ns::PropertyList::write(suite, ns::PropertyList::Format::Binary, nullptr);
  const std::string path = std::string(getenv("TARVOLEN_HOME")) + "/suite-write.plist";
  for (auto _ : state) {
    benchmark::DoNotOptimize(ns::FileManager::writeAtomically(path, *bytes, nullptr));
  }
}
BENCHMARK(BM_OneSuiteFileWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
