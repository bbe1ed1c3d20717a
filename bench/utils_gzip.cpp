// Compression of upload bodies and expansion of replies and stored bundles,
// at the sizes they take: a small event batch, a large batch, a worst case.
// A 1 KiB body is also compressed by bare zlib with its state in memory that
// is already at hand (BM_Gzip1KiBZlibWarm), and by ours right after the heap
// was given back to the system (BM_Gzip1KiBAfterTrim).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <array>
#include <cstddef>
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

void BM_Gzip1KiBAfterTrim(benchmark::State& state) {
  const auto input = payload(1 << 10);
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(duv_dataByGzippingData(input));
  }
}

// zlib's allocations served from one buffer that stays faulted in.
struct WarmArena {
  alignas(std::max_align_t) std::array<unsigned char, 512 << 10> bytes{};
  std::size_t used = 0;
  static voidpf allocate(voidpf opaque, uInt items, uInt size) {
    auto* arena = static_cast<WarmArena*>(opaque);
    std::size_t n = (std::size_t{items} * size + 15) & ~std::size_t{15};
    if (arena->used + n > arena->bytes.size()) return Z_NULL;
    void* p = arena->bytes.data() + arena->used;
    arena->used += n;
    return p;
  }
  static void release(voidpf, voidpf) {}
};

void BM_Gzip1KiBZlibWarm(benchmark::State& state) {
  const auto input = payload(1 << 10);
  static WarmArena arena;
  std::array<Bytef, 2 << 10> out;
  for (auto _ : state) {
    arena.used = 0;
    z_stream stream{};
    stream.zalloc = &WarmArena::allocate;
    stream.zfree = &WarmArena::release;
    stream.opaque = &arena;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      state.SkipWithError("deflateInit2 failed");
      break;
    }
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate did not finish");
    deflateEnd(&stream);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_Gzip1KiBZlibWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gzip1KiBAfterTrim)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gzip)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inflate)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
