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
// Also the cost the schedule's update adds to each event.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "foundation/Date.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/pixie/PixieTestSupport.h"
#include "measurement/proto/ANMPBFields.h"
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
  VUZMeasurement::setHooksForTesting({});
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

// What the schedule's update costs each stored event, on the worker queue.
void BM_UpdateSchedulePerEvent(benchmark::State& state) {
  const auto engine = startEngine("/tmp", false, 0);
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    for (auto _ : state) engine->updateSchedule();
  });
  state.SetItemsProcessed(state.iterations());
  testsupport::resetSharedInstancesForTesting();
}

BENCHMARK(BM_EventRoad)
    ->ArgsProduct({{0, 100}, {0, 100000}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOneRowInsertTransaction)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateSchedulePerEvent);

}  // namespace
