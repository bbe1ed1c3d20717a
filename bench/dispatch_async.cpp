// Cost of queueing and running many empty work items.
#include <benchmark/benchmark.h>

#include "dispatch/Dispatch.h"

namespace {

constexpr int kItems = 100'000;

void BM_SerialAsync(benchmark::State& state) {
  auto q = dispatch::Queue::serial("bench.serial");
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) q->async([] {});
    q->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SerialAsync)->Unit(benchmark::kMillisecond);

void BM_ConcurrentAsync(benchmark::State& state) {
  auto q = dispatch::Queue::concurrent("bench.concurrent");
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) q->async([] {});
    q->barrierSync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ConcurrentAsync)->Unit(benchmark::kMillisecond);

// A sync onto an idle serial queue, as a queue-guarded value's reads do.
void BM_SerialSync(benchmark::State& state) {
  auto q = dispatch::Queue::serial("bench.sync");
  int value = 0;
  for (auto _ : state) {
    q->sync([&] { ++value; });
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_SerialSync);

// One item handed to an idle serial queue and waited for, as the event road
// hands a lone event to its worker and a caller waits for its commit: two
// thread hand-overs, the first to a pool thread asleep, the second back to
// the waiting caller. Beside it (BM_SerialSync), the same work run inline.
void BM_IdleSerialRoundTrip(benchmark::State& state) {
  auto q = dispatch::Queue::serial("bench.roundtrip");
  int value = 0;
  for (auto _ : state) {
    q->async([&] { ++value; });
    q->sync([] {});
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_IdleSerialRoundTrip)->UseRealTime();

void BM_GroupOnGlobalQueue(benchmark::State& state) {
  for (auto _ : state) {
    dispatch::Group group;
    for (int i = 0; i < kItems; ++i) group.async(dispatch::Queue::global(), [] {});
    group.wait();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_GroupOnGlobalQueue)->Unit(benchmark::kMillisecond);

}  // namespace
