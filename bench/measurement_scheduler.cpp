// The measurement worker queue: 100,000 empty labelled work items, each run
// inside the scheduler's exception guard; beside them the same number of bare
// items on a serial dispatch queue, the physical limit.
#include <benchmark/benchmark.h>

#include "dispatch/Dispatch.h"
#include "measurement/core/VUZScheduler.h"

namespace {

constexpr int kItems = 100'000;

void BM_ScheduleOnWorkerQueue(benchmark::State& state) {
  VUZScheduler scheduler(VUZSchedulerWorkerQueueLabel);
  const std::string blockID = "VUZMeasurement:623";
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) scheduler.scheduleOnWorkerQueueBlockID(blockID, [] {});
    scheduler.workerQueue()->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ScheduleOnWorkerQueue)->Unit(benchmark::kMillisecond);

void BM_BareSerialQueue(benchmark::State& state) {
  auto queue = dispatch::Queue::serial("bench.serial", dispatch::QoS::Utility);
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) queue->async([] {});
    queue->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BareSerialQueue)->Unit(benchmark::kMillisecond);

}  // namespace
