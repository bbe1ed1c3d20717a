// ns::Value's hash of a large nested value (2,000 records of scalars, short
// strings, small lists and a small dictionary each: about 50,000 values),
// beside the floor: the hash values had before it was keyed, copied here as
// it was (a multiply-and-shift mix per value, the standard library's hash
// for each string and double). The keyed hash costs what SipHash costs over
// the value's bytes; the instructions of the two (callgrind, with a fixed
// number of iterations: --benchmark_filter=Hash) give the ratio.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/Value.h"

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

}  // namespace

// A fixed count, so that callgrind's instruction counts of the two compare.
BENCHMARK(BM_KeyedHash)->Iterations(200);
BENCHMARK(BM_Floor_UnkeyedHash)->Iterations(200);
