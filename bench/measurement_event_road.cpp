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
// Also the cost the schedule's update adds to each event, and what it costs
// when a write from elsewhere makes it ask the tables; 100,000 events
// logged from 8 threads through the entry class into a store whose daily and
// stored limits are raised, until the last is committed (the case fails
// unless every one is stored once, in the order its thread logged it); one
// event at a time on an idle queue, handed over as the entry class does and
// waited for until committed; each with the default journal and with
// write-ahead logging, beside the bare insert with the same journal. And the
// flood: 8 threads logging through the entry class as fast as they can for a
// while (60 s unless EVENT_ROAD_FLOOD_SECONDS says otherwise): the calls'
// median and 99.9th percentile, the process's peak memory, the drops past
// the bound on what waits, and every event not dropped stored exactly once
// in its thread's order (run it alone for a peak of its own:
// --benchmark_filter=Flood). And the 8 threads and the one event again,
// each in turns with the bare insert, reporting the median of the ratios
// (the figures to judge the road by on a busy machine); the one event also
// beside the hand-over of an empty item to the same worker queue, and beside
// the least any hand-over costs: two bare threads waking each other in turn.
// And a fixed number of events (BM_CountedEvents), for counting the
// instructions one stored event costs under callgrind rather than timing it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BareRawEventInsert.h"
#include "dispatch/Shutdown.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZEventQueueBound.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/pixie/PixieTestSupport.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMETaskManager.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZPersistentDictionary.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "oslog/OSLog.h"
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

// Switches the engine's database to write-ahead logging.
void useWriteAheadLog(VUZMeasurement& engine) {
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    if (!engine.database()->sqliteStore()->sqliteHandle()->enableWriteAheadLog(nullptr)) std::abort();
  });
}

const char* journalOf(bool wal) { return wal ? "WAL" : "default journal"; }

// A started engine over a fresh home, as a restarted process has it.
std::shared_ptr<VUZMeasurement> startEngine(const char* parent, bool editing, int stored) {
  testsupport::resetSharedInstancesForTesting();
  freshHome(parent);
  oslog::setWritesToStandardError(false);
  VUZMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt, VUZAnalytics::entryCalls());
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
      VUZMeasurementTestPeer(*engine).logEventWithOrigin("app", true, "level_up", parameters, ns::Clock::now(), true,
                                                         false, false, nullptr, {});
    }
    waitForWorker(*engine);
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration);
  testsupport::resetSharedInstancesForTesting();
}

// The physical limit: one row of the raw-event shape inserted in its own
// exclusive transaction, through the same SQLite layer, with the same
// journal settings, on a file in the same kind of folder.
// Args: in memory (0/1), write-ahead log (0/1).
void BM_BareOneRowInsertTransaction(benchmark::State& state) {
  const bool inMemory = state.range(0) != 0;
  const bool wal = state.range(1) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(std::string(parentOf(inMemory)) + ", " + journalOf(wal));
  freshHome(parentOf(inMemory));
  const std::string path = VUZFilePathForDatabaseName("bench-bare.sql");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite::removeDatabaseFiles(path, nullptr);
  sqlite::Connection connection;
  if (!connection.open(path, {}, nullptr)) std::abort();
  if (wal && !connection.enableWriteAheadLog(nullptr)) std::abort();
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
    for (auto _ : state) VUZMeasurementTestPeer(*engine).updateSchedule();
  });
  state.SetItemsProcessed(state.iterations());
  testsupport::resetSharedInstancesForTesting();
}

// The schedule when it must ask the tables: after a write the event road did
// not make, the kept inputs are dropped and the next schedule reads the
// queue and the real-time flags afresh. A write that leaves the raw events
// alone (here the daily counts row rewritten as it is, as a user property
// set would write) keeps the newest event time; one that writes a raw event
// row (as a bundling pass deletes them) makes the schedule ask for it, which
// walks every stored row. The write itself is not timed.
// Args: stored raw events, the write (0: daily counts, 1: a raw event).
void BM_UpdateScheduleAfterAnotherWrite(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  const bool rawEvent = state.range(1) != 0;
  state.SetLabel(std::to_string(stored) + " stored, after a write of " +
                 (rawEvent ? "a raw event" : "the daily counts"));
  const auto engine = startEngine("/tmp", false, stored);
  const std::string write =
      rawEvent ? "UPDATE raw_events SET timestamp = timestamp WHERE rowid = (SELECT MAX(rowid) FROM raw_events)"
               : "UPDATE app_metadata SET day = day";
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    const auto store = engine->database()->sqliteStore();
    for (auto _ : state) {
      state.PauseTiming();
      if (!store->executeSQL(write, nullptr)) std::abort();
      state.ResumeTiming();
      VUZMeasurementTestPeer(*engine).updateSchedule();
    }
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

// Each stored numbered event ("level_up" with its thread and number; -1
// where one is missing), in the order of the rows; the start's own events
// are passed over.
void forEachNumberedEvent(VUZMeasurement& engine, const std::function<void(std::int64_t thread, std::int64_t seq)>& f) {
  engine.scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    engine.database()->enumerateRawEventsWithMinimumTimestamp(
        0, 1000,
        [&](const std::shared_ptr<VUZRawEventData>& row) {
          if (row->rawEvent()->name() != "level_up") return true;
          const auto& parameters = row->rawEvent()->parameters();
          const auto number = [&](const char* key) -> std::int64_t {
            const auto found = parameters.find(key);
            const auto value = found == parameters.end() ? nullptr : found->second.ifObject<VUZValue>();
            return value && value->isInt64() ? value->int64Value() : -1;
          };
          f(number("thread"), number("seq"));
          return true;
        },
        nullptr);
  });
}

ExactlyOnce checkStored(VUZMeasurement& engine, int threads, int perThread) {
  ExactlyOnce result;
  std::vector<std::vector<int>> seen(static_cast<std::size_t>(threads), std::vector<int>(static_cast<std::size_t>(perThread)));
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  forEachNumberedEvent(engine, [&](std::int64_t thread, std::int64_t seq) {
    if (thread < 0 || thread >= threads || seq < 0 || seq >= perThread) {
      ++result.foreign;
      return;
    }
    const auto t = static_cast<std::size_t>(thread);
    if (++seen[t][static_cast<std::size_t>(seq)] > 1) ++result.duplicated;
    if (seq != next[t]) ++result.outOfOrder;
    next[t] = static_cast<int>(seq) + 1;
  });
  for (const auto& counts : seen) result.missing += std::count(counts.begin(), counts.end(), 0);
  return result;
}

// Analytics started through the entry class over a fresh home, with room
// for every event of a run; the engine it made.
std::shared_ptr<VUZMeasurement> startThroughTheEntryClass(bool inMemory, bool wal, const char* parent = nullptr) {
  testsupport::resetSharedInstancesForTesting();
  freshHome(parent ? parent : parentOf(inMemory));
  oslog::setWritesToStandardError(false);
  // The experiments client must not reach the network.
  setenv(ANMEExperimentServiceOriginVariable, "http://127.0.0.1:9", 1);
  VUZUserDefaults(ANMEExperimentSuiteName).setDouble(ns::Clock::now(), ANMEFetchSuccessTimestampKey);
  VUZAnalytics::startWithAppID(kAppID, std::string(VUZZadIvuredozuroOriginVivodivu), {});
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
  if (wal) useWriteAheadLog(*engine);
  return engine;
}

// `threads` threads each log `perThread` events numbered by thread and
// sequence through the entry class; returns once all have passed the
// worker queue.
void logNumberedEventsFromThreads(int threads, int perThread) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([t, perThread] {
      for (int i = 0; i < perThread; ++i) VUZAnalytics::logEventWithName("level_up", {{"thread", t}, {"seq", i}});
    });
  }
  for (auto& thread : running) thread.join();
  drainEntryClass();
}

// Whether every numbered event is stored once, in its thread's order; if
// not, the case fails saying what went wrong.
bool storedExactlyOnce(benchmark::State& state, VUZMeasurement& engine, int threads, int perThread) {
  const ExactlyOnce result = checkStored(engine, threads, perThread);
  if (result.holds()) return true;
  state.SkipWithError(("missing " + std::to_string(result.missing) + ", duplicated " +
                       std::to_string(result.duplicated) + ", out of order " + std::to_string(result.outOfOrder) +
                       ", foreign " + std::to_string(result.foreign))
                          .c_str());
  return false;
}

// Args: in memory (0/1), write-ahead log (0/1).
void BM_EightThreadsThroughTheEntryClass(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12'500;
  const bool inMemory = state.range(0) != 0;
  const bool wal = state.range(1) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(std::string("100,000 events until committed, ") + parentOf(inMemory) + ", " + journalOf(wal));
  for (auto _ : state) {
    state.PauseTiming();
    const auto engine = startThroughTheEntryClass(inMemory, wal);
    // Room for all of them: this case measures the stored rate, not the bound.
    VUZEventQueueBound::shared().setLimitsForTesting(kThreads * kPerThread, std::size_t{1} << 40);
    state.ResumeTiming();

    logNumberedEventsFromThreads(kThreads, kPerThread);

    state.PauseTiming();
    VUZEventQueueBound::shared().setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
    if (!storedExactlyOnce(state, *engine, kThreads, kPerThread)) break;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
  testsupport::resetSharedInstancesForTesting();
}

// One event at a time on an idle queue: handed over as the entry class
// hands it, then waited for until its commit has returned.
// Args: in memory (0/1), write-ahead log (0/1).
void BM_OneEventOnAnIdleQueue(benchmark::State& state) {
  const bool inMemory = state.range(0) != 0;
  const bool wal = state.range(1) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(std::string(parentOf(inMemory)) + ", " + journalOf(wal));
  const auto engine = startEngine(parentOf(inMemory), false, 0);
  if (wal) useWriteAheadLog(*engine);
  const ns::Dictionary parameters = parametersOf(2);
  for (auto _ : state) {
    VUZMeasurementTestPeer(*engine).logEventWithOrigin("app", true, "level_up", parameters, ns::Clock::now(), true,
                                                       false, false, nullptr, {});
    waitForWorker(*engine);
  }
  state.SetItemsProcessed(state.iterations());
  testsupport::resetSharedInstancesForTesting();
}

// A fixed number of events, for counting instructions rather than timing
// them (valgrind --tool=callgrind): an engine started as BM_EventRoad starts
// it, in memory, then the events, handed over 50 at a time (batched: the
// worker stores them several per commit) or one at a time, each waited for
// (alone: one commit each). A run of 0 events counts what the start and the
// end cost; the count of N events minus it, over N, is what one stored event
// costs. Args: events, alone (0/1).
void BM_CountedEvents(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const bool alone = state.range(1) != 0;
  if (!usable(state, true)) return;
  state.SetLabel(std::to_string(events) + (alone ? " events one at a time" : " events 50 at a time"));
  for (auto _ : state) {
    const auto engine = startEngine(parentOf(true), false, 0);
    const ns::Dictionary parameters = parametersOf(2);
    for (int i = 0; i < events; ++i) {
      VUZMeasurementTestPeer(*engine).logEventWithOrigin("app", true, "level_up", parameters, ns::Clock::now(), true,
                                                         false, false, nullptr, {});
      if (alone || (i + 1) % kEventsPerIteration == 0) waitForWorker(*engine);
    }
    waitForWorker(*engine);
    testsupport::resetSharedInstancesForTesting();
  }
}

// A histogram of call times: 10 ns steps up to 10 µs, then 16 steps per
// doubling, so that memory stays fixed however many calls are timed.
class CallTimes {
 public:
  void add(std::int64_t nanoseconds) { ++counts_[bucketOf(nanoseconds)]; }
  void merge(const CallTimes& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  }
  std::uint64_t total() const {
    std::uint64_t n = 0;
    for (auto c : counts_) n += c;
    return n;
  }
  // The upper edge (ns) of the bucket holding the fraction's call.
  double quantile(double fraction) const {
    const auto wanted = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total())));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= wanted && seen > 0) return upperEdge(i);
    }
    return upperEdge(counts_.size() - 1);
  }

 private:
  static constexpr std::size_t kLinear = 1000;
  static constexpr std::size_t kLogSteps = 16 * 24;
  static std::size_t bucketOf(std::int64_t ns) {
    if (ns < 10 * static_cast<std::int64_t>(kLinear)) return static_cast<std::size_t>(std::max<std::int64_t>(ns, 0) / 10);
    const double steps = std::log2(static_cast<double>(ns) / (10.0 * kLinear)) * 16;
    return std::min(kLinear + static_cast<std::size_t>(steps), kLinear + kLogSteps - 1);
  }
  static double upperEdge(std::size_t bucket) {
    if (bucket < kLinear) return 10.0 * static_cast<double>(bucket + 1);
    return 10.0 * kLinear * std::exp2(static_cast<double>(bucket - kLinear + 1) / 16);
  }
  std::array<std::uint64_t, kLinear + kLogSteps> counts_{};
};

// The flood: 8 threads log for EVENT_ROAD_FLOOD_SECONDS (60 by default) or
// until 900,000 of their events were taken. Args: in memory (0/1).
void BM_FloodThroughTheEntryClass(benchmark::State& state) {
  constexpr int kThreads = 8;
  const bool inMemory = state.range(0) != 0;
  if (!usable(state, inMemory)) return;
  const char* given = std::getenv("EVENT_ROAD_FLOOD_SECONDS");
  const double seconds = given ? std::atof(given) : 60.0;
  state.SetLabel("at most " + std::to_string(static_cast<int>(seconds)) + " s, " + parentOf(inMemory));
  for (auto _ : state) {
    state.PauseTiming();
    const auto engine = startThroughTheEntryClass(inMemory, false);
    auto& bound = VUZEventQueueBound::shared();
    bound.reportDropsForTesting();
    std::atomic<std::int64_t> reportedDrops{0};
    std::atomic<int> reports{0};
    VUZMeasurementMonitor().setReportObserverForTesting(
        [&](VUZLogLevel, std::int64_t code, const std::string&, const ns::Array& contexts) {
          if (code != 25070 || contexts.empty() || !contexts[0].isInteger()) return;
          reportedDrops += contexts[0].asInteger();
          ++reports;
        });
    state.ResumeTiming();

    // The flood ends after its time or once kMostTaken of its events were
    // taken (not dropped at the bound), whichever comes first: past the
    // daily limit of events (the settings reader holds it at 1,000,000 at
    // most) the engine refuses events by design, and the check below could
    // not tell them from lost ones.
    constexpr std::int64_t kMostTaken = 900'000;
    struct alignas(64) Logged {
      std::atomic<std::int64_t> count{0};
    };
    std::vector<Logged> logging(kThreads);
    std::atomic<bool> stop{false};
    std::vector<CallTimes> times(kThreads);
    std::vector<std::int64_t> calls(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto& mine = times[static_cast<std::size_t>(t)];
        std::int64_t i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          const auto began = std::chrono::steady_clock::now();
          VUZAnalytics::logEventWithName("level_up", {{"thread", t}, {"seq", i}});
          mine.add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
                       .count());
          ++i;
          logging[static_cast<std::size_t>(t)].count.store(i, std::memory_order_relaxed);
        }
        calls[static_cast<std::size_t>(t)] = i;
      });
    }
    const auto floodBegan = std::chrono::steady_clock::now();
    const auto floodEnds = floodBegan + std::chrono::duration<double>(seconds);
    const auto taken = [&] {
      std::int64_t all = 0;
      for (const auto& mine : logging) all += mine.count.load(std::memory_order_relaxed);
      return all - reportedDrops.load() - static_cast<std::int64_t>(bound.unreportedDrops());
    };
    while (std::chrono::steady_clock::now() < floodEnds && taken() < kMostTaken) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    const double flooded = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodBegan).count();
    drainEntryClass();
    state.PauseTiming();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    bound.reportDropsForTesting();
    VUZMeasurementMonitor().setReportObserverForTesting(nullptr);
    CallTimes all;
    for (const auto& mine : times) all.merge(mine);
    std::int64_t logged = 0;
    for (auto n : calls) logged += n;

    // Every stored event of a thread comes after the one before it, once.
    std::int64_t storedCount = 0, outOfOrder = 0, foreign = 0;
    std::vector<std::int64_t> last(kThreads, -1);
    forEachNumberedEvent(*engine, [&](std::int64_t thread, std::int64_t seq) {
      if (thread < 0 || thread >= kThreads || seq < 0) {
        ++foreign;
        return;
      }
      auto& previous = last[static_cast<std::size_t>(thread)];
      if (seq <= previous) ++outOfOrder;
      previous = seq;
      ++storedCount;
    });
    const std::int64_t dropped = reportedDrops.load();
    state.counters["calls"] = static_cast<double>(logged);
    state.counters["stored"] = static_cast<double>(storedCount);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["drop_reports"] = reports.load();
    state.counters["call_median_ns"] = all.quantile(0.5);
    state.counters["call_p999_ns"] = all.quantile(0.999);
    state.counters["call_max_ns"] = all.quantile(1.0);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["flood_s"] = flooded;
    state.counters["stored_per_s"] = static_cast<double>(storedCount) / flooded;
    if (outOfOrder != 0 || foreign != 0 || storedCount + dropped != logged) {
      state.SkipWithError(("out of order or doubled " + std::to_string(outOfOrder) + ", foreign " +
                           std::to_string(foreign) + ", stored " + std::to_string(storedCount) + " + dropped " +
                           std::to_string(dropped) + " != logged " + std::to_string(logged))
                              .c_str());
      break;
    }
    testsupport::resetSharedInstancesForTesting();
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------------------
// The road and its floor taken in turns. The bare insert's own rate moves by
// twofold and more between runs on a shared machine (other work takes the
// cores and the disk), so a ratio of two figures from different moments says
// little. These cases alternate repetitions of the road and of the bare
// insert on the same kind of folder with the same journal (which goes first
// alternates too), take one ratio per pair and report their median, with
// the smallest and largest beside it.

// A bare insert's file beside the road's, with the journal given.
class BareInsertBeside {
 public:
  BareInsertBeside(bool inMemory, bool wal) {
    std::string dir = std::string(parentOf(inMemory)) + "/event-road-bare-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    if (!connection_.open(dir_ + "/bench-bare.sql", {}, nullptr)) std::abort();
    if (wal && !connection_.enableWriteAheadLog(nullptr)) std::abort();
    bench::createBareRawEventsTable(connection_);
    const auto event = VUZEvent::initWithOrigin("app", true, "level_up", ns::Clock::now(), 0, parametersOf(0));
    const auto proto = event->protoEvent();
    NANOClearField(proto, ANMPBEventField::name);
    data_ = *proto->protoBuffer();
  }
  ~BareInsertBeside() {
    connection_.close(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Inserts for about `seconds` (at least `least` rows); seconds per row.
  double secondsPerInsert(double seconds, int least) {
    const auto began = std::chrono::steady_clock::now();
    int rows = 0;
    double elapsed = 0;
    while (rows < least || elapsed < seconds) {
      bench::insertBareRawEvent(connection_, data_, ns::Clock::now());
      ++rows;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    return elapsed / rows;
  }

 private:
  std::string dir_;
  sqlite::Connection connection_;
  ns::Data data_;
};

// Two threads that wake each other in turn through a mutex and a condition
// variable and nothing else: the least a hand-over to another thread and the
// wait for its answer cost on this machine.
class ThreadRoundTrip {
 public:
  ThreadRoundTrip()
      : other_([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
            wake_.wait(lock, [&] { return turn_ != Turn::Idle; });
            if (turn_ == Turn::Stop) return;
            turn_ = Turn::Idle;
            answered_ = true;
            answer_.notify_one();
          }
        }) {}
  ~ThreadRoundTrip() {
    {
      std::lock_guard lock(mutex_);
      turn_ = Turn::Stop;
    }
    wake_.notify_one();
    other_.join();
  }
  // Round trips for about `seconds` (at least `least`); seconds per round trip.
  double secondsPerRoundTrip(double seconds, int least) {
    const auto began = std::chrono::steady_clock::now();
    int trips = 0;
    double elapsed = 0;
    while (trips < least || elapsed < seconds) {
      {
        std::lock_guard lock(mutex_);
        turn_ = Turn::Go;
        answered_ = false;
      }
      wake_.notify_one();
      {
        std::unique_lock lock(mutex_);
        answer_.wait(lock, [&] { return answered_; });
      }
      ++trips;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    return elapsed / trips;
  }

 private:
  enum class Turn { Idle, Go, Stop };
  std::mutex mutex_;
  std::condition_variable wake_, answer_;
  Turn turn_ = Turn::Idle;
  bool answered_ = false;
  std::thread other_;
};

void reportRatios(benchmark::State& state, std::vector<double> ratios, const char* name) {
  std::sort(ratios.begin(), ratios.end());
  state.counters[std::string(name) + "_median"] = ratios[ratios.size() / 2];
  state.counters[std::string(name) + "_min"] = ratios.front();
  state.counters[std::string(name) + "_max"] = ratios.back();
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 8 threads through the entry class (10,000 events per repetition, each
// checked stored once in its thread's order) against the bare insert for
// about half a second, in turns: durable events/s of the road over the bare
// insert's rows/s. Short turns, so that both sides of a pair see the same
// load.
// Args: in memory (0/1), write-ahead log (0/1).
void BM_EightThreadsBesideTheBareInsert(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1'250;
  constexpr int kRepetitions = 9;
  constexpr double kBareSeconds = 0.5;
  const bool inMemory = state.range(0) != 0;
  const bool wal = state.range(1) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(std::string("road/bare events/s, median of 9 pairs, ") + parentOf(inMemory) + ", " + journalOf(wal));
  for (auto _ : state) {
    BareInsertBeside bare(inMemory, wal);
    std::vector<double> ratios, roadRates, bareRates;
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
      const auto engine = startThroughTheEntryClass(inMemory, wal);
      VUZEventQueueBound::shared().setLimitsForTesting(kThreads * kPerThread, std::size_t{1} << 40);
      const bool bareFirst = repetition % 2 == 0;
      double bareSeconds = 0;
      if (bareFirst) bareSeconds = bare.secondsPerInsert(kBareSeconds, 20);
      const auto began = std::chrono::steady_clock::now();
      logNumberedEventsFromThreads(kThreads, kPerThread);
      const double roadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (!bareFirst) bareSeconds = bare.secondsPerInsert(kBareSeconds, 20);
      VUZEventQueueBound::shared().setLimitsForTesting(VUZEventQueueMaxEvents, VUZEventQueueMaxBytes);
      if (!storedExactlyOnce(state, *engine, kThreads, kPerThread)) break;
      const double roadRate = kThreads * kPerThread / roadSeconds;
      roadRates.push_back(roadRate);
      bareRates.push_back(1.0 / bareSeconds);
      ratios.push_back(roadRate * bareSeconds);
    }
    if (static_cast<int>(ratios.size()) < kRepetitions) break;  // a repetition failed its check
    reportRatios(state, ratios, "ratio");
    state.counters["road_per_s"] = medianOf(roadRates);
    state.counters["bare_per_s"] = medianOf(bareRates);
  }
  testsupport::resetSharedInstancesForTesting();
}

// One event at a time on an idle queue (handed over as the entry class
// hands it, waited for until committed) against the bare insert, in turns
// of about a fifth of a second each: the road's time per event over the
// bare insert's. Beside both, in the same turns, the hand-over alone: an
// empty item handed to the same worker queue and waited for the same way,
// the two thread wake-ups no worker that spares its caller the commit can
// avoid (ratio_beside_handover: the road over the bare insert plus that),
// and the bare round trip of two threads (roundtrip_us), the floor of that
// hand-over.
// Args: in memory (0/1), write-ahead log (0/1).
void BM_OneEventBesideTheBareInsert(benchmark::State& state) {
  constexpr int kRepetitions = 21;
  constexpr double kTurnSeconds = 0.2;
  constexpr int kLeast = 5;
  const bool inMemory = state.range(0) != 0;
  const bool wal = state.range(1) != 0;
  if (!usable(state, inMemory)) return;
  state.SetLabel(std::string("road/bare time per event, median of 21 pairs, ") + parentOf(inMemory) + ", " +
                 journalOf(wal));
  const auto engine = startEngine(parentOf(inMemory), false, 0);
  if (wal) useWriteAheadLog(*engine);
  const ns::Dictionary parameters = parametersOf(2);
  const auto roadTurn = [&] {
    const auto began = std::chrono::steady_clock::now();
    int events = 0;
    double elapsed = 0;
    while (events < kLeast || elapsed < kTurnSeconds) {
      VUZMeasurementTestPeer(*engine).logEventWithOrigin("app", true, "level_up", parameters, ns::Clock::now(), true,
                                                         false, false, nullptr, {});
      waitForWorker(*engine);
      ++events;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    return elapsed / events;
  };
  const auto handOverTurn = [&] {
    const auto began = std::chrono::steady_clock::now();
    int items = 0;
    double elapsed = 0;
    while (items < kLeast || elapsed < kTurnSeconds) {
      engine->scheduler()->scheduleOnWorkerQueueBlockID("bench", [] {});
      waitForWorker(*engine);
      ++items;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    return elapsed / items;
  };
  for (auto _ : state) {
    BareInsertBeside bare(inMemory, wal);
    ThreadRoundTrip roundTrip;
    std::vector<double> ratios, besideHandOver, roadTimes, bareTimes, handOverTimes, roundTripTimes;
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
      double road = 0, floor = 0, handOver = 0, trip = 0;
      if (repetition % 2 == 0) {
        floor = bare.secondsPerInsert(kTurnSeconds, kLeast);
        trip = roundTrip.secondsPerRoundTrip(kTurnSeconds, kLeast);
        handOver = handOverTurn();
        road = roadTurn();
      } else {
        road = roadTurn();
        handOver = handOverTurn();
        trip = roundTrip.secondsPerRoundTrip(kTurnSeconds, kLeast);
        floor = bare.secondsPerInsert(kTurnSeconds, kLeast);
      }
      roundTripTimes.push_back(trip * 1e6);
      ratios.push_back(road / floor);
      besideHandOver.push_back(road / (floor + handOver));
      roadTimes.push_back(road * 1e6);
      bareTimes.push_back(floor * 1e6);
      handOverTimes.push_back(handOver * 1e6);
    }
    reportRatios(state, ratios, "ratio");
    state.counters["ratio_beside_handover_median"] = medianOf(besideHandOver);
    state.counters["road_us"] = medianOf(roadTimes);
    state.counters["bare_us"] = medianOf(bareTimes);
    state.counters["handover_us"] = medianOf(handOverTimes);
    state.counters["roundtrip_us"] = medianOf(roundTripTimes);
  }
  testsupport::resetSharedInstancesForTesting();
}

// ---------------------------------------------------------------------------
// A disk that refuses the engine's writes. The case runs only when
// EVENT_ROAD_SMALL_DISK names the folder of a small file system of its own
// (a tmpfs: mount -t tmpfs -o size=128m tmpfs <folder>), which it fills and
// frees itself. 8 threads log paced numbered events through the entry class
// for EVENT_ROAD_FULL_SECONDS (10 by default), once with space and once
// with the file system full: the process's CPU time of each, and their
// ratio. Over the full run, counted by the kernel's file events, the
// openings of the database's journal (each an attempt at a write) and the
// attempts at the monitor's preferences file, with the shortest time
// between two. A persistent dictionary changed as the disk is full: how
// long after the disk frees its change is in its file, with no further
// change. Then 5 s with 8 kB left: how often the monitor's preferences file
// was tried and replaced. Once the disk is free: every event stored before
// is still there, every stored event once and in its thread's order, and
// logged = stored + dropped (told) + lost in a refused round (each told by
// a data-loss line, which any event the engine logs itself may add to). Last, with the disk full again, how
// long the ordered end takes.

// Fills the file system of `folder` up to `leave` bytes free (a filler
// file); answers its path.
std::string fillDisk(const std::string& folder, std::size_t leave) {
  const std::string path = folder + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<char> chunk(64 * 1024, 'x');
  std::size_t written = 0;
  for (std::size_t size = chunk.size(); size >= 512;) {
    const ssize_t n = ::write(fd, chunk.data(), size);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else {
      size /= 2;
    }
  }
  if (leave > 0 && ::ftruncate(fd, static_cast<off_t>(written > leave ? written - leave : 0)) != 0) std::abort();
  ::fsync(fd);
  ::close(fd);
  return path;
}

// Counts, through the kernel's file events, the openings of the database's
// journal (each an attempt at a write), and the attempts at the monitor's
// preferences file (each write, landed or refused, opens its lock file
// first) with the shortest time between two, and its replacements.
class FileEvents {
 public:
  FileEvents(const std::string& databaseFolder, const std::string& preferencesFolder) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) std::abort();
    inotify_add_watch(fd_, databaseFolder.c_str(), IN_OPEN);
    inotify_add_watch(fd_, preferencesFolder.c_str(), IN_OPEN | IN_MOVED_TO);
    const std::string monitorFile = std::string(VUZMonitorSuiteName) + ".plist";
    thread_ = std::thread([this, monitorFile] {
      alignas(inotify_event) char buffer[16 * 1024];
      std::chrono::steady_clock::time_point lastAttempt;
      while (!stop_.load()) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          const std::string name = event->len ? event->name : "";
          if ((event->mask & IN_OPEN) && name.ends_with("-journal")) ++journals_;
          if ((event->mask & IN_OPEN) && name == "." + monitorFile + ".lock") {
            const auto now = std::chrono::steady_clock::now();
            if (monitorAttempts_.load() > 0) {
              const double gap = std::chrono::duration<double>(now - lastAttempt).count();
              if (gap < shortestMonitorGap_.load()) shortestMonitorGap_ = gap;
            }
            lastAttempt = now;
            ++monitorAttempts_;
          }
          if ((event->mask & IN_MOVED_TO) && name == monitorFile) ++monitorWrites_;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    });
  }
  ~FileEvents() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::int64_t journals() const { return journals_.load(); }
  std::int64_t monitorAttempts() const { return monitorAttempts_.load(); }
  std::int64_t monitorWrites() const { return monitorWrites_.load(); }
  // The shortest time between two attempts at the monitor's file since the
  // last call (1e9: fewer than two).
  double takeShortestMonitorGap() { return shortestMonitorGap_.exchange(1e9); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> journals_{0};
  std::atomic<std::int64_t> monitorAttempts_{0};
  std::atomic<std::int64_t> monitorWrites_{0};
  std::atomic<double> shortestMonitorGap_{1e9};
  std::thread thread_;
};

// 8 threads log numbered events, each one every 2 ms, for `seconds`; the
// process's CPU seconds meanwhile. `next` carries each thread's numbers on.
double paceEightThreads(double seconds, std::vector<std::int64_t>& next) {
  const auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double began = cpu();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto due = std::chrono::steady_clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        VUZAnalytics::logEventWithName("level_up", {{"thread", t}, {"seq", next[static_cast<std::size_t>(t)]++}});
        due += std::chrono::milliseconds(2);
        std::this_thread::sleep_until(due);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  return cpu() - began;
}

void BM_EightThreadsOnAFullDisk(benchmark::State& state) {
  const char* disk = std::getenv("EVENT_ROAD_SMALL_DISK");
  if (!disk) {
    state.SkipWithError("EVENT_ROAD_SMALL_DISK names no small file system");
    return;
  }
  const char* given = std::getenv("EVENT_ROAD_FULL_SECONDS");
  const double seconds = given ? std::atof(given) : 10.0;
  state.SetLabel(std::to_string(static_cast<int>(seconds)) + " s, 8 threads, an event every 2 ms each");
  for (auto _ : state) {
    std::vector<std::int64_t> next(8, 0);
    auto engine = startThroughTheEntryClass(true, false, disk);
    ns::UserDefaults::resetForTest();  // the preferences live in this home too
    const double withSpace = paceEightThreads(seconds, next);
    drainEntryClass();

    // The same file system, full.
    engine = startThroughTheEntryClass(true, false, disk);
    ns::UserDefaults::resetForTest();
    // The drops told, and the data-loss lines of events whose writes the
    // disk refused (their daily counts, their raw event row), as the monitor
    // the start made hears them.
    std::atomic<std::int64_t> dropped{0};
    std::atomic<std::int64_t> notRecorded{0};
    VUZMeasurementMonitor().setReportObserverForTesting(
        [&](VUZLogLevel, std::int64_t code, const std::string&, const ns::Array& contexts) {
          if (code == 25070 && !contexts.empty() && contexts[0].isInteger()) dropped += contexts[0].asInteger();
          if (code == 23054 || code == 23061 || code == 23063 || code == 23071) ++notRecorded;
        });
    std::string databaseFolder;
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      databaseFolder = std::filesystem::path(engine->database()->sqliteStore()->sqliteHandle()->path()).parent_path();
    });
    std::fill(next.begin(), next.end(), 0);
    paceEightThreads(1, next);  // stored before the disk fills
    drainEntryClass();
    std::int64_t storedBefore = 0;
    for (auto n : next) storedBefore += n;
    VUZEventQueueBound::shared().reportDropsForTesting();
    const std::int64_t droppedBefore = dropped.load();
    const std::int64_t notRecordedBefore = notRecorded.load();
    auto dictionary = VUZPersistentDictionary::initWithFileName("bench-refused");
    const std::string preferences = ns::preferencesDirectory();
    std::filesystem::create_directories(preferences);
    VUZUserDefaults(VUZMonitorSuiteName).setInteger(1, "bench");  // the file the monitor replaces

    std::string filler = fillDisk(disk, 0);
    FileEvents files(databaseFolder, preferences);
    const std::vector<std::int64_t> firstFull = next;
    dictionary->setInteger(7, "changed while full");
    const double full = paceEightThreads(seconds, next);
    const std::int64_t journals = files.journals();
    const double monitorPerSecondFull = static_cast<double>(files.monitorAttempts()) / seconds;
    const double monitorGapFull = files.takeShortestMonitorGap();
    drainEntryClass();

    // The disk frees: the dictionary's change lands on its own, the waiting
    // events are stored.
    std::filesystem::remove(filler);
    const auto freed = std::chrono::steady_clock::now();
    double landed = -1;
    while (std::chrono::steady_clock::now() - freed < std::chrono::seconds(10)) {
      const auto bytes = ns::FileManager::contentsAtPath(dictionary->filePath(), nullptr);
      const auto value = bytes ? ns::PropertyList::read(*bytes, nullptr) : std::nullopt;
      if (value && value->isDictionary() && value->asDictionary().contains("changed while full")) {
        landed = std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (VUZEventQueueBound::shared().waitingEvents() > 0 &&
           std::chrono::steady_clock::now() - freed < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drainEntryClass();

    // 8 kB left: how often the monitor's file is tried and replaced.
    filler = fillDisk(disk, 8 * 1024);
    const std::vector<std::int64_t> firstNearlyFull = next;
    const std::int64_t monitorAttemptsBefore = files.monitorAttempts();
    const std::int64_t monitorWritesBefore = files.monitorWrites();
    files.takeShortestMonitorGap();
    paceEightThreads(5, next);
    const double monitorPerSecond = static_cast<double>(files.monitorAttempts() - monitorAttemptsBefore) / 5;
    const double monitorWritesPerSecond = static_cast<double>(files.monitorWrites() - monitorWritesBefore) / 5;
    const double monitorGap = files.takeShortestMonitorGap();
    std::filesystem::remove(filler);
    const auto freedAgain = std::chrono::steady_clock::now();
    while (VUZEventQueueBound::shared().waitingEvents() > 0 &&
           std::chrono::steady_clock::now() - freedAgain < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drainEntryClass();
    VUZEventQueueBound::shared().reportDropsForTesting();
    std::int64_t logged = 0;
    for (auto n : next) logged += n;
    std::int64_t stored = 0, doubled = 0, outOfOrder = 0, keptBefore = 0, storedOfFull = 0;
    std::vector<std::set<std::int64_t>> seen(8);
    std::vector<std::int64_t> last(8, -1);
    forEachNumberedEvent(*engine, [&](std::int64_t thread, std::int64_t seq) {
      if (thread < 0 || thread >= 8) return;
      const auto t = static_cast<std::size_t>(thread);
      ++stored;
      if (!seen[t].insert(seq).second) ++doubled;
      if (seq <= last[t]) ++outOfOrder;
      last[t] = seq;
      if (seq < firstFull[t]) ++keptBefore;
      if (seq >= firstFull[t] && seq < firstNearlyFull[t]) ++storedOfFull;
    });
    std::int64_t loggedFull = 0;
    for (std::size_t t = 0; t < 8; ++t) loggedFull += firstNearlyFull[t] - firstFull[t];
    const std::int64_t droppedDuring = dropped.load() - droppedBefore;
    const std::int64_t notRecordedDuring = notRecorded.load() - notRecordedBefore;

    // Full again: the ordered end.
    filler = fillDisk(disk, 0);
    paceEightThreads(1, next);
    const auto endBegan = std::chrono::steady_clock::now();
    VUZShutdownMeasurement();
    const double endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - endBegan).count();
    std::filesystem::remove(filler);
    VUZMeasurementMonitor().setReportObserverForTesting(nullptr);

    state.counters["cpu_space_s"] = withSpace;
    state.counters["cpu_full_s"] = full;
    state.counters["cpu_full_over_space"] = full / withSpace;
    state.counters["journals_full"] = static_cast<double>(journals);
    state.counters["monitor_tries_per_s_full"] = monitorPerSecondFull;
    state.counters["monitor_shortest_gap_s_full"] = monitorGapFull;
    state.counters["monitor_tries_per_s_8kB_left"] = monitorPerSecond;
    state.counters["monitor_writes_per_s_8kB_left"] = monitorWritesPerSecond;
    state.counters["monitor_shortest_gap_s_8kB_left"] = monitorGap;
    state.counters["dictionary_landed_s"] = landed;
    state.counters["logged"] = static_cast<double>(logged);
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["logged_full"] = static_cast<double>(loggedFull);
    state.counters["stored_of_full"] = static_cast<double>(storedOfFull);
    state.counters["dropped_told"] = static_cast<double>(droppedDuring);
    state.counters["lost_in_refused_rounds"] = static_cast<double>(logged - stored - droppedDuring);
    state.counters["data_loss_told"] = static_cast<double>(notRecordedDuring);
    state.counters["stored_before_kept"] = static_cast<double>(keptBefore);
    state.counters["stored_before"] = static_cast<double>(storedBefore);
    state.counters["doubled"] = static_cast<double>(doubled);
    state.counters["out_of_order"] = static_cast<double>(outOfOrder);
    state.counters["end_s"] = endSeconds;
  }
  dispatch::shutdown::resetForTesting();
  testsupport::resetSharedInstancesForTesting();
}

BENCHMARK(BM_EventRoad)
    ->ArgsProduct({{0, 100}, {0, 100000}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOneRowInsertTransaction)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneEventOnAnIdleQueue)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountedEvents)->ArgsProduct({{0, 4000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateSchedulePerEvent)->Arg(0)->Arg(100000);
BENCHMARK(BM_UpdateScheduleAfterAnotherWrite)
    ->ArgsProduct({{0, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EightThreadsThroughTheEntryClass)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightThreadsBesideTheBareInsert)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneEventBesideTheBareInsert)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightThreadsOnAFullDisk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodThroughTheEntryClass)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
