// The standard codec on the two large shapes plugins send: a map of 10,000
// entries and a 1 MiB typed list.
#include <benchmark/benchmark.h>

#include <string>

#include "flutter/FlutterCodecs.h"

namespace {

ns::Value bigMap() {
  ns::Dictionary d;
  for (int i = 0; i < 10000; ++i) {
    std::string key = "key." + std::to_string(i);
    switch (i % 4) {
      case 0: d.emplace(key, i); break;
      case 1: d.emplace(key, i * 0.5); break;
      case 2: d.emplace(key, "value " + std::to_string(i)); break;
      default: d.emplace(key, ns::Array{true, ns::Value(), i}); break;
    }
  }
  return ns::Value(std::move(d));
}

ns::Value bigTypedList() {
  return ns::Value(FlutterStandardTypedData::typedDataWithFloat64(ns::Data(1 << 20, 0x3F)));
}

void encode(benchmark::State& state, const ns::Value& value) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ns::Data out = codec->encode(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode(benchmark::State& state, const ns::Value& value) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  const ns::Data in = codec->encode(value);
  for (auto _ : state) {
    auto v = codec->decode(in);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_EncodeMap10k(benchmark::State& state) { encode(state, bigMap()); }
void BM_DecodeMap10k(benchmark::State& state) { decode(state, bigMap()); }
void BM_EncodeTypedList1MiB(benchmark::State& state) { encode(state, bigTypedList()); }
void BM_DecodeTypedList1MiB(benchmark::State& state) { decode(state, bigTypedList()); }

}  // namespace

BENCHMARK(BM_EncodeMap10k);
BENCHMARK(BM_DecodeMap10k);
BENCHMARK(BM_EncodeTypedList1MiB);
BENCHMARK(BM_DecodeTypedList1MiB);
