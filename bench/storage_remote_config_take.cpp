// Taking a large configuration: a fetched configuration's bytes decoded
// within the decode budget, then stored, adopted and parsed, as the engine
// takes a reply; and the same read back from the database and parsed again,
// as every start does. The configuration is what costs most for its wire
// size: empty event configurations (two bytes each) that the parse skips, as
// many as the decode budget lets through (each decodes to a 96-byte record,
// and VUZRemoteConfigMaxDecodedBytes / 96 is 256 Ki; 262,000 with the rest of
// the message, about 512 KB). Beside them, the floor: the decode alone.
//
// Peak memory is the process's: run one benchmark under /usr/bin/time -v,
//   bench/storage_remote_config_take --benchmark_filter=BM_Take/
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "oslog/OSLog.h"

namespace {

// The most empty event configurations the decode budget lets through.
constexpr std::int64_t kEntries = 262000;

// This app's configuration: its app ID, then `entries` empty event configurations.
std::vector<std::uint8_t> configurationBytes(std::int64_t entries) {
  const std::string& appID = remote_config_test::kAppID;
  std::vector<std::uint8_t> bytes{0x12, static_cast<std::uint8_t>(appID.size())};  // field 2, a short string
  bytes.insert(bytes.end(), appID.begin(), appID.end());
  for (std::int64_t i = 0; i < entries; ++i) {
    bytes.push_back(0x2A);  // field 5, length-delimited
    bytes.push_back(0x00);  // empty
  }
  if (bytes.size() > VUZDatabaseMaxRemoteConfigBytes || appID.size() > 127) std::abort();
  return bytes;
}

void useTemporaryHome() {
  static const bool done = [] {
    std::string dir = "/tmp/remote-config-take-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    setenv("TARVOLEN_HOME", dir.c_str(), 1);
    oslog::setWritesToStandardError(false);
    return true;
  }();
  (void)done;
}

// Runs `work` off the main thread, where the engine takes configurations.
template <typename Work>
void offTheMainThread(Work work) {
  std::thread(work).join();
}

// The measurement database and the remote configuration over it, as the
// engine holds them.
struct Store {
  std::shared_ptr<VUZDatabase> database;
  std::shared_ptr<VUZRemoteConfig> remote;
};
Store openStore() {
  Store store;
  offTheMainThread([&] {
    store.database = VUZDatabase::initWithDatabaseName("rarure-app-measurement.sql", nullptr, nullptr);
    store.remote =
        VUZRemoteConfig::initWithAppID(remote_config_test::kAppID, store.database, VUZPersistedConfig::sharedInstance());
  });
  if (!store.remote) std::abort();
  return store;
}

// A fetched reply taken: decoded, stored, adopted and parsed.
void take(const Store& store, const std::vector<std::uint8_t>& bytes) {
  auto config = VUZMeasurementConfigFromBytes(std::span<const std::uint8_t>(bytes));
  if (!config || !store.remote->updateMeasurementConfig(config)) std::abort();
}

// The floor: the bytes decoded within the budget, nothing else.
void BM_DecodeOnly(benchmark::State& state) {
  const auto bytes = configurationBytes(state.range(0));
  for (auto _ : state) {
    offTheMainThread([&] {
      auto config = VUZMeasurementConfigFromBytes(std::span<const std::uint8_t>(bytes));
      if (!config) std::abort();
      benchmark::DoNotOptimize(config);
    });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeOnly)->Arg(kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoded, stored, adopted and parsed: a fetched reply taken.
void BM_Take(benchmark::State& state) {
  useTemporaryHome();
  const auto bytes = configurationBytes(state.range(0));
  const Store store = openStore();
  for (auto _ : state) {
    offTheMainThread([&] { take(store, bytes); });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Take)->Arg(kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// Taken, then read back by a new instance, as at the next start.
void BM_TakeAndReload(benchmark::State& state) {
  useTemporaryHome();
  const auto bytes = configurationBytes(state.range(0));
  const Store store = openStore();
  for (auto _ : state) {
    offTheMainThread([&] {
      take(store, bytes);
      auto reloaded =
          VUZRemoteConfig::initWithAppID(remote_config_test::kAppID, store.database, VUZPersistedConfig::sharedInstance());
      if (!reloaded || !reloaded->measurementConfig()) std::abort();
    });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TakeAndReload)->Arg(kEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
