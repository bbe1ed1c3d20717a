// The measurement database on the event road and at bundling.
//
// Storing one event: in one transaction, the metadata check, the raw-event
// insert and the read-modify-write of the event's aggregates and of the daily
// counters. Beside it, in the same loop, the physical limit: a bare
// transaction inserting one row of the same shape into a table of the same
// columns, in the same database file through the same connection (so with the
// same journal settings). Taking turns, the two meet the same machine load;
// the counters give each one's time, "own_us", what the store adds to the
// bare insert, and "bare/store", the store's rate as a share of the bare
// insert's. The pair runs with SQLite's default journal and with write-ahead
// logging, on the disk the home lives on and, where the machine has one, in
// memory (/dev/shm), where the flush costs nothing and what the store adds
// shows.
//
// Bundling: the database steps of one bundle (read the 1,000 oldest rows of a
// fingerprint, insert the compressed bundle, delete the rows and the unused
// metadata) out of 100,000 raw events, with and without an index on the
// fingerprint column.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZAppMetadata.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "oslog/OSLog.h"
#include "BareRawEventInsert.h"
#include "sqlite/DatabaseFiles.h"
#include "sqlite/Transaction.h"

namespace {

constexpr double kNow = 1700000000.0;
namespace B = ANMPBMeasurementBundleField;

// A home of its own under `parent`, so that the bench never touches real
// files; every one is removed when the program ends.
void useHome(const std::string& parent) {
  static std::map<std::string, std::string> homes;
  auto it = homes.find(parent);
  if (it == homes.end()) {
    std::string dir = parent + "/measurement-database-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    if (homes.empty()) {
      std::atexit([] {
        for (const auto& [_, home] : homes) {
          std::error_code ec;
          std::filesystem::remove_all(home, ec);
        }
      });
    }
    it = homes.emplace(parent, dir).first;
  }
  setenv("TARVOLEN_HOME", it->second.c_str(), 1);
  oslog::setWritesToStandardError(false);
  ns::Clock::setNow(kNow);
}

// Where the application's home would be (the data folder of the user), or
// the nearest folder above it that exists.
std::string homeDisk() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path folder = xdg && *xdg ? xdg : std::string(home ? home : "/tmp") + "/.local/share";
  std::error_code ec;
  while (!std::filesystem::is_directory(folder, ec) && folder.has_parent_path() && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  return folder.string();
}

std::string parentOf(const benchmark::State& state) { return state.range(1) ? "/dev/shm" : homeDisk(); }
bool writeAheadLog(const benchmark::State& state) { return state.range(0) != 0; }

bool usable(benchmark::State& state) {
  if (access(parentOf(state).c_str(), W_OK) == 0) return true;
  state.SkipWithError("no such folder");
  return false;
}

void label(benchmark::State& state) {
  state.SetLabel(std::string(writeAheadLog(state) ? "wal" : "default journal") + ", " + parentOf(state));
}

std::shared_ptr<VUZDatabase> freshDatabase(const std::string& name, bool wal) {
  sqlite::removeDatabaseFiles(VUZFilePathForDatabaseName(name), nullptr);
  auto db = VUZDatabase::initWithDatabaseName(name, VUZPersistedConfig::sharedInstance(), nullptr);
  if (!db) std::abort();
  if (wal && !db->sqliteStore()->sqliteHandle()->enableWriteAheadLog(nullptr)) std::abort();
  // Housekeeping runs once a day: not on every measured bundle.
  VUZPersistedConfig::sharedInstance()->setLastDeleteStaleBundlesTimestamp(kNow);
  return db;
}

std::shared_ptr<ANMPBMeasurementBundle> metadataBundle(const std::string& tag) {
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(bundle, B::app_id, "1:1234567890:ios:" + tag);
  NANOSetString(bundle, B::platform, "ios");
  NANOSetString(bundle, B::os_version, "14.2");
  NANOSetString(bundle, B::device_model, "MacBookPro18,3");
  NANOSetString(bundle, B::app_version, "2.4.1");
  return bundle;
}

// An event as applications log them: ten parameters of the three kinds.
std::shared_ptr<VUZEvent> sampleEvent(double timestamp) {
  ns::Dictionary parameters;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "param_" + std::to_string(i);
    switch (i % 3) {
      case 0: parameters[name] = ns::Value(VUZValue::initWithString(ns::Value("value " + std::to_string(i)))); break;
      case 1: parameters[name] = ns::Value(VUZValue::initWithInt64(i * 1000003)); break;
      default: parameters[name] = ns::Value(VUZValue::initWithDouble(i * 0.25)); break;
    }
  }
  auto event = VUZEvent::initWithOrigin("app", false, "level_up", timestamp, 0, parameters);
  if (!event) std::abort();
  return event;
}

void BM_StoreOneEventBesideBareInsert(benchmark::State& state) {
  if (!usable(state)) return;
  useHome(parentOf(state));
  label(state);
  const auto db = freshDatabase("bench-event.sql", writeAheadLog(state));
  const auto metadata = metadataBundle("a");
  const std::int64_t fingerprint = vuz_64LSBMD5(*metadata->protoBuffer());
  const auto event = sampleEvent(kNow);
  auto storeOne = [&] {
    return db->performTransaction([&] {
      if (!db->insertIfNotExistsRawEventMetadata(metadata, nullptr) ||
          !db->insertRawEvent(event, fingerprint, false, nullptr)) {
        return false;
      }
      auto aggregates = db->eventAggregatesWithName(event->name(), nullptr);
      if (!aggregates) aggregates = VUZEventAggregates::initWithName(event->name(), 0, 0, 0, kNow);
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentBundleCount();
      aggregates->setLastFireTimestamp(kNow);
      if (!db->updateEventAggregates(aggregates, nullptr)) return false;
      auto counts = db->dailyCounts(nullptr);
      if (!counts) return false;
      counts->incrementCountsForCurrentDay(db->currentDay(), true, false);
      return db->updateDailyCounts(counts, nullptr);
    });
  };

  // The physical limit, on the store's own connection: a table of the
  // raw-event columns beside the store's, one row per transaction.
  sqlite::Connection& connection = *db->sqliteStore()->sqliteHandle();
  bench::createBareRawEventsTable(connection, "bare_raw_events");
  const std::string bareInsert = bench::bareRawEventInsertSQL("bare_raw_events");
  const ns::Data data = *event->protoEventDataWithoutName();

  using Clock = std::chrono::steady_clock;
  Clock::duration store{}, bare{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!storeOne()) std::abort();
    const auto stored = Clock::now();
    bench::insertBareRawEvent(connection, bareInsert, data, kNow, fingerprint);
    const auto end = Clock::now();
    store += stored - start;
    bare += end - stored;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  const double iterations = static_cast<double>(state.iterations());
  const auto micros = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  state.counters["store_us"] = micros(store) / iterations;
  state.counters["bare_us"] = micros(bare) / iterations;
  state.counters["own_us"] = (micros(store) - micros(bare)) / iterations;
  state.counters["bare/store"] = micros(bare) / micros(store);
  state.SetItemsProcessed(state.iterations());
}

// Args: write-ahead log (0/1), in memory (0/1). On disk a flush takes
// milliseconds and varies a lot: the pairs run long enough to even it out.
BENCHMARK(BM_StoreOneEventBesideBareInsert)->ArgsProduct({{0, 1}, {0, 1}})->MinTime(2.0)->UseManualTime();

// ---- Bundling ---------------------------------------------------------------------

constexpr int kRows = 100000;
constexpr int kBundled = 1000;

void BM_BundleOneThousandOfOneHundredThousand(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  state.SetLabel(indexed ? "index on metadata_fingerprint" : "no index");
  useHome("/tmp");
  const auto db = freshDatabase("bench-bundle.sql", false);
  VUZSqliteStore& store = *db->sqliteStore();
  const auto metadata = metadataBundle("bundled");
  const auto other = metadataBundle("other");
  const std::int64_t fingerprint = vuz_64LSBMD5(*metadata->protoBuffer());
  const std::int64_t otherFingerprint = vuz_64LSBMD5(*other->protoBuffer());

  // The oldest 1,000 rows belong to the fingerprint bundled; 99,000 newer ones to another.
  std::vector<VUZRecord> bundledRows;
  for (int i = 0; i < kBundled; ++i) {
    auto row = *VUZDictionaryFromRawEvent(VUZRawEventData::initWithRawEvent(sampleEvent(kNow + i), 0, fingerprint),
                                          false, nullptr);
    row["rowid"] = i + 1;
    bundledRows.push_back(std::move(row));
  }
  const auto otherRow =
      *VUZDictionaryFromRawEvent(VUZRawEventData::initWithRawEvent(sampleEvent(kNow), 0, otherFingerprint), false,
                                 nullptr);
  auto restoreBundledRows = [&] {
    const bool restored = db->performTransaction([&] {
      if (!db->insertIfNotExistsRawEventMetadata(metadata, nullptr)) return false;
      for (const VUZRecord& row : bundledRows) {
        if (!store.upsertRecord(row, "raw_events", nullptr)) return false;
      }
      return store.deleteAllRecordsFromTableWithName("queue", nullptr);
    });
    if (!restored) std::abort();
  };
  const bool filled = db->performTransaction([&] {
    if (!db->insertIfNotExistsRawEventMetadata(other, nullptr)) return false;
    for (int i = kBundled; i < kRows; ++i) {
      VUZRecord row = otherRow;
      row["rowid"] = i + 1;
      if (!store.upsertRecord(row, "raw_events", nullptr)) return false;
    }
    return true;
  });
  if (!filled) std::abort();
  if (indexed && !store.executeSQL("CREATE INDEX raw_events_fingerprint ON raw_events (metadata_fingerprint)", nullptr)) {
    std::abort();
  }
  restoreBundledRows();

  for (auto _ : state) {
    const bool bundled = db->performTransaction([&] {
      const auto next = db->nextMetadataFingerprintToProcess(nullptr);
      if (next != fingerprint) return false;
      const auto rows = db->rawEventsWithMetadataFingerprint(*next, nullptr, nullptr);
      const auto template_ = db->queryRawEventsMetadataWithFingerprint(*next, nullptr);
      if (!rows || rows->size() != kBundled || !template_) return false;
      ns::Array events;
      for (const auto& raw : *rows) events.emplace_back(raw->rawEvent()->protoEvent());
      NANOSetArray(template_, B::events, events);
      NANOSetInt64(template_, B::end_timestamp_millis, VUZMillisecondsFromSeconds(kNow + kBundled));
      if (!db->insertBundle(template_, false, nullptr) ||
          !db->deleteRawEventsWithMaxRowID(rows->back()->rowID(), nullptr)) {
        return false;
      }
      const auto left = db->containsRawEventWithMetadataFingerprint(*next, nullptr);
      return left == true || (left == false && db->deleteRawEventMetadataWithMetadataFingerprint(*next, nullptr));
    });
    if (!bundled) std::abort();
    state.PauseTiming();
    restoreBundledRows();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBundled);
}

BENCHMARK(BM_BundleOneThousandOfOneHundredThousand)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
