// Heartbeat logging against a real file: every log loads the stored bundle and
// decodes it; a log that records encodes it and rewrites the file atomically
// (temporary file, flush to disk, rename), while a log on a day that already
// has its heartbeat leaves the file alone. The parts are measured apart: the
// coding alone, the whole log on a day that is taken (the common case: every
// request logs), a log that records, and the header value of a full bundle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "VivodivuCoreInternal/HeartbeatController.h"
#include "VivodivuCoreInternal/HeartbeatStorage.h"

namespace {

constexpr double kMarch11 = 1710115200;  // 2024-03-11T00:00:00Z
// About the length of the agent the core reports.
const std::string kAgent =
    "platform/desktop sdk/12.7 store/true deploy/package device/x86_64 vivodivu-core/10.24.0 "
    "vivodivu-analytics/10.24.0 vivodivu-installations/10.24.0 os-version/12.7.4 build/2024.03";

// A home of its own, so that the bench never touches real files.
void useTemporaryHome() {
  static const bool done = [] {
    std::string dir = "/tmp/heartbeat-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    setenv("TARVOLEN_HOME", dir.c_str(), 1);
    return true;
  }();
  (void)done;
}

HeartbeatsBundle fullBundle() {
  HeartbeatsBundle bundle(HeartbeatController::kHeartbeatsStoreSize);
  for (int i = 0; i < 30; ++i) {
    bundle.append(Heartbeat{kAgent, ns::Date{kMarch11 + i * 86400.0}, 0, {TimePeriod::daily}});
  }
  return bundle;
}

void BM_BundleDecodeEncode(benchmark::State& state) {
  const auto bytes = fullBundle().jsonData();
  for (auto _ : state) {
    auto bundle = HeartbeatsBundle::fromJSONData(bytes);
    benchmark::DoNotOptimize(bundle.jsonData());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BundleDecodeEncode);

// Logs in batches of 16, then waits for the queue with one more (empty) change,
// so the figure per log includes a share of that wait.
void runLogs(benchmark::State& state, const std::string& id, HeartbeatController::DateProvider provider) {
  useTemporaryHome();
  auto storage = HeartbeatStorage::getInstance(id);
  storage->readAndWriteSync([](auto) { return fullBundle(); });
  HeartbeatController controller(storage, std::move(provider));
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) controller.log(kAgent);
    storage->readAndWriteSync([](auto b) { return b; });
  }
  state.SetItemsProcessed(state.iterations() * 17);
}

void BM_LogOnATakenDay(benchmark::State& state) {
  runLogs(state, "taken", [] { return ns::Date{kMarch11 + 29 * 86400.0}; });
}
BENCHMARK(BM_LogOnATakenDay)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LogEveryCallANewDay(benchmark::State& state) {
  auto day = std::make_shared<std::atomic<long>>(30);
  runLogs(state, "new-day", [day] { return ns::Date{kMarch11 + 86400.0 * static_cast<double>(day->fetch_add(1))}; });
}
BENCHMARK(BM_LogEveryCallANewDay)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HeaderValueOfAFullBundle(benchmark::State& state) {
  const auto payload = fullBundle().makeHeartbeatsPayload();
  for (auto _ : state) benchmark::DoNotOptimize(payload.headerValue());
}
BENCHMARK(BM_HeaderValueOfAFullBundle);

}  // namespace
