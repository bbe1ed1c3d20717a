// The measurement storage's costs that grow with the data or run on every
// event:
//  - opening a database that holds 100,000 raw events, where the integrity
//    check reads every page, beside its limits measured on the same file: a
//    bare connection's integrity check, and reading the file's bytes once;
//  - a persisted-state round trip (one typed write and one typed read, each
//    ordered on the state's queue), beside a map behind a mutex, the least any
//    shared key-value store does.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FileManager.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "sqlite/Connection.h"

namespace {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvolen-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    setenv("TARVOLEN_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

constexpr int kRawEvents = 100000;

// A database file of raw events shaped like the measurement database's: a
// name, two times, a fingerprint and an encoded event of about 200 bytes.
std::string makeRawEventsFile() {
  const std::string path = VUZFilePathForDatabaseName("bench-measurement.sql");
  auto store = VUZSqliteStore::initWithDatabasePath(path, nullptr);
  if (!store) return {};
  const VUZColumnInfo columns = {{"name", "TEXT NOT NULL"},
                                 {"timestamp", "INTEGER NOT NULL"},
                                 {"metadata_fingerprint", "INTEGER NOT NULL"},
                                 {"data", "BLOB NOT NULL"},
                                 {"realtime", "INTEGER NOT NULL"}};
  if (!store->ensureTableWithName("raw_events", columns, {}, nullptr)) return {};
  const bool filled = store->performTransactionWithError(nullptr, [&] {
    ns::Data event(200);
    for (int i = 0; i < kRawEvents; ++i) {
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
  return filled ? path : std::string();
}

void OpenStoreWithRawEvents(benchmark::State& state) {
  TempHome home;
  const std::string path = makeRawEventsFile();
  if (path.empty()) {
    state.SkipWithError("fill failed");
    return;
  }
  for (auto _ : state) {
    auto store = VUZSqliteStore::initWithDatabasePath(path, nullptr);
    if (!store) {
      state.SkipWithError("open failed");
      return;
    }
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(OpenStoreWithRawEvents)->Unit(benchmark::kMillisecond);

void BareIntegrityCheck(benchmark::State& state) {
  TempHome home;
  const std::string path = makeRawEventsFile();
  if (path.empty()) {
    state.SkipWithError("fill failed");
    return;
  }
  for (auto _ : state) {
    sqlite::Connection c;
    if (!c.open(path, {}, nullptr) || !c.checkIntegrity(nullptr)) {
      state.SkipWithError("check failed");
      return;
    }
  }
}
BENCHMARK(BareIntegrityCheck)->Unit(benchmark::kMillisecond);

void ReadFileOnce(benchmark::State& state) {
  TempHome home;
  const std::string path = makeRawEventsFile();
  if (path.empty()) {
    state.SkipWithError("fill failed");
    return;
  }
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::size_t total = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      total += static_cast<std::size_t>(in.gcount());
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(ReadFileOnce)->Unit(benchmark::kMillisecond);

void PersistedStateRoundTrip(benchmark::State& state) {
  TempHome home;
  auto config = VUZPersistedConfig::initWithSuiteName(VUZPersistedConfigName);
  std::int64_t n = 0;
  for (auto _ : state) {
    config->setSessionNumber(++n);
    if (config->sessionNumber() != n) {
      state.SkipWithError("read back another value");
      return;
    }
  }
}
BENCHMARK(PersistedStateRoundTrip);

void MutexMapRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, ns::Value> map;
  const std::string key = VUZPersistedConfigSessionNumber;
  std::int64_t n = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      map[key] = ns::Value(++n);
    }
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(map.find(key)->second);
  }
}
BENCHMARK(MutexMapRoundTrip);

}  // namespace
