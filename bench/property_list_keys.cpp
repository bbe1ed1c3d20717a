// Dictionaries whose keys were chosen to share a hash of the form h * 33 + c
// (an unkeyed hash that earlier builds' tables used), beside
// unrelated keys of the same length, in the same run: each of the four ways
// through the codec (read XML, read binary, write XML, write binary). The
// chosen keys are built from the blocks "Ez" and "FY", which that hash takes
// alike; 16,384 keys of 14 blocks. Their cost must stay within 3x of the
// unrelated keys'.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "foundation/PropertyList.h"

namespace {

constexpr int kBlocks = 14;  // 2^14 = 16,384 keys of 28 characters

ns::Value dictionaryOf(bool chosen) {
  std::mt19937 random(7);
  ns::Dictionary d;
  for (std::uint32_t i = 0; i < (1u << kBlocks); ++i) {
    std::string key;
    for (int b = 0; b < kBlocks; ++b) {
      if (chosen) {
        key += (i >> b) & 1 ? "FY" : "Ez";
      } else {
        key += static_cast<char>('a' + random() % 26);
        key += static_cast<char>('a' + random() % 26);
      }
    }
    d.emplace(std::move(key), true);
  }
  return ns::Value(std::move(d));
}

ns::PropertyList::Format formatOf(const benchmark::State& state) {
  return state.range(1) ? ns::PropertyList::Format::Binary : ns::PropertyList::Format::XML;
}

void BM_WriteKeys(benchmark::State& state) {
  const ns::Value v = dictionaryOf(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(ns::PropertyList::write(v, formatOf(state), nullptr));
}
BENCHMARK(BM_WriteKeys)->ArgNames({"chosen", "binary"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_ReadKeys(benchmark::State& state) {
  const auto bytes = ns::PropertyList::write(dictionaryOf(state.range(0) != 0), formatOf(state), nullptr);
  if (!bytes) {
    state.SkipWithError("not written");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ns::PropertyList::read(*bytes, nullptr));
}
BENCHMARK(BM_ReadKeys)->ArgNames({"chosen", "binary"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
