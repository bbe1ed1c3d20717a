// Property lists and JSON: the codecs behind user defaults, the bundle and stored records.

#include <benchmark/benchmark.h>

#include "foundation/JSON.h"
#include "foundation/PropertyList.h"

namespace {

// Builds the tree all four benchmarks share: `entries` dictionaries, each mixing an integer, a
// double, a string and a list of booleans. Entry 3, for example, holds count 3, ratio 3/7 and
// flags true, false, true.
ns::Value document(int entries) {
  ns::Dictionary d;
  for (int i = 0; i < entries; ++i) {
    d["key" + std::to_string(i)] = ns::Dictionary{{"count", i},
                                                  {"ratio", i / 7.0},
                                                  {"name", "entry number " + std::to_string(i)},
                                                  {"flags", ns::Array{true, false, i % 3 == 0}}};
  }
  return ns::Value(std::move(d));
}

void BM_PropertyListWrite(benchmark::State& state) {
  // Built ahead of the loop, so the timing covers the write and the release of its result, not the
  // making of the tree.
  auto v = document(static_cast<int>(state.range(0)));
  auto format = state.range(1) ? ns::PropertyList::Format::Binary : ns::PropertyList::Format::XML;
  for (auto _ : state) benchmark::DoNotOptimize(ns::PropertyList::write(v, format, nullptr));
}
// Four runs: 10 and 1,000 entries, each as XML (0) and as binary (1).
BENCHMARK(BM_PropertyListWrite)->ArgsProduct({{10, 1000}, {0, 1}});

void BM_PropertyListRead(benchmark::State& state) {
  auto format = state.range(1) ? ns::PropertyList::Format::Binary : ns::PropertyList::Format::XML;
  auto bytes = *ns::PropertyList::write(document(static_cast<int>(state.range(0))), format, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(ns::PropertyList::read(bytes, nullptr));
  // Counts encoded bytes, whose number depends on the format; to compare XML with binary for one
  // document, use the time per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PropertyListRead)->ArgsProduct({{10, 1000}, {0, 1}});

void BM_JSONSerialize(benchmark::State& state) {
  auto v = document(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ns::JSON::serialize(v, nullptr));
}
BENCHMARK(BM_JSONSerialize)->Arg(10)->Arg(1000);

void BM_JSONParse(benchmark::State& state) {
  // The input is the serializer's own output, so parsing is measured on that layout alone.
  auto text = *ns::JSON::serialize(document(static_cast<int>(state.range(0))), nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(ns::JSON::parse(text, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JSONParse)->Arg(10)->Arg(1000);

}  // namespace
