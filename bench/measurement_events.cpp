// Events on their way in and out of storage: creating an event from a plain
// parameter dictionary (checks, conversion to values, trimming past 100
// parameters), and its wire form, encoded to bytes (through the message, and
// written directly in the form a stored row keeps) and decoded back into an
// event. The physical limits beside them: a deep copy of the plain
// dictionary (the least an event can do with its parameters) and memcpy of
// the encoded bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"
#include "oslog/OSLog.h"

namespace {

// A home of its own (the monitor keeps its sample there) and no log output.
void prepare() {
  static const bool done = [] {
    static std::string dir = "/tmp/measurement-events-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    setenv("TARVOLEN_HOME", dir.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    oslog::setWritesToStandardError(false);
    return true;
  }();
  (void)done;
}

// `count` parameters of the three kinds, public names.
ns::Dictionary parameters(int count) {
  ns::Dictionary out;
  for (int i = 0; i < count; ++i) {
    const std::string name = "param_" + std::to_string(i);
    switch (i % 3) {
      case 0: out[name] = "value of parameter " + std::to_string(i); break;
      case 1: out[name] = static_cast<std::int64_t>(i) * 1000003; break;
      default: out[name] = i * 0.25; break;
    }
  }
  return out;
}

// 200 items of 30 predefined item parameters each.
ns::Dictionary itemsParameters() {
  static const char* const names[] = {
      "affiliation", "coupon", "creative_name", "creative_slot", "currency", "discount", "index", "item_id",
      "item_brand", "item_category", "item_category2", "item_category3", "item_category4", "item_category5",
      "item_list_name", "item_list_id", "item_name", "item_variant", "location_id", "payment_type", "price",
      "promotion_id", "promotion_name", "quantity", "shipping", "shipping_tier", "tax", "transaction_id", "value",
      "checkout_step"};
  ns::Array items;
  for (int i = 0; i < 200; ++i) {
    ns::Dictionary item;
    for (int p = 0; p < 30; ++p) {
      if (p % 2 == 0) {
        item[names[p]] = "item " + std::to_string(i) + " " + names[p];
      } else {
        item[names[p]] = p * 0.5 + i;
      }
    }
    items.emplace_back(std::move(item));
  }
  return {{"items", std::move(items)}, {"currency", "EUR"}, {"value", 99.5}};
}

const ns::Dictionary& input(int which) {
  static const ns::Dictionary p25 = parameters(25), p100 = parameters(100), p150 = parameters(150),
                              items = itemsParameters();
  switch (which) {
    case 25: return p25;
    case 100: return p100;
    case 150: return p150;
    default: return items;
  }
}

std::shared_ptr<VUZEvent> create(int which) {
  return VUZEvent::initWithOrigin("app", true, which == 0 ? "purchase" : "level_up", 1700000000.25, 0, input(which));
}

// The argument: 25, 100 or 150 parameters, or 0 for the 200 x 30 items.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(25)->Arg(100)->Arg(150)->Arg(0); }

// A copy down to the items (a plain copy would share the items array).
ns::Value deepCopy(const ns::Value& value) {
  if (const ns::Array* array = value.ifArray()) {
    ns::Array out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(deepCopy(element));
    return out;
  }
  if (const ns::Dictionary* dictionary = value.ifDictionary()) {
    ns::Dictionary out;
    for (const auto& [key, element] : *dictionary) out.emplace_hint(out.end(), key, deepCopy(element));
    return out;
  }
  return value;
}

void BM_CopyPlainParameters(benchmark::State& state) {
  prepare();
  const ns::Value plain(input(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    ns::Value copy = deepCopy(plain);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyPlainParameters)->Apply(sizes);

void BM_CreateEvent(benchmark::State& state) {
  prepare();
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto event = create(which);
    if (!event) state.SkipWithError("no event");
    benchmark::DoNotOptimize(event);
  }
  VUZMeasurementMonitor().drainForTesting();
}
BENCHMARK(BM_CreateEvent)->Apply(sizes);

void BM_EncodeEvent(benchmark::State& state) {
  prepare();
  const auto event = create(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = event->protoEvent()->protoBuffer();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_EncodeEvent)->Apply(sizes);

// The form a stored event row keeps (the message without its name), written
// straight to bytes: what storing an event pays instead of BM_EncodeEvent.
void BM_EncodeStoredEvent(benchmark::State& state) {
  prepare();
  const auto event = create(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = event->protoEventDataWithoutName();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_EncodeStoredEvent)->Apply(sizes);

void BM_DecodeEvent(benchmark::State& state) {
  prepare();
  const ns::Data bytes = create(static_cast<int>(state.range(0)))->protoEvent()->protoBuffer().value();
  for (auto _ : state) {
    auto event = VUZEvent::initWithEventProto(ANMPBEvent::initWithBuffer(bytes));
    if (!event) state.SkipWithError("no event");
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeEvent)->Apply(sizes);

void BM_MemcpyEncodedEvent(benchmark::State& state) {
  prepare();
  const ns::Data bytes = create(static_cast<int>(state.range(0)))->protoEvent()->protoBuffer().value();
  std::vector<std::uint8_t> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_MemcpyEncodedEvent)->Apply(sizes);

}  // namespace
