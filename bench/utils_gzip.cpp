// Compression of upload bodies and expansion of replies and stored bundles,
// at the sizes they take: a small event batch, a large batch, a worst case.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "RarureUtilities/DUVGzip.h"

namespace {

// Text-like input with the redundancy of serialised events.
ns::Data payload(std::size_t size) {
  static const std::string words[] = {"\"name\":\"screen_view\",", "\"timestamp\":1712345678901,",
                                      "\"origin\":\"app\",",       "\"value\":42.5,",
                                      "\"session_id\":\"s-",       "0123456789abcdef"};
  std::mt19937 rng(11);
  ns::Data d;
  d.reserve(size);
  while (d.size() < size) {
    const auto& w = words[rng() % std::size(words)];
    for (char c : w) {
      if (d.size() == size) break;
      d.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return d;
}

void BM_Gzip(benchmark::State& state) {
  const auto input = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(duv_dataByGzippingData(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Inflate(benchmark::State& state) {
  const auto zipped = *duv_dataByGzippingData(payload(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(duv_dataByInflatingGzippedData(zipped));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Gzip)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inflate)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
