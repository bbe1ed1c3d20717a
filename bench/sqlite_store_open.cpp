// Opening the measurement database, whose integrity check reads every page:
// a file of 100,000 raw events (a name, two times, a fingerprint and an
// encoded event of about 200 bytes, as the measurement database keeps them),
// beside its limits on the same file: a bare connection's integrity check,
// and reading the file's bytes once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchHome.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "sqlite/Connection.h"

namespace {

// At 200 bytes each, the encoded events alone come to 20 MB.
constexpr int kRawEvents = 100000;

// A home holding the database file of raw events.
class RawEventsFile : public benchmark::Fixture {
 public:
  // The library calls this before every run of a benchmark, including the trial runs that settle
  // the iteration count, so each run gets a freshly filled file. None of it is timed.
  void SetUp(benchmark::State& state) override {
    home_ = std::make_unique<bench::TempHome>();
    path_ = VUZFilePathForDatabaseName("bench-measurement.sql");
    if (!fill()) state.SkipWithError("fill failed");
  }
  // The fixture object outlives its runs, so the home is dropped here and not left to a
  // destructor.
  void TearDown(benchmark::State&) override { home_.reset(); }

 protected:
  bool fill() {
    // The store is a local, so this function lets go of it before the timed loops open the file.
    auto store = VUZSqliteStore::initWithDatabasePath(path_, nullptr);
    const VUZColumnInfo columns = {{"name", "TEXT NOT NULL"},
                                   {"timestamp", "INTEGER NOT NULL"},
                                   {"metadata_fingerprint", "INTEGER NOT NULL"},
                                   {"data", "BLOB NOT NULL"},
                                   {"realtime", "INTEGER NOT NULL"}};
    if (!store || !store->ensureTableWithName("raw_events", columns, {}, nullptr)) return false;
    // One transaction around all the rows: a commit for each would add its own disk work 100,000
    // times.
    return store->performTransactionWithError(nullptr, [&] {
      ns::Data event(200);
      for (int i = 0; i < kRawEvents; ++i) {
        // The cast keeps the low eight bits, so row 10 starts at 310 - 256 = 54. The pattern comes
        // round again after 256 rows.
        for (std::size_t b = 0; b < event.size(); ++b) event[b] = static_cast<std::uint8_t>(i * 31 + b);
        const VUZRecord record = {{"name", "_e" + std::to_string(i % 40)},
                                  {"timestamp", std::int64_t{1700000000000} + i},
                                  {"metadata_fingerprint", std::int64_t{i % 7}},
                                  {"data", event},
                                  {"realtime", 0}};
        if (!store->upsertRecord(record, "raw_events", nullptr)) return false;
      }
      return true;
    });
  }

  std::unique_ptr<bench::TempHome> home_;
  std::string path_;
};

BENCHMARK_DEFINE_F(RawEventsFile, OpenStore)(benchmark::State& state) {
  for (auto _ : state) {
    // The store is a temporary, released at the end of the condition, so every pass opens the file
    // anew.
    if (!VUZSqliteStore::initWithDatabasePath(path_, nullptr)) {
      state.SkipWithError("open failed");
      return;
    }
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path_)) / 1e6;
}
BENCHMARK_REGISTER_F(RawEventsFile, OpenStore)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(RawEventsFile, BareIntegrityCheck)(benchmark::State& state) {
  for (auto _ : state) {
    // A new connection in each pass starts with an empty page cache; one kept open could answer
    // later checks from memory.
    sqlite::Connection c;
    if (!c.open(path_, {}, nullptr) || !c.checkIntegrity(nullptr)) {
      state.SkipWithError("check failed");
      return;
    }
  }
}
BENCHMARK_REGISTER_F(RawEventsFile, BareIntegrityCheck)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(RawEventsFile, ReadFileOnce)(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::ifstream in(path_, std::ios::binary);
    std::size_t total = 0;
    // The last, short block makes read fail although it delivered bytes, so gcount decides. For
    // 2.5 MiB that is two full blocks, one of 524,288 bytes, then 0 and the end.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      total += static_cast<std::size_t>(in.gcount());
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK_REGISTER_F(RawEventsFile, ReadFileOnce)->Unit(benchmark::kMillisecond);

}  // namespace
