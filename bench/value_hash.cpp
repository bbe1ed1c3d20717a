// ns::Value's hash of a large nested value (2,000 records of scalars, short
// strings, small lists and a small dictionary each: about 50,000 values),
// beside the floor: the hash values had before it was keyed, copied here as
// it was (a multiply-and-shift mix per value, the standard library's hash
// for each string and double). The keyed hash costs what SipHash costs over
// the value's bytes; the instructions of the two (callgrind, with a fixed
// number of iterations: --benchmark_filter=Hash) give the ratio.
//
// Beside them, the equalities and the host API's hash over values of the
// same size: ns::Value's equality and deepEquals of the large value and a
// copy built apart, and deepEquals and deepHash of values whose maps have
// keys that are not strings (a map of 10,000 pairs of integers, 1,000 small
// maps of integer keys, 1,000 records holding such maps), each of which
// finds every key's match among the other map's.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flutter/FlutterCodecs.h"
#include "foundation/Value.h"
#include "host_api/HostApi.h"

namespace {

ns::Value largeNestedValue() {
  ns::Array records;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    records.push_back(ns::Dictionary{
        {"id", i},
        {"name", "item " + n},
        {"price", i * 0.25},
        {"active", i % 2 == 0},
        {"note", nullptr},
        {"tags", ns::Array{"red", "green", "a longer tag of some words"}},
        {"values", ns::Array{i, i + 1, i * 0.5, -i}},
        {"position", ns::Dictionary{{"x", i}, {"y", -i}, {"label", "p" + n}}},
    });
  }
  return ns::Value(std::move(records));
}

// The unkeyed hash, as ns::Value had it (its recursive part: the value here
// is shallow).
namespace unkeyed {
std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
std::size_t hashSeed(ns::Value::Kind kind) { return static_cast<std::size_t>(kind) * 0x100000001b3ULL; }
std::size_t keyHash(const std::string& key) { return std::hash<std::string>()(key); }

std::size_t scalarHash(const ns::Value& v) {
  const std::size_t h = hashSeed(v.kind());
  switch (v.kind()) {
    case ns::Value::Kind::Null: return h;
    case ns::Value::Kind::Bool: return mix(h, *v.ifBool());
    case ns::Value::Kind::Integer: return mix(h, std::hash<std::int64_t>()(*v.ifInteger()));
    case ns::Value::Kind::Double: {
      double d = *v.ifDouble();
      if (d == 0) d = 0;
      return mix(h, std::hash<double>()(d));
    }
    case ns::Value::Kind::String: return mix(h, std::hash<std::string>()(*v.ifString()));
    case ns::Value::Kind::Data: {
      const ns::Data& data = *v.ifData();
      return mix(h, std::hash<std::string_view>()(
                        std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    }
    case ns::Value::Kind::Date: return mix(h, std::hash<double>()(v.ifDate()->timeIntervalSince1970));
    case ns::Value::Kind::Object: return mix(h, v.asObject()->hash());
    case ns::Value::Kind::Array:
    case ns::Value::Kind::Dictionary: break;
  }
  return h;
}

std::size_t hashAt(const ns::Value& v) {
  switch (v.kind()) {
    case ns::Value::Kind::Array: {
      std::size_t h = hashSeed(ns::Value::Kind::Array);
      for (auto& e : *v.ifArray()) h = mix(h, hashAt(e));
      return h;
    }
    case ns::Value::Kind::Dictionary: {
      std::size_t h = hashSeed(ns::Value::Kind::Dictionary);
      for (auto& [k, e] : *v.ifDictionary()) h = mix(mix(h, keyHash(k)), hashAt(e));
      return h;
    }
    default: return scalarHash(v);
  }
}
}  // namespace unkeyed

void BM_KeyedHash(benchmark::State& state) {
  const ns::Value value = largeNestedValue();
  for (auto _ : state) benchmark::DoNotOptimize(value.hash());
}
void BM_Floor_UnkeyedHash(benchmark::State& state) {
  const ns::Value value = largeNestedValue();
  for (auto _ : state) benchmark::DoNotOptimize(unkeyed::hashAt(value));
}

// A record of one field, as a plugin's record holds an event's parameters.
class Holder final : public host_api::PigeonRecord {
 public:
  explicit Holder(ns::Value field) : field_(std::move(field)) {}
  std::string typeName() const override { return "Holder"; }
  std::vector<std::string> fieldNames() const override { return {"field"}; }
  ns::Array toList() const override { return {field_}; }

 private:
  ns::Value field_;
};

ns::Value map(std::vector<FlutterStandardMap::Entry> entries) {
  return ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries)));
}

// Maps whose keys are not strings, about 50,000 values in all.
ns::Value keyedMaps() {
  std::vector<FlutterStandardMap::Entry> pairs;
  for (int i = 0; i < 10000; ++i) pairs.emplace_back(ns::Array{i, i * 7}, i);
  ns::Array small, records;
  for (int i = 0; i < 1000; ++i) {
    small.push_back(map({{0, "zero"}, {1, i}, {2, true}, {3, i * 0.5}}));
    records.push_back(ns::Value(std::make_shared<Holder>(map({{i, "a"}, {ns::Array{i}, 2}, {nullptr, 0.5}}))));
  }
  return ns::Value(ns::Array{map(std::move(pairs)), ns::Value(std::move(small)), ns::Value(std::move(records))});
}

void BM_ValueEquality(benchmark::State& state) {
  const ns::Value a = largeNestedValue();
  const ns::Value b = largeNestedValue();
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
void BM_DeepEquals(benchmark::State& state) {
  const ns::Value a = largeNestedValue();
  const ns::Value b = largeNestedValue();
  for (auto _ : state) benchmark::DoNotOptimize(host_api::deepEquals(a, b));
}
void BM_DeepEqualsKeyedMaps(benchmark::State& state) {
  const ns::Value a = keyedMaps();
  const ns::Value b = keyedMaps();
  for (auto _ : state) benchmark::DoNotOptimize(host_api::deepEquals(a, b));
}
std::uint64_t deepHashOf(const ns::Value& v) {
  host_api::Hasher h;
  host_api::deepHash(v, h);
  return h.finalize();
}
void BM_DeepHash(benchmark::State& state) {
  const ns::Value a = largeNestedValue();
  for (auto _ : state) benchmark::DoNotOptimize(deepHashOf(a));
}
void BM_DeepHashKeyedMaps(benchmark::State& state) {
  const ns::Value a = keyedMaps();
  for (auto _ : state) benchmark::DoNotOptimize(deepHashOf(a));
}

}  // namespace

// A fixed count, so that callgrind's instruction counts of the two compare.
BENCHMARK(BM_KeyedHash)->Iterations(200);
BENCHMARK(BM_Floor_UnkeyedHash)->Iterations(200);
BENCHMARK(BM_ValueEquality)->Iterations(200);
BENCHMARK(BM_DeepEquals)->Iterations(200);
BENCHMARK(BM_DeepEqualsKeyedMaps)->Iterations(100);
BENCHMARK(BM_DeepHash)->Iterations(200);
BENCHMARK(BM_DeepHashKeyedMaps)->Iterations(100);
