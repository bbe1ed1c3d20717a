// One event's whole road through the engine: the worker-side entry, the
// pipeline (allowlist, sessions, dedupe, editing, blocklist) and the storage
// transaction with its daily limits, metadata template and raw row, as the
// entry class hands events over (logEventWithOrigin), with events of 0 and
// 100 parameters, over an empty table and over 100,000 stored raw events,
// without and with an event-editing program. Beside it, the physical limit:
// a bare transaction inserting one row of the raw-event shape, on a file in
// the same folder, with the same journal settings (SQLite's defaults, as the
// engine's database keeps them), in the same run. Both on the disk (/tmp) and,
// where the machine has one, in memory (/dev/shm), where the fsync of each
// commit costs nothing and what the road adds shows.
//
// Also the cost the schedule's update adds to each event, and 100,000 events
// logged from 8 threads through the entry class into a store whose daily and
// stored limits are raised: the case fails unless every one is stored once,
// in the order its thread logged it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/pixie/PixieTestSupport.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMETaskManager.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "oslog/OSLog.h"
#include "BareRawEventInsert.h"
#include "sqlite/DatabaseFiles.h"
#include "testsupport/SharedInstances.h"

namespace {

const std::string kAppID = "1:42:macos:bench";
constexpr int kEventsPerIteration = 50;

// An edit callback that reads each event's name and changes nothing.
constexpr std::string_view kEditing = R"(
  (Const "register" (require "internal.registerCallback"))
  (register 0 (Fn "cb" (Quote "e")
      (If (Equals (Apply (Get "e") "getEventName" (CreateArray)) "never_logged")
        (Quote (Apply (Get "e") "setEventName" (CreateArray "renamed"))))
      (Return 0))
    (CreateObject "type" "edit"))
)";

const char* parentOf(bool inMemory) { return inMemory ? "/dev/shm" : "/tmp"; }

// A fresh home under the parent for each case; all are removed at exit.
void freshHome(const char* parent) {
  static std::vector<std::string> homes;
  std::string dir = std::string(parent) + "/event-road-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  if (homes.empty()) {
    std::atexit([] {
      for (const auto& home : homes) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
      }
    });
  }
  homes.push_back(dir);
  setenv("TARVOLEN_HOME", dir.c_str(), 1);
}

ns::Dictionary parametersOf(int count) {
  ns::Dictionary parameters;
  for (int i = 0; i < count; ++i) {
    const std::string name = "param_" + std::to_string(i);
    switch (i % 3) {
      case 0: parameters.emplace(name, "value " + std::to_string(i)); break;
      case 1: parameters.emplace(name, std::int64_t{i} * 1000003); break;
      default: parameters.emplace(name, i * 0.25); break;
    }
  }
  return parameters;
}

void waitForWorker(VUZMeasurement& engine) {
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
}

// A started engine over a fresh home, as a restarted process has it.
std::shared_ptr<VUZMeasurement> startEngine(const char* parent, bool editing, int stored) {
  testsupport::resetSharedInstancesForTesting();
  freshHome(parent);
  oslog::setWritesToStandardError(false);
  VUZMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
  const auto engine = VUZMeasurement::sharedInstance();
  if (!engine) std::abort();
  waitForWorker(*engine);
  if (!engine->isEnabled()) std::abort();

  auto config = remote_config_test::ConfigBuilder(kAppID)
                    .setting("measurement.store.max_stored_events_per_app", "1000000")
                    .setting("measurement.upload.max_events_per_day", "1000000")
                    .setting("measurement.upload.max_public_events_per_day", "1000000");
  if (editing) config.program(pixietest::programBytes(kEditing));
  const auto message = config.build();
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    if (!engine->remoteConfigInstance()->updateMeasurementConfig(message)) std::abort();
    if (stored > 0) {
      // Copies of a real row: the first open the start stored.
      const std::string sql =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(stored) +
          ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
          "SELECT r.name, r.timestamp, r.metadata_fingerprint, r.data, r.is_realtime FROM n, "
          "(SELECT * FROM raw_events ORDER BY rowid LIMIT 1) AS r";
      if (!engine->database()->sqliteStore()->executeSQL(sql, nullptr)) std::abort();
    }
  });
  return engine;
}

bool usable(benchmark::State& state, bool inMemory) {
  if (access(parentOf(inMemory), W_OK) == 0) return true;
  state.SkipWithError("no such folder");
  return false;
}

// Args: parameters (0/100), stored raw events (0/100,000), editing (0/1), in memory (0/1).
void BM_EventRoad(benchmark::State& state) {
  const int parameterCount = static_cast<int>(state.range(0));
  const int stored = static_cast<int>(state.range(1));
  const bool editing = state.range(2) != 0;
  const bool inMemory = state.range(3) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(std::to_string(parameterCount) + " params, " + std::to_string(stored) + " stored, editing " +
                 (editing ? "on" : "off") + ", " + parentOf(inMemory));
  const auto engine = startEngine(parentOf(inMemory), editing, stored);
  const ns::Dictionary parameters = parametersOf(parameterCount);
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerIteration; ++i) {
      engine->logEventWithOrigin("app", true, "level_up", parameters, ns::Clock::now(), true, false, false, nullptr, {});
    }
    waitForWorker(*engine);
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
  testsupport::resetSharedInstancesForTesting();
}

// The physical limit: one row of the raw-event shape inserted in its own
// exclusive transaction, through the same SQLite layer, with the same
// journal settings, on a file in the same kind of folder.
void BM_BareOneRowInsertTransaction(benchmark::State& state) {
  const bool inMemory = state.range(0) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(parentOf(inMemory));
  freshHome(parentOf(inMemory));
  const std::string path = VUZFilePathForDatabaseName("bench-bare.sql");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite::removeDatabaseFiles(path, nullptr);
  sqlite::Connection connection;
  if (!connection.open(path, {}, nullptr)) std::abort();
  bench::createBareRawEventsTable(connection);
  const auto event = VUZEvent::initWithOrigin("app", true, "level_up", ns::Clock::now(), 0, parametersOf(0));
  const auto proto = event->protoEvent();
  NANOClearField(proto, ANMPBEventField::name);
  const ns::Data data = *proto->protoBuffer();
  for (auto _ : state) bench::insertBareRawEvent(connection, data, ns::Clock::now());
  state.SetItemsProcessed(state.iterations());
}

// What the schedule's update costs each stored event, on the worker queue,
// over the start's own events and over 100,000 more. Arg: stored raw events.
void BM_UpdateSchedulePerEvent(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  state.SetLabel(std::to_string(stored) + " stored");
  const auto engine = startEngine("/tmp", false, stored);
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    for (auto _ : state) engine->updateSchedule();
  });
  state.SetItemsProcessed(state.iterations());
  testsupport::resetSharedInstancesForTesting();
}

// Waits until what was logged has passed the entry class's operation and
// serial queues and the engine's worker queue.
void drainEntryClass() {
  for (int round = 0; round < 2; ++round) {
    auto& entry = VUZAnalyticsSharedState();
    if (!entry.operationQueue->isSuspended()) entry.operationQueue->waitUntilAllOperationsAreFinished();
    entry.serialQueue->sync([] {});
    if (const auto engine = VUZAnalyticsEngine()) waitForWorker(*engine);
  }
}

// How the stored "level_up" rows of 8 threads' numbered events came out.
struct ExactlyOnce {
  std::int64_t missing = 0, duplicated = 0, outOfOrder = 0, foreign = 0;
  bool holds() const { return missing == 0 && duplicated == 0 && outOfOrder == 0 && foreign == 0; }
};

ExactlyOnce checkStored(VUZMeasurement& engine, int threads, int perThread) {
  ExactlyOnce result;
  std::vector<std::vector<int>> seen(static_cast<std::size_t>(threads), std::vector<int>(static_cast<std::size_t>(perThread)));
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    engine.database()->enumerateRawEventsWithMinimumTimestamp(
        0, 1000,
        [&](const std::shared_ptr<VUZRawEventData>& row) {
          const auto& parameters = row->rawEvent()->parameters();
          const auto number = [&](const char* key) -> std::int64_t {
            const auto found = parameters.find(key);
            const auto value = found == parameters.end() ? nullptr : found->second.ifObject<VUZValue>();
            return value && value->isInt64() ? value->int64Value() : -1;
          };
          if (row->rawEvent()->name() != "level_up") return true;  // the start's own first open
          const std::int64_t thread = number("thread");
          const std::int64_t seq = number("seq");
          if (thread < 0 || thread >= threads || seq < 0 || seq >= perThread) {
            ++result.foreign;
            return true;
          }
          const auto t = static_cast<std::size_t>(thread);
          if (++seen[t][static_cast<std::size_t>(seq)] > 1) ++result.duplicated;
          if (seq != next[t]) ++result.outOfOrder;
          next[t] = static_cast<int>(seq) + 1;
          return true;
        },
        nullptr);
  });
  for (const auto& counts : seen) result.missing += std::count(counts.begin(), counts.end(), 0);
  return result;
}

// Arg: in memory (0/1).
void BM_EightThreadsThroughTheEntryClass(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12'500;
  const bool inMemory = state.range(0) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(std::string("100,000 events, ") + parentOf(inMemory));
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::resetSharedInstancesForTesting();
    freshHome(parentOf(inMemory));
    oslog::setWritesToStandardError(false);
      // The experiments client must not reach the network.
    setenv(ANMEExperimentServiceOriginVariable.c_str(), "http://127.0.0.1:9", 1);
    VUZUserDefaults(ANMEExperimentSuiteName).setDouble(ns::Clock::now(), ANMEFetchSuccessTimestampKey);
    VUZAnalytics::startWithAppID(kAppID, VUZZadIvuredozuroOriginVivodivu, {});
    drainEntryClass();
    const auto engine = VUZAnalyticsEngine();
    if (!engine || !engine->isEnabled()) std::abort();
    const auto message = remote_config_test::ConfigBuilder(kAppID)
                             .setting("measurement.store.max_stored_events_per_app", "1000000")
                             .setting("measurement.upload.max_events_per_day", "1000000")
                             .setting("measurement.upload.max_public_events_per_day", "1000000")
                             .build();
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      if (!engine->remoteConfigInstance()->updateMeasurementConfig(message)) std::abort();
    });
    state.ResumeTiming();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) VUZAnalytics::logEventWithName("level_up", {{"thread", t}, {"seq", i}});
      });
    }
    for (auto& thread : threads) thread.join();
    drainEntryClass();

    state.PauseTiming();
    const ExactlyOnce result = checkStored(*engine, kThreads, kPerThread);
    if (!result.holds()) {
      state.SkipWithError(("missing " + std::to_string(result.missing) + ", duplicated " +
                           std::to_string(result.duplicated) + ", out of order " + std::to_string(result.outOfOrder) +
                           ", foreign " + std::to_string(result.foreign))
                              .c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
  testsupport::resetSharedInstancesForTesting();
}

BENCHMARK(BM_EventRoad)
    ->ArgsProduct({{0, 100}, {0, 100000}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOneRowInsertTransaction)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateSchedulePerEvent)->Arg(0)->Arg(100000);
BENCHMARK(BM_EightThreadsThroughTheEntryClass)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
