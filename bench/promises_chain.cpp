// Promise throughput: a long chain of continuations, and gathering many promises.

#include <benchmark/benchmark.h>

#include <vector>

#include "ZOZPromises/ZOZPromise.h"
#include "dispatch/Dispatch.h"

namespace {

using V = ZOZPromise<ns::Value>;

// Builds a chain of 10,000 `then` on a serial queue, fulfils its head and waits for its end.
void BM_ThenChain(benchmark::State& state) {
  auto queue = dispatch::Queue::serial("bench-promises");
  const auto links = state.range(0);
  for (auto _ : state) {
    auto head = V::pendingPromise();
    V::Ptr tail = head;
    for (int64_t i = 0; i < links; ++i) {
      tail = tail->then(queue, [](const ns::Value& v) { return ns::Value(v.asInteger() + 1); });
    }
    dispatch::Semaphore done;
    tail->observeOnQueue(queue, [&](const ns::Value&) { done.signal(); }, [&](const ns::Error&) { done.signal(); });
    head->fulfill(0);
    done.wait();
    if (tail->value() != ns::Value(links)) state.SkipWithError("wrong end of chain");
  }
  state.SetItemsProcessed(state.iterations() * links);
}
BENCHMARK(BM_ThenChain)->Arg(10'000)->Unit(benchmark::kMillisecond);

// `all` over 10,000 pending promises, fulfilled after it starts observing them.
void BM_AllOverPromises(benchmark::State& state) {
  auto queue = dispatch::Queue::serial("bench-promises");
  const auto count = state.range(0);
  for (auto _ : state) {
    std::vector<V::Ptr> promises;
    std::vector<ZOZOutcome<ns::Value>> items;
    promises.reserve(count);
    items.reserve(count);
    for (int64_t i = 0; i < count; ++i) {
      promises.push_back(V::pendingPromise());
      items.emplace_back(promises.back());
    }
    auto all = V::all(queue, std::move(items));
    for (int64_t i = 0; i < count; ++i) promises[i]->fulfill(i);
    dispatch::Semaphore done;
    all->observeOnQueue(queue, [&](const ns::Array&) { done.signal(); }, [&](const ns::Error&) { done.signal(); });
    done.wait();
    if (all->value().size() != static_cast<size_t>(count)) state.SkipWithError("wrong number of values");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AllOverPromises)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
