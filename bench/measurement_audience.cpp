// Audience evaluation in one bundling run: 1,000 events evaluated against the
// stored audience definitions, with one timestamps cache for the run and the
// whole run inside one database transaction, as bundling does it. Two
// configurations: the default limits (100 audiences of 10 filters) and the
// largest the settings allow (500 audiences of 100 filters).
//
// The filters are spread over ten event names (so each event meets a tenth
// of them), each with one parameter condition; a third are dynamic, a fifth
// are sequence filters. The results are emptied before each run.
//
// Beside it, the physical limit: the same run's database work alone, through
// the same SQLite layer on the same file: per event the indexed query of the
// filter rows of its name (every row stepped, its blob read), one read of the
// result row of each audience those filters belong to, and the writes the
// evaluator makes for that event, in a savepoint of their own as the
// evaluator's are: the same audiences' rows, each as large as
// the evaluator's (they grow through the run as the sequence filters' times
// accumulate in them; "result_bytes" gives their size at its end). The rows'
// sizes are taken from one evaluator run before timing. And the two again,
// in turns on the same database, reporting the median of the ratios (the
// figure to judge the evaluation by on a busy machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BenchHome.h"
#include "foundation/Date.h"
#include "measurement/consent/AudienceTestSupport.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/consent/VUZAudienceTimestampsCache.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "oslog/OSLog.h"
#include "sqlite/DatabaseFiles.h"
#include "sqlite/Transaction.h"

namespace {

using namespace audience_test;

constexpr double kNow = 1700000000.0;
constexpr int kEvents = 1000;
constexpr int kEventNames = 10;

std::string eventName(int i) { return "event_" + std::to_string(i % kEventNames); }

// A database holding `audiences` x `filters` event filters, the results table empty.
std::shared_ptr<VUZDatabase> databaseWithDefinitions(int audiences, int filters) {
  static bench::TempHome home;
  oslog::setWritesToStandardError(false);
  ns::Clock::setNow(kNow);
  const std::string name = "bench-audience.sql";
  sqlite::removeDatabaseFiles(VUZFilePathForDatabaseName(name), nullptr);
  auto db = VUZDatabase::initWithDatabaseName(name, VUZPersistedConfig::sharedInstance(), nullptr);
  if (!db) std::abort();
  std::vector<std::shared_ptr<VUZEventFilter>> rows;
  for (int a = 0; a < audiences; ++a) {
    for (int f = 0; f < filters; ++f) {
      const Flags flags{f % 3 == 0, f % 5 == 0, false};
      rows.push_back(eventFilterRow(a, eventFilter(f, eventName(a + f), {on("value", greaterThan(std::to_string(f % 20)))},
                                                   nullptr, flags)));
    }
  }
  if (!db->performTransaction([&] { return db->updateEventFilters(rows, nullptr); })) std::abort();
  return db;
}

void emptyResults(VUZDatabase& db) {
  if (!db.sqliteStore()->deleteAllRecordsFromTableWithName("audience_filter_values", nullptr)) std::abort();
}

void label(benchmark::State& state) {
  state.SetLabel(std::to_string(state.range(0)) + " audiences x " + std::to_string(state.range(1)) + " filters");
}

std::vector<ns::Dictionary> eventParameters() {
  std::vector<ns::Dictionary> parameters;
  for (int v = 0; v < 20; ++v) parameters.push_back({{"value", ns::Value(int64Value(v))}});
  return parameters;
}

std::vector<std::shared_ptr<VUZEventAggregates>> eventCounts() {
  std::vector<std::shared_ptr<VUZEventAggregates>> counts;
  for (int i = 0; i < kEventNames; ++i) counts.push_back(aggregates(eventName(i), 100, 10));
  return counts;
}

// One bundling run's evaluation of the 1,000 events, in one transaction.
void evaluateRun(VUZDatabase& db, VUZAudience& audience, const std::vector<ns::Dictionary>& parameters,
                 const std::vector<std::shared_ptr<VUZEventAggregates>>& counts) {
  const auto cache = std::make_shared<VUZAudienceTimestampsCache>();
  const bool evaluated = db.performTransaction([&] {
    for (int i = 0; i < kEvents; ++i) {
      if (!audience.evaluateFiltersForEventName(eventName(i), parameters[i % 20], counts[i % kEventNames], kNow + i,
                                                cache)) {
        return false;
      }
    }
    return true;
  });
  if (!evaluated) std::abort();
}

void BM_EvaluateBundlingRun(benchmark::State& state) {
  label(state);
  const auto db = databaseWithDefinitions(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto audience = VUZAudience::initWithDatabase(db);
  const std::vector<ns::Dictionary> parameters = eventParameters();
  const std::vector<std::shared_ptr<VUZEventAggregates>> counts = eventCounts();

  for (auto _ : state) {
    state.PauseTiming();
    emptyResults(*db);
    state.ResumeTiming();
    evaluateRun(*db, *audience, parameters, counts);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  // What each event rewrites per audience it touches, at the end of a run.
  const auto results = db->allFilterResults(nullptr);
  if (!results || results->empty()) std::abort();
  double bytes = 0;
  for (const auto& [_, result] : *results) bytes += static_cast<double>(result->currentResults()->size());
  state.counters["result_bytes"] = bytes / static_cast<double>(results->size());
}

// The evaluator's writes of one run: per event, each written audience and
// the size of the row written for it, in the order written.
struct Write {
  std::int64_t audienceID;
  std::size_t bytes;
};

std::vector<std::vector<Write>> evaluatorWrites(const std::shared_ptr<VUZDatabase>& db,
                                                const std::vector<ns::Dictionary>& parameters,
                                                const std::vector<std::shared_ptr<VUZEventAggregates>>& counts) {
  sqlite::Connection& connection = *db->sqliteStore()->sqliteHandle();
  const auto exec = [&](const std::string& sql) {
    if (!connection.exec(sql, nullptr)) std::abort();
  };
  exec("CREATE TEMP TABLE bench_event (i INTEGER)");
  exec("INSERT INTO bench_event VALUES (0)");
  exec("CREATE TEMP TABLE bench_writes (i INTEGER, audience_id INTEGER, bytes INTEGER)");
  exec("CREATE TEMP TRIGGER bench_capture AFTER INSERT ON main.audience_filter_values BEGIN "
       "INSERT INTO bench_writes SELECT i, NEW.audience_id, length(NEW.current_results) FROM bench_event; END");
  emptyResults(*db);
  const auto audience = VUZAudience::initWithDatabase(db);
  const auto cache = std::make_shared<VUZAudienceTimestampsCache>();
  const bool evaluated = db->performTransaction([&] {
    for (int i = 0; i < kEvents; ++i) {
      exec("UPDATE bench_event SET i = " + std::to_string(i));
      if (!audience->evaluateFiltersForEventName(eventName(i), parameters[i % 20], counts[i % kEventNames], kNow + i,
                                                 cache)) {
        return false;
      }
    }
    return true;
  });
  if (!evaluated) std::abort();
  std::vector<std::vector<Write>> writes(kEvents);
  sqlite::Statement rows = connection.cached("SELECT i, audience_id, bytes FROM bench_writes ORDER BY rowid", nullptr);
  while (rows.step(nullptr) == sqlite::Step::Row) {
    writes[static_cast<std::size_t>(rows.integer(0))].push_back(
        {rows.integer(1), static_cast<std::size_t>(rows.integer(2))});
  }
  rows = sqlite::Statement();
  exec("DROP TRIGGER bench_capture");
  exec("DROP TABLE bench_writes");
  exec("DROP TABLE bench_event");
  return writes;
}

// The physical limit: the run's database work without decoding, evaluating
// or encoding. Its rows are `row`'s first bytes, as many as the evaluator wrote.
void floorRun(sqlite::Connection& connection, const std::vector<std::vector<Write>>& writes, const ns::Data& row) {
  sqlite::Transaction transaction(connection);
  if (!transaction.begin(sqlite::Transaction::Kind::Exclusive, nullptr)) std::abort();
  std::size_t bytes = 0;
  for (int i = 0; i < kEvents; ++i) {
    std::set<std::int64_t> audiences;
    sqlite::Statement filters =
        connection.cached("SELECT audience_id, filter_id, data FROM event_filters WHERE event_name = ?", nullptr);
    if (!filters || !filters.bindText(1, eventName(i))) std::abort();
    while (filters.step(nullptr) == sqlite::Step::Row) {
      audiences.insert(filters.integer(0));
      bytes += filters.blob(2).size();
    }
    filters = sqlite::Statement();
    for (std::int64_t audienceID : audiences) {
      sqlite::Statement read =
          connection.cached("SELECT current_results FROM audience_filter_values WHERE audience_id = ?", nullptr);
      if (!read || !read.bindInteger(1, audienceID)) std::abort();
      if (read.step(nullptr) == sqlite::Step::Row) bytes += read.blob(0).size();
    }
    // The evaluator's writes of one event are all or nothing: a savepoint
    // of their own inside the run's transaction.
    const auto& eventWrites = writes[static_cast<std::size_t>(i)];
    sqlite::Savepoint savepoint(connection);
    if (!eventWrites.empty() && !savepoint.begin(nullptr)) std::abort();
    for (const Write& write : eventWrites) {
      sqlite::Statement statement = connection.cached(
          "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results, previous_results) "
          "VALUES (?, ?, NULL)",
          nullptr);
      if (!statement || !statement.bindInteger(1, write.audienceID) ||
          !statement.bindBlob(2, row.data(), write.bytes) || !statement.run(nullptr)) {
        std::abort();
      }
    }
    if (savepoint.active() && !savepoint.release(nullptr)) std::abort();
  }
  if (!transaction.commit(nullptr)) std::abort();
  benchmark::DoNotOptimize(bytes);
}

// A row as large as the largest the evaluator wrote.
ns::Data largestRow(const std::vector<std::vector<Write>>& writes) {
  std::size_t largest = 0;
  for (const auto& event : writes) {
    for (const Write& write : event) largest = std::max(largest, write.bytes);
  }
  return ns::Data(largest, 0x55);
}

void BM_BareFilterReadsAndResultWrites(benchmark::State& state) {
  label(state);
  const auto db = databaseWithDefinitions(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<std::vector<Write>> writes = evaluatorWrites(db, eventParameters(), eventCounts());
  const ns::Data row = largestRow(writes);
  sqlite::Connection& connection = *db->sqliteStore()->sqliteHandle();

  for (auto _ : state) {
    state.PauseTiming();
    emptyResults(*db);
    state.ResumeTiming();
    floorRun(connection, writes, row);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The evaluation and its floor taken in turns on the same database (which
// goes first alternates), one ratio per pair, their median reported with the
// smallest and largest: CPU-bound runs of many seconds each move with the
// machine's other work, so figures from different moments say little.
// Args: audiences, filters per audience, pairs.
void BM_EvaluateBesideTheFloor(benchmark::State& state) {
  label(state);
  const int pairs = static_cast<int>(state.range(2));
  const auto db = databaseWithDefinitions(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<ns::Dictionary> parameters = eventParameters();
  const std::vector<std::shared_ptr<VUZEventAggregates>> counts = eventCounts();
  const std::vector<std::vector<Write>> writes = evaluatorWrites(db, parameters, counts);
  const ns::Data row = largestRow(writes);
  sqlite::Connection& connection = *db->sqliteStore()->sqliteHandle();
  const auto audience = VUZAudience::initWithDatabase(db);
  const auto timed = [&](const auto& run) {
    emptyResults(*db);
    const auto began = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  for (auto _ : state) {
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
      double evaluation = 0, floor = 0;
      const auto evaluate = [&] { evaluation = timed([&] { evaluateRun(*db, *audience, parameters, counts); }); };
      const auto bare = [&] { floor = timed([&] { floorRun(connection, writes, row); }); };
      if (pair % 2 == 0) {
        bare();
        evaluate();
      } else {
        evaluate();
        bare();
      }
      ratios.push_back(evaluation / floor);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
  }
}

// Args: audiences, filters per audience.
BENCHMARK(BM_EvaluateBundlingRun)->Args({100, 10})->Args({500, 100})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFilterReadsAndResultWrites)
    ->Args({100, 10})
    ->Args({500, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Args: audiences, filters per audience, pairs.
BENCHMARK(BM_EvaluateBesideTheFloor)
    ->Args({100, 10, 21})
    ->Args({500, 100, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
