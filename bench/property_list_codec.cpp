// Property lists read and written, in each form, beside memcpy of the same
// file in the same run (the physical limit): a preferences domain of 1,000
// entries (each a small dictionary), a domain of 1 MB of text, one of text
// dense in markup (an escape every five characters), and the
// binary file of 60 KB that stands for 240,001 objects through shared
// references (a top array of 60,000 references to one array of three
// references to one empty string), read, and written again from what was
// read. Runs on any tree whose PropertyList reads and writes both forms, so
// that codecs can be compared in one session.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/PropertyList.h"

namespace {

using Format = ns::PropertyList::Format;

// 1,000 entries as the preferences hold them.
ns::Value entries() {
  ns::Dictionary d;
  for (int i = 0; i < 1000; ++i) {
    d["flutter.key" + std::to_string(i)] = ns::Dictionary{{"count", i},
                                                          {"ratio", i / 7.0},
                                                          {"name", "entry number " + std::to_string(i)},
                                                          {"flags", ns::Array{true, false, i % 3 == 0}}};
  }
  return ns::Value(std::move(d));
}

// About 1 MB as the app stores text: 256 entries of 4 KB of records
// encoded as JSON, none alike, an "&" now and then and every eighth entry
// with text that is not ASCII.
ns::Value text() {
  ns::Dictionary d;
  for (int i = 0; i < 256; ++i) {
    std::string s = "[";
    for (int r = 0; s.size() < 4096; ++r) {
      const std::string n = std::to_string(i * 1000 + r);
      s += "{\"id\":" + n + ",\"title\":\"Entry " + n + "\",\"body\":\"" +
           (i % 8 == 7 ? "Caf\xC3\xA9 cr\xC3\xA8me, \xE2\x9C\x93 done" : "Lorem ipsum dolor sit amet, consectetur") +
           " & more\",\"tags\":[\"a\",\"b\"],\"score\":0." + n + "},";
    }
    d["flutter.text" + std::to_string(i)] = s + "]";
  }
  return ns::Value(std::move(d));
}

// Text as dense in markup as text comes: an escape every few characters.
ns::Value markup() {
  ns::Dictionary d;
  for (int i = 0; i < 256; ++i) {
    std::string s;
    while (s.size() < 4096) s += "<tag attr=\"x\">a & b</tag> " + std::to_string(s.size() * 256 + i) + " ";
    d["flutter.markup" + std::to_string(i)] = s;
  }
  return ns::Value(std::move(d));
}

std::string sharedFile() {
  auto big32 = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  const std::vector<std::string> objects = {"\xAF\x12" + big32(60000) + std::string(60000, '\x01'), "\xA3\x02\x02\x02",
                                            "\x50"};
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& o : objects) {
    offsets += {static_cast<char>(out.size() >> 8), static_cast<char>(out.size())};
    out += o;
  }
  const std::size_t table = out.size();
  out += offsets;
  std::string trailer(32, '\0');
  trailer[6] = 2;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(objects.size());
  for (int i = 0; i < 8; ++i) trailer[24 + i] = static_cast<char>(static_cast<std::uint64_t>(table) >> (56 - 8 * i));
  return out + trailer;
}

// 0: 1,000 entries; 1: 1 MB of text; 2: text dense in markup.
ns::Value document(const benchmark::State& state) {
  return state.range(0) == 0 ? entries() : state.range(0) == 1 ? text() : markup();
}
Format formatOf(const benchmark::State& state) { return state.range(1) ? Format::Binary : Format::XML; }

void BM_Read(benchmark::State& state) {
  const auto bytes = ns::PropertyList::write(document(state), formatOf(state), nullptr);
  if (!bytes) return state.SkipWithError("not written");
  for (auto _ : state) benchmark::DoNotOptimize(ns::PropertyList::read(*bytes, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
  state.counters["file_bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(BM_Read)->ArgNames({"text", "binary"})->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_Write(benchmark::State& state) {
  const ns::Value v = document(state);
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = ns::PropertyList::write(v, formatOf(state), nullptr);
    size = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Write)->ArgNames({"text", "binary"})->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The physical limit: the file's bytes copied once.
void BM_Memcpy(benchmark::State& state) {
  const auto bytes = ns::PropertyList::write(document(state), formatOf(state), nullptr);
  if (!bytes) return state.SkipWithError("not written");
  std::vector<std::uint8_t> copy(bytes->size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes->data(), bytes->size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_Memcpy)->ArgNames({"text", "binary"})->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_ReadShared240k(benchmark::State& state) {
  const std::string file = sharedFile();
  for (auto _ : state) {
    auto v = ns::PropertyList::read(file, nullptr);
    if (!v) return state.SkipWithError("not read");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadShared240k)->Unit(benchmark::kMillisecond);

void BM_WriteShared240k(benchmark::State& state) {
  const auto v = ns::PropertyList::read(sharedFile(), nullptr);
  if (!v) return state.SkipWithError("not read");
  for (auto _ : state) {
    auto bytes = ns::PropertyList::write(*v, formatOf(state), nullptr);
    if (!bytes) return state.SkipWithError("not written");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WriteShared240k)->ArgNames({"none", "binary"})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond);

}  // namespace
