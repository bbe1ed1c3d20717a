// The standard codec on the two large shapes plugins send: a map of 10,000
// entries and a 1 MiB typed list. The map's decode runs beside a plain
// decoder of the same bytes into the same tree (BM_DecodeMap10kPlain).
// Maps whose keys are not all strings are indexed by a hash of their keys:
// one of 10,000 entries with pairs of integers as keys, and a list of 1,000
// small maps with integer keys. Maps of 16,000 and 64,000 such entries
// (64-bit integers) are decoded again and again, as a plugin that is sent
// one large map after another would, with the minor page faults of each
// decode: what a decode's tables take from the system and give back shows
// there.
//
// Keys that look alike, through the analytics host API's codec: a message
// holding two equal record keys, each an event whose parameters hold a map
// of M keys of one family (events of one name, maps of one size, lists alike
// in their first 8 elements), at 100 KB and 1 MB; the map's two keys are
// compared entry by entry. Beside each, its floor: the same bytes but for
// one letter of the second event's name, so that nothing is compared.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flutter/FlutterCodecs.h"
#include "foundation/Unicode.h"
#include "vivodivu_analytics/messages.h"

namespace {

// The least a decoder of this map must do: bounds checks, UTF-8 checks, one
// pass, no virtual calls or exceptions; keys arrive sorted, so each entry
// goes to the end of the dictionary.
class PlainDecoder {
 public:
  explicit PlainDecoder(const ns::Data& data) : p_(data.data()), end_(data.data() + data.size()), begin_(p_) {}

  std::optional<ns::Value> value() {
    std::uint8_t type;
    if (!byte(type)) return std::nullopt;
    switch (type) {
      case 0: return ns::Value();
      case 1: return ns::Value(true);
      case 2: return ns::Value(false);
      case 3: {
        std::int32_t v;
        if (!copy(&v, 4)) return std::nullopt;
        return ns::Value(v);
      }
      case 6: {
        p_ += (8 - (p_ - begin_) % 8) % 8;
        double v;
        if (!copy(&v, 8)) return std::nullopt;
        return ns::Value(v);
      }
      case 7: {
        std::string s;
        if (!string(s)) return std::nullopt;
        return ns::Value(std::move(s));
      }
      case 12: {
        std::size_t n;
        if (!size(n)) return std::nullopt;
        ns::Array list;
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          auto v = value();
          if (!v) return std::nullopt;
          list.push_back(std::move(*v));
        }
        return ns::Value(std::move(list));
      }
      case 13: {
        std::size_t n;
        if (!size(n)) return std::nullopt;
        ns::Dictionary map;
        for (std::size_t i = 0; i < n; ++i) {
          std::uint8_t keyType;
          std::string key;
          if (!byte(keyType) || keyType != 7 || !string(key)) return std::nullopt;
          auto v = value();
          if (!v) return std::nullopt;
          map.emplace_hint(map.end(), std::move(key), std::move(*v));
        }
        return ns::Value(std::move(map));
      }
      default: return std::nullopt;
    }
  }

 private:
  bool byte(std::uint8_t& b) { return copy(&b, 1); }
  bool copy(void* out, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  bool size(std::size_t& n) {
    std::uint8_t b;
    if (!byte(b)) return false;
    if (b < 254) {
      n = b;
      return true;
    }
    if (b == 254) {
      std::uint16_t v;
      if (!copy(&v, 2)) return false;
      n = v;
      return true;
    }
    std::uint32_t v;
    if (!copy(&v, 4)) return false;
    n = v;
    return true;
  }
  bool string(std::string& s) {
    std::size_t n;
    if (!size(n) || static_cast<std::size_t>(end_ - p_) < n) return false;
    std::string_view text(reinterpret_cast<const char*>(p_), n);
    if (!ns::isValidUTF8(text)) return false;
    s.assign(text);
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
};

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

ns::Value pairKeyedMap() {
  std::vector<FlutterStandardMap::Entry> entries;
  for (int i = 0; i < 10000; ++i) entries.emplace_back(ns::Array{i, i * 7}, i);
  return ns::Value(std::make_shared<FlutterStandardMap>(std::move(entries)));
}

ns::Value smallIntegerKeyedMaps() {
  ns::Array list;
  for (int i = 0; i < 1000; ++i) {
    list.push_back(ns::Value(std::make_shared<FlutterStandardMap>(
        std::vector<FlutterStandardMap::Entry>{{0, "zero"}, {1, i}, {2, true}, {3, i * 0.5}})));
  }
  return ns::Value(std::move(list));
}

// {[x, y]: i, ...}, x and y 64-bit integers.
ns::Value listKeyedMap(std::int64_t entries) {
  std::vector<FlutterStandardMap::Entry> pairs;
  pairs.reserve(static_cast<std::size_t>(entries));
  for (std::int64_t i = 0; i < entries; ++i) {
    const std::int64_t x = i + (std::int64_t{1} << 40);
    pairs.emplace_back(ns::Array{x, x * 7 + (std::int64_t{1} << 41)}, i);
  }
  return ns::Value(std::make_shared<FlutterStandardMap>(std::move(pairs)));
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
void BM_DecodeMap10kPlain(benchmark::State& state) {
  const ns::Data in = FlutterStandardMessageCodec::sharedInstance()->encode(bigMap());
  const ns::Value expected = bigMap();
  if (PlainDecoder(in).value() != expected) state.SkipWithError("the plain decoder reads another tree");
  for (auto _ : state) {
    auto v = PlainDecoder(in).value();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
void BM_DecodePairKeyedMap10k(benchmark::State& state) { decode(state, pairKeyedMap()); }
void BM_DecodeSmallIntegerKeyedMaps(benchmark::State& state) { decode(state, smallIntegerKeyedMaps()); }
void BM_DecodeListKeyedMapAgain(benchmark::State& state) {
  const ns::Data in = FlutterStandardMessageCodec::sharedInstance()->encode(listKeyedMap(state.range(0)));
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto v = codec->decode(in);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["minor_faults"] = benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt),
                                                      benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
// Key i of a family that looks alike at its first levels.
enum class LookAlike : std::int64_t { Events, Maps, Lists };
ns::Value lookAlikeKey(LookAlike family, std::int64_t i) {
  switch (family) {
    case LookAlike::Events:
      return ns::Value(std::make_shared<vivodivu_analytics::AnalyticsEvent>("e", ns::Value(ns::Dictionary{{"n", i}})));
    case LookAlike::Maps: return ns::Value(ns::Dictionary{{"n", i}});
    case LookAlike::Lists: return ns::Value(ns::Array{0, 0, 0, 0, 0, 0, 0, 0, i});
  }
  return ns::Value();
}

// {event("x"): 1, event(`second`): 2}, each event's parameters {"keys": {key
// 0: 0, key 1: 0, ...}} with `keys` keys of `family`; written as it stands,
// both keys kept.
ns::Data lookAlikeMessage(LookAlike family, std::int64_t keys, const char* second) {
  std::vector<FlutterStandardMap::Entry> entries;
  for (std::int64_t i = 0; i < keys; ++i) entries.emplace_back(lookAlikeKey(family, i), 0);
  const ns::Value map(std::make_shared<FlutterStandardMap>(std::move(entries)));
  auto event = [&](const char* name) {
    return ns::Value(
        std::make_shared<vivodivu_analytics::AnalyticsEvent>(name, ns::Value(ns::Dictionary{{"keys", map}})));
  };
  auto readerWriter = std::make_shared<vivodivu_analytics::VivodivuAnalyticsMessagesPigeonCodecReaderWriter>();
  ns::Data out;
  auto writer = readerWriter->writerWithData(out);
  writer->writeByte(13);
  writer->writeSize(2);
  writer->writeValue(event("x"));
  writer->writeValue(1);
  writer->writeValue(event(second));
  writer->writeValue(2);
  return out;
}

// The keys of `family` that make a message of about `bytes`.
std::int64_t lookAlikeKeysFor(LookAlike family, std::int64_t bytes) {
  const auto small = static_cast<std::int64_t>(lookAlikeMessage(family, 1000, "x").size());
  const auto smaller = static_cast<std::int64_t>(lookAlikeMessage(family, 500, "x").size());
  return 500 + (bytes - smaller) * 500 / (small - smaller);
}

// Arguments: the family, the message's size in bytes, and whether the two
// keys are equal (1) or differ in a letter (0, the floor).
void BM_DecodeLookAlikeKeys(benchmark::State& state) {
  const auto family = static_cast<LookAlike>(state.range(0));
  const std::int64_t keys = lookAlikeKeysFor(family, state.range(1));
  const bool equalKeys = state.range(2) != 0;
  const ns::Data in = lookAlikeMessage(family, keys, equalKeys ? "x" : "y");
  const std::size_t expectedEntries = equalKeys ? 1 : 2;
  auto codec = vivodivu_analytics::VivodivuAnalyticsMessagesPigeonCodec::shared();
  for (auto _ : state) {
    auto v = codec->decode(in);
    auto decoded = v ? v->ifObject<FlutterStandardMap>() : nullptr;
    if (!decoded || decoded->size() != expectedEntries) state.SkipWithError("the message decodes to another map");
    benchmark::DoNotOptimize(v);
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
void LookAlikeArguments(benchmark::internal::Benchmark* b) {
  for (auto family : {LookAlike::Events, LookAlike::Maps, LookAlike::Lists}) {
    for (std::int64_t bytes : {100'000, 1'000'000}) {
      for (std::int64_t equalKeys : {1, 0}) b->Args({static_cast<std::int64_t>(family), bytes, equalKeys});
    }
  }
}

void BM_EncodeTypedList1MiB(benchmark::State& state) { encode(state, bigTypedList()); }
void BM_DecodeTypedList1MiB(benchmark::State& state) { decode(state, bigTypedList()); }

}  // namespace

BENCHMARK(BM_EncodeMap10k);
BENCHMARK(BM_DecodeMap10k);
BENCHMARK(BM_DecodeMap10kPlain);
BENCHMARK(BM_DecodePairKeyedMap10k);
BENCHMARK(BM_DecodeSmallIntegerKeyedMaps);
BENCHMARK(BM_DecodeListKeyedMapAgain)->Arg(16'000)->Arg(64'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLookAlikeKeys)->Apply(LookAlikeArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTypedList1MiB);
BENCHMARK(BM_DecodeTypedList1MiB);
