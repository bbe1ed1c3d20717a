// The second half of an event's road: bundling and the upload, through the
// engine, against the local upload collector answering 204.
//  - Bundling: one bundle of 1,000 raw events of 20 parameters each, with
//    2,000 other event names in the aggregates, without and with 100
//    audiences of 10 event filters on the events' name. Beside it, its floor:
//    reading the same 1,000 rows from SQLite, gzip of the bundle made, and a
//    bare transaction inserting it.
//  - An upload pass of 100 queued bundles (10 such events each) in one
//    batch, from the queue to the collector's 204 and the rows deleted.
//    Beside it, in the same run, what its parts cost at the least: reading
//    the same 100 rows from SQLite, gzip of the same batch, and a loopback
//    POST of the same compressed bytes through the same network client to
//    the same collector. The counters say the bytes on the wire per event.
//  - Draining 10,000 queued bundles, 100 to a batch (the default limits).
//  - A bundle ahead of 100,000 rows of another template, without and with
//    an index on the raw events' fingerprint.
// On the disk (/tmp), with the real clock; the main queue is pumped while a
// request is in flight, as the URL session's delegate calls come there.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RarureUtilities/DUVGzip.h"
#include "RarureUtilities/DUVNetwork.h"
#include "RarureUtilities/DUVReachabilityChecker.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "measurement/consent/AudienceTestSupport.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "oslog/OSLog.h"
#include "services/LocalServer.h"
#include "services/UploadCollector.h"
#include "sqlite/Connection.h"
#include "sqlite/Transaction.h"
#include "testsupport/SharedInstances.h"

namespace {

const std::string kAppID = "1:42:macos:bench";

void failed(int line) {
  std::fprintf(stderr, "measurement_upload: check failed at line %d\n", line);
  std::abort();
}
#define check(condition) ((condition) ? (void)0 : failed(__LINE__))

// A fresh home for each case; all are removed at exit.
void freshHome() {
  static std::vector<std::string> homes;
  std::string dir = "/tmp/upload-bench-XXXXXX";
  check(mkdtemp(dir.data()) != nullptr);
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

// The application's bundle, whose identifier every bundle carries.
void useMainBundle() {
  const std::string path = std::string(getenv("TARVOLEN_HOME")) + "/Bundle";
  std::filesystem::create_directories(path);
  const auto plist = ns::PropertyList::write(ns::Value(ns::Dictionary{{"CFBundleIdentifier", "net.tarvolen.vpn"},
                                                                      {"CFBundleShortVersionString", "2.4.1"}}),
                                             ns::PropertyList::Format::XML, nullptr);
  check(plist && ns::FileManager::writeAtomically(path + "/Info.plist", *plist, nullptr));
  ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(path));
}

ns::Dictionary twentyParameters() {
  ns::Dictionary parameters;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "param_" + std::to_string(i);
    switch (i % 3) {
      case 0: parameters.emplace(name, "value " + std::to_string(i)); break;
      case 1: parameters.emplace(name, std::int64_t{i} * 1000003); break;
      default: parameters.emplace(name, i * 0.25); break;
    }
  }
  return parameters;
}

// An engine over a fresh home talking to an in-process collector, with one
// logged event of 20 parameters kept (with its template) to copy from.
class Road {
 public:
  explicit Road(const std::vector<std::pair<std::string, std::string>>& settings) {
    testsupport::resetSharedInstancesForTesting();
    freshHome();
    useMainBundle();
    oslog::setWritesToStandardError(false);
    server_ = std::make_unique<services::LocalServer>();
    server_->mount(std::string(services::UploadCollector::kPath), collector_.handler());
    setenv("TARVOLEN_ORIGIN_UPLOAD", server_->origin().c_str(), 1);
    setenv("TARVOLEN_ORIGIN_CONFIG", server_->origin().c_str(), 1);
    VUZMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
    engine_ = VUZMeasurement::sharedInstance();
    check(engine_ && (wait(), engine_->isEnabled()));

    auto config = remote_config_test::ConfigBuilder(kAppID)
                      .setting("measurement.store.max_stored_events_per_app", "1000000")
                      .setting("measurement.upload.max_events_per_day", "1000000")
                      .setting("measurement.upload.max_public_events_per_day", "1000000");
    for (const auto& [key, value] : settings) config.setting(key, value);
    const auto message = config.build();
    onWorker([&] {
      check(engine_->remoteConfigInstance()->updateMeasurementConfig(message));
      check(database().updateRemoteConfigSuccessfulTimestamp(ns::Clock::now(), nullptr));
      sql("DELETE FROM raw_events");
      sql("DELETE FROM raw_events_metadata");
    });
    // No alarm of its own during a case: the last success is now.
    engine_->persistedConfig()->setLastSuccessfulUploadTimestamp(ns::Clock::now());
    engine_->logEventWithOrigin("app", true, "level_up", twentyParameters(), ns::Clock::now(), true, false, false,
                                nullptr, {});
    onWorker([&] {
      sql("CREATE TABLE bench_raw AS SELECT name, timestamp, metadata_fingerprint, data, is_realtime FROM raw_events");
      sql("CREATE TABLE bench_meta AS SELECT metadata_fingerprint, metadata FROM raw_events_metadata");
      sql("DELETE FROM raw_events");
    });
  }
  ~Road() {
    engine_.reset();
    testsupport::resetSharedInstancesForTesting();
    server_.reset();
  }

  VUZMeasurement& engine() { return *engine_; }
  VUZDatabase& database() { return *engine_->database(); }
  services::UploadCollector& collector() { return collector_; }
  std::string databasePath() const { return VUZFilePathForDatabaseName("rarure-app-measurement.sql"); }

  void wait() { onWorker([] {}); }
  void onWorker(const std::function<void()>& work) {
    engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", work);
  }
  // On the worker queue.
  void sql(const std::string& statement) { check(database().sqliteStore()->executeSQL(statement, nullptr)); }
  std::int64_t count(const std::string& table) {
    std::int64_t n = -1;
    onWorker([&] { n = database().sqliteStore()->numberForQuery("SELECT count(*) FROM " + table, {}, nullptr)->asInteger(); });
    return n;
  }

  // `n` copies of the kept event, in one clock hour, under its template.
  void addRawEvents(int n) {
    onWorker([&] {
      sql("INSERT OR IGNORE INTO raw_events_metadata (metadata_fingerprint, metadata) SELECT * FROM bench_meta");
      sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
          ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
          "SELECT r.name, r.timestamp, r.metadata_fingerprint, r.data, r.is_realtime FROM n, bench_raw AS r");
    });
  }
  bool bundle() {
    bool made = false;
    onWorker([&] { made = engine_->bundleRawEvents(); });
    return made;
  }
  // Keeps the queue as it is, to put back with restoreQueue (`copies` times over).
  void keepQueue() {
    onWorker([&] {
      sql("CREATE TABLE bench_queue AS SELECT data, bundle_end_timestamp, is_realtime, retry_count, events_count "
          "FROM queue ORDER BY rowid");
    });
  }
  void restoreQueue(int copies = 1) {
    onWorker([&] {
      sql("DELETE FROM queue");
      sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(copies) +
          ") INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count, events_count) "
          "SELECT q.data, q.bundle_end_timestamp, q.is_realtime, q.retry_count, q.events_count FROM n, bench_queue AS q");
    });
  }

  void connect() {
    checker_ = DUVReachabilityChecker::initWithReachabilityDelegate({}, "127.0.0.1");
    engine_->network()->reachability(*checker_, kDUVReachabilityConnected);
  }
  // One upload pass, and the batches it drains, until the queue is empty.
  void uploadUntilEmpty() {
    onWorker([&] { engine_->uploadData(); });
    check(dispatch::runloop::pumpMainUntil(
        [&] {
          bool done = false;
          onWorker([&] {
            done = !engine_->isNetworkRequestPending() &&
                   database().isQueuedBundleTableEmpty(nullptr).value_or(false);
          });
          return done;
        },
        600));
  }

 private:
  std::unique_ptr<services::LocalServer> server_;
  services::UploadCollector collector_;
  std::shared_ptr<VUZMeasurement> engine_;
  std::shared_ptr<DUVReachabilityChecker> checker_;
};

// ---------------------------------------------------------------------------
// Bundling

// 1,000 such events fit one bundle (the default byte limit takes some 200).
const std::vector<std::pair<std::string, std::string>> kOneBundle = {
    {"measurement.upload.max_batch_size", "10485760"}};

void addAggregateNames(Road& road, int n) {
  road.onWorker([&] {
    road.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
             ") INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
             "SELECT 'event_' || i, i, 0, 1700000000 FROM n");
  });
}

void addAudiences(Road& road, int audiences, int filters) {
  std::vector<std::shared_ptr<ANMPBAudience>> definitions;
  for (int a = 1; a <= audiences; ++a) {
    std::vector<std::shared_ptr<ANMPBEventFilter>> eventFilters;
    for (int f = 0; f < filters; ++f) {
      eventFilters.push_back(audience_test::eventFilter(
          f, "level_up", {audience_test::on("param_1", audience_test::greaterThan(std::to_string(f)))}));
    }
    definitions.push_back(audience_test::audience(a, eventFilters));
  }
  road.onWorker([&] { check(road.engine().audience()->updateAudiences(definitions)); });
  check(road.count("event_filters") == audiences * filters);
}

// Arg: audiences (0 or 100, of 10 filters each).
void BM_Bundle1000Events(benchmark::State& state) {
  const int audiences = static_cast<int>(state.range(0));
  state.SetLabel("20 params, 2,000 names, " + std::to_string(audiences) + " audiences x 10 filters");
  Road road(kOneBundle);
  addAggregateNames(road, 2000);
  if (audiences > 0) addAudiences(road, audiences, 10);
  for (auto _ : state) {
    state.PauseTiming();
    road.onWorker([&] { road.sql("DELETE FROM queue"); });
    road.addRawEvents(1000);
    state.ResumeTiming();
    check(road.bundle());
  }
  check(road.count("raw_events") == 0);
  state.SetItemsProcessed(state.iterations() * 1000);
}

// The floor of the same bundle: its 1,000 rows read from SQLite, the bundle
// made gzip-compressed, and a bare transaction inserting it.
void BM_Bundle1000EventsFloor(benchmark::State& state) {
  Road road(kOneBundle);
  road.addRawEvents(1000);
  ns::Data bundleBytes;
  std::int64_t fingerprint = 0;
  road.onWorker([&] {
    fingerprint = *road.database().nextMetadataFingerprintToProcess(nullptr);
  });
  check(road.bundle());
  road.onWorker([&] {
    const auto rows = road.database().queryBundlesWithCountLimit(1, 1 << 30, nullptr);
    check(rows && rows->size() == 1);
    bundleBytes = *rows->front().bundle->protoBuffer();
  });
  road.addRawEvents(1000);

  sqlite::Connection connection;
  check(connection.open(road.databasePath(), {}, nullptr));
  check(connection.exec("CREATE TABLE IF NOT EXISTS bench_floor (data BLOB NOT NULL)", nullptr));
  std::size_t read = 0;
  for (auto _ : state) {
    sqlite::Statement select = connection.cached(
        "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT 1000", nullptr);
    check(select && select.bindInteger(1, fingerprint));
    read = 0;
    while (select.step(nullptr) == sqlite::Step::Row) read += select.blob(4).size() + select.text(1).size();
    select = sqlite::Statement();
    const auto compressed = duv_dataByGzippingData(bundleBytes);
    check(compressed.has_value());
    sqlite::Transaction transaction(connection);
    check(transaction.begin(sqlite::Transaction::Kind::Exclusive, nullptr));
    sqlite::Statement insert = connection.cached("INSERT INTO bench_floor (data) VALUES (?)", nullptr);
    check(insert && insert.bindBlob(1, *compressed) && insert.run(nullptr));
    insert = sqlite::Statement();
    check(transaction.commit(nullptr));
    benchmark::DoNotOptimize(read);
  }
  state.counters["bundle_bytes"] = static_cast<double>(bundleBytes.size());
  state.SetItemsProcessed(state.iterations() * 1000);
}

// The index on the raw events' fingerprint: a bundle of 100 events ahead of
// 100,000 rows of another template, without and with it. Without it, both
// the reading of the run (which looks past its last row for more of its
// template) and the question whether rows of the template are left walk
// every row behind it.
void BM_BundleAhead100000Rows(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  state.SetLabel(indexed ? "fingerprint index" : "no index");
  Road road(kOneBundle);
  road.onWorker([&] {
    road.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
             "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, is_realtime) "
             "SELECT 1000000 + i, r.name, r.timestamp, 7, r.data, r.is_realtime FROM n, bench_raw AS r");
    if (!indexed) road.sql("DROP INDEX raw_events_metadata_fingerprint");
  });
  for (auto _ : state) {
    state.PauseTiming();
    road.onWorker([&] {
      road.sql("DELETE FROM queue");
      road.sql("INSERT OR IGNORE INTO raw_events_metadata (metadata_fingerprint, metadata) SELECT * FROM bench_meta");
      road.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
               "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, is_realtime) "
               "SELECT i, r.name, r.timestamp, r.metadata_fingerprint, r.data, r.is_realtime FROM n, bench_raw AS r");
    });
    state.ResumeTiming();
    check(road.bundle());
  }
  check(road.count("raw_events") == 100000);
  state.SetItemsProcessed(state.iterations() * 100);
}

// ---------------------------------------------------------------------------
// The upload pass

// 100 bundles of 10 events each, queued; one batch takes them all.
std::unique_ptr<Road> roadWithHundredBundles() {
  auto road = std::make_unique<Road>(std::vector<std::pair<std::string, std::string>>{
      {"measurement.upload.max_events_per_bundle", "10"},
      {"measurement.upload.max_bundles", "100"},
      {"measurement.upload.max_batch_size", "10485760"}});
  road->addRawEvents(1000);
  while (road->bundle()) {
  }
  check(road->count("queue") == 100);
  road->keepQueue();
  road->connect();
  return road;
}

void BM_UploadPass100Bundles(benchmark::State& state) {
  const auto road = roadWithHundredBundles();
  for (auto _ : state) {
    state.PauseTiming();
    road->collector().clear();
    road->restoreQueue();
    state.ResumeTiming();
    road->uploadUntilEmpty();
  }
  const auto uploads = road->collector().uploads();
  check(uploads.size() == 1 && uploads[0].bundles.size() == 100);
  state.counters["wire_bytes_per_event"] = static_cast<double>(uploads[0].request.body.size()) / 1000;
  state.counters["batch_bytes_per_event"] = static_cast<double>(uploads[0].inflatedSize) / 1000;
  state.SetItemsProcessed(state.iterations() * 100);
}

// The same 100 rows read from SQLite.
void BM_UploadFloorQueueRead(benchmark::State& state) {
  const auto road = roadWithHundredBundles();
  sqlite::Connection connection;
  check(connection.open(road->databasePath(), {}, nullptr));
  for (auto _ : state) {
    sqlite::Statement select = connection.cached("SELECT rowid, * FROM queue ORDER BY rowid ASC LIMIT 100", nullptr);
    check(static_cast<bool>(select));
    std::size_t read = 0;
    while (select.step(nullptr) == sqlite::Step::Row) read += select.blob(1).size();
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// The batch the pass sends, once: its encoding and its gzip.
ns::Data sentBatch(Road& road) {
  road.collector().clear();
  road.restoreQueue();
  road.uploadUntilEmpty();
  const auto uploads = road.collector().uploads();
  check(uploads.size() == 1 && uploads[0].batch);
  return *uploads[0].batch->protoBuffer();
}

void BM_UploadFloorGzip(benchmark::State& state) {
  const auto road = roadWithHundredBundles();
  const ns::Data batch = sentBatch(*road);
  for (auto _ : state) benchmark::DoNotOptimize(duv_dataByGzippingData(batch));
  state.counters["batch_bytes"] = static_cast<double>(batch.size());
  state.SetItemsProcessed(state.iterations() * 100);
}

// The same batch POSTed (gzipped by the client, as the upload does) to the
// same collector over the loopback, waiting for the 204.
void BM_UploadFloorLoopbackPost(benchmark::State& state) {
  const auto road = roadWithHundredBundles();
  const ns::Data batch = sentBatch(*road);
  const auto network = road->engine().network();
  const auto url = ns::URL::URLWithString(std::string(getenv("TARVOLEN_ORIGIN_UPLOAD")) + "/a");
  const auto queue = dispatch::Queue::serial("bench.post");
  for (auto _ : state) {
    state.PauseTiming();
    road->collector().clear();
    state.ResumeTiming();
    std::atomic<bool> done{false};
    check(network->postURL(url, {}, batch, queue, false,
                           [&done](std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data>,
                                   std::optional<ns::Error>) {
                             check(response && response->statusCode() == 204);
                             done = true;
                           })
              .has_value());
    check(dispatch::runloop::pumpMainUntil([&] { return done.load(); }, 60));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// ---------------------------------------------------------------------------
// Draining

void BM_Drain10000Bundles(benchmark::State& state) {
  Road road({});
  road.addRawEvents(1);
  check(road.bundle());
  road.keepQueue();
  road.connect();
  for (auto _ : state) {
    state.PauseTiming();
    road.collector().clear();
    road.restoreQueue(10000);
    state.ResumeTiming();
    road.uploadUntilEmpty();
  }
  state.counters["batches"] = static_cast<double>(road.collector().uploadCount());
  state.SetItemsProcessed(state.iterations() * 10000);
}

BENCHMARK(BM_Bundle1000Events)->Arg(0)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bundle1000EventsFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundleAhead100000Rows)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadPass100Bundles)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFloorQueueRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFloorGzip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFloorLoopbackPost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain10000Bundles)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
