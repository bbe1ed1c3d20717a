// The second half of an event's road: bundling and the upload, through the
// engine, against the local upload collector answering 204.
//  - Bundling: one bundle of 1,000 raw events of 20 parameters each, with
//    2,000 other event names in the aggregates, without and with 100
//    audiences of 10 event filters on the events' name. Beside it, its floor:
//    the same SQLite reads, writes and deletes a pass must make, the bundle
//    encoded once by hand from the stored bytes, and one gzip.
//  - An upload pass of 100 queued bundles (10 such events each) in one
//    batch, from the queue to the collector's 204 and the rows deleted; the
//    pass and its floor upload the same queued rows, made once per run.
//    Beside it, its floor: the same 100 rows read and inflated, the batch
//    encoded once by hand, POSTed (gzipped once by the client) through the
//    same network client to the same collector, and the rows deleted. The
//    counters say the bytes on the wire per event.
//  - Draining 10,000 queued bundles, 100 to a batch (the default limits).
//  - A bundle ahead of 100,000 rows of another template, without and with
//    an index on the raw events' fingerprint.
// Each case has a home of its own inside one temporary folder of the run
// (TMPDIR, removed at its end), with the real clock; the main queue is
// pumped while a request is in flight, as the URL session's delegate calls
// come there.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "BenchHome.h"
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
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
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

// A fresh home for each case, inside the run's temporary folder.
void freshHome() {
  static const bench::TempHome run;
  std::string dir = run.path() + "/case-XXXXXX";
  check(mkdtemp(dir.data()) != nullptr);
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
    VUZMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt, VUZAnalytics::entryCalls());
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
    VUZMeasurementTestPeer(*engine_).persistedConfig()->setLastSuccessfulUploadTimestamp(ns::Clock::now());
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "level_up", twentyParameters(), ns::Clock::now(),
                                                        true, false, false, nullptr, {});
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
    onWorker([&] { made = VUZMeasurementTestPeer(*engine_).bundleRawEvents(); });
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
    VUZMeasurementTestPeer(*engine_).network()->reachability(*checker_, kDUVReachabilityConnected);
  }
  // One upload pass, and the batches it drains, until the queue is empty.
  void uploadUntilEmpty() {
    onWorker([&] { VUZMeasurementTestPeer(*engine_).uploadData(); });
    check(dispatch::runloop::pumpMainUntil(
        [&] {
          bool done = false;
          onWorker([&] {
            done = !VUZMeasurementTestPeer(*engine_).isNetworkRequestPending() &&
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
  road.onWorker([&] { check(VUZMeasurementTestPeer(road.engine()).audience()->updateAudiences(definitions)); });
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

// Appends the protocol-buffer wire form the floors write by hand.
class Wire {
 public:
  explicit Wire(ns::Data& out) : out_(out) {}
  void varint(std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  void int64Field(std::uint32_t tag, std::int64_t value) {
    varint(std::uint64_t{tag} << 3);
    varint(static_cast<std::uint64_t>(value));
  }
  // The key and length of a length-delimited field of `length` bytes.
  void delimited(std::uint32_t tag, std::size_t length) {
    varint((std::uint64_t{tag} << 3) | 2);
    varint(length);
  }
  void bytes(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  ns::Data& out_;
};

std::size_t varintSize(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// The bytes of an int64 field (key and value) and of a length-delimited field's key.
std::size_t int64FieldSize(std::uint32_t tag, std::int64_t value) {
  return varintSize(std::uint64_t{tag} << 3) + varintSize(static_cast<std::uint64_t>(value));
}
std::size_t delimitedSize(std::uint32_t tag, std::size_t length) {
  return varintSize(std::uint64_t{tag} << 3) + varintSize(length) + length;
}

std::uint32_t bundleTag(std::int32_t field) { return nano::kSchemaMeasurementBundle.fields[field].tag; }
std::uint32_t eventTag(std::int32_t field) { return nano::kSchemaEvent.fields[field].tag; }

// The floor of the same bundle: the least a bundling pass does with SQLite
// and zlib, in one transaction on the engine's own connection (on its
// worker queue, as bundling runs). It reads the oldest row's
// template, the 1,000 rows of the run and the template's stored bytes, and
// the name's aggregate row and the app metadata, which it writes back. The
// bundle is encoded once, by hand: the template's bytes, then each event as
// its stored encoding (the event without its name) behind its name and
// ahead of its previous time, then the bundle's indices and times. It is
// gzipped once and inserted; the run's rows are deleted, and the template
// with them once none of its rows is left.
void BM_Bundle1000EventsFloor(benchmark::State& state) {
  Road road(kOneBundle);
  road.addRawEvents(1000);
  check(road.bundle());  // the name's aggregate row, as the measured bundling finds it

  sqlite::Connection& connection = *road.database().sqliteStore()->sqliteHandle();
  const auto prepare = [&](const char* sql) {
    sqlite::Statement statement = connection.cached(sql, nullptr);
    check(static_cast<bool>(statement));
    return statement;
  };
  ns::Data bundle;
  std::size_t compressedBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    road.onWorker([&] { road.sql("DELETE FROM queue"); });
    road.addRawEvents(1000);
    state.ResumeTiming();
    road.onWorker([&] {
      sqlite::Transaction transaction(connection);
      check(transaction.begin(sqlite::Transaction::Kind::Exclusive, nullptr));
      sqlite::Statement next = prepare("SELECT metadata_fingerprint FROM raw_events ORDER BY rowid ASC LIMIT 1");
      check(next.step(nullptr) == sqlite::Step::Row);
      const std::int64_t fingerprint = next.integer(0);
      next = sqlite::Statement();

      sqlite::Statement metadata = prepare("SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?");
      check(metadata.bindInteger(1, fingerprint) && metadata.step(nullptr) == sqlite::Step::Row);
      bundle.clear();
      Wire out(bundle);
      out.bytes(metadata.blob(0));
      metadata = sqlite::Statement();

      sqlite::Statement rows = prepare(
          "SELECT rowid AS rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?");
      check(rows.bindInteger(1, fingerprint) && rows.bindInteger(2, 1001));
      std::int64_t lastRowID = 0;
      std::string name;
      std::int64_t last = 0;
      std::int64_t first = 0;
      int count = 0;
      for (; rows.step(nullptr) == sqlite::Step::Row; ++count) {
        lastRowID = rows.integer(0);
        const std::string text = rows.text(1);
        const std::int64_t millis = rows.integer(2) * 1000;
        const auto data = rows.blob(4);
        if (count == 0) {
          name = text;
          first = millis;
        }
        const std::int64_t previous = count == 0 ? millis : last;
        const std::size_t body = delimitedSize(eventTag(ANMPBEventField::name), text.size()) + data.size() +
                                 int64FieldSize(eventTag(ANMPBEventField::previous_timestamp_millis), previous);
        out.delimited(bundleTag(ANMPBMeasurementBundleField::events), body);
        out.delimited(eventTag(ANMPBEventField::name), text.size());
        out.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        out.bytes(data);
        out.int64Field(eventTag(ANMPBEventField::previous_timestamp_millis), previous);
        last = millis;
      }
      rows = sqlite::Statement();
      check(count == 1000);

      sqlite::Statement aggregates = prepare("SELECT * FROM events WHERE name = ?");
      check(aggregates.bindText(1, name) && aggregates.step(nullptr) == sqlite::Step::Row);
      aggregates = prepare(
          "UPDATE events SET lifetime_count = lifetime_count + ?, current_bundle_count = current_bundle_count + ?, "
          "last_fire_timestamp = ? WHERE name = ?");
      check(aggregates.bindInteger(1, count) && aggregates.bindInteger(2, count) && aggregates.bindInteger(3, last) &&
            aggregates.bindText(4, name) && aggregates.run(nullptr));
      aggregates = sqlite::Statement();

      sqlite::Statement app = prepare(
          "SELECT last_bundle_index, last_delivery_index, last_bundle_start_timestamp, last_bundle_end_timestamp, "
          "last_diagnostics_signal_upload_timestamp FROM app_metadata WHERE rowid = 1");
      check(app.step(nullptr) == sqlite::Step::Row);
      const std::int64_t bundleIndex = app.integer(0) + count;
      app = prepare(
          "UPDATE app_metadata SET last_bundle_index = ?, last_delivery_index = last_delivery_index + 1, "
          "last_bundle_start_timestamp = ?, last_bundle_end_timestamp = ? WHERE rowid = 1");
      check(app.bindInteger(1, bundleIndex) && app.bindInteger(2, first / 1000) && app.bindInteger(3, last / 1000) &&
            app.run(nullptr));
      app = sqlite::Statement();
      out.int64Field(bundleTag(ANMPBMeasurementBundleField::bundle_index), bundleIndex);
      out.int64Field(bundleTag(ANMPBMeasurementBundleField::start_timestamp_millis), first);
      out.int64Field(bundleTag(ANMPBMeasurementBundleField::end_timestamp_millis), last);

      const auto compressed = duv_dataByGzippingData(bundle);
      check(compressed.has_value());
      compressedBytes = compressed->size();
      sqlite::Statement insert = prepare(
          "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count, events_count) "
          "VALUES (?, ?, 0, 0, ?)");
      check(insert.bindBlob(1, *compressed) && insert.bindInteger(2, last) && insert.bindInteger(3, count) &&
            insert.run(nullptr));
      insert = sqlite::Statement();

      sqlite::Statement cleanup = prepare("DELETE FROM raw_events WHERE rowid <= ?");
      check(cleanup.bindInteger(1, lastRowID) && cleanup.run(nullptr));
      cleanup = prepare("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)");
      check(cleanup.bindInteger(1, fingerprint) && cleanup.step(nullptr) == sqlite::Step::Row);
      const bool left = cleanup.integer(0) != 0;
      cleanup = prepare("DELETE FROM raw_events_metadata WHERE metadata_fingerprint = ?");
      check(left || (cleanup.bindInteger(1, fingerprint) && cleanup.run(nullptr)));
      cleanup = sqlite::Statement();
      check(transaction.commit(nullptr));
    });
  }
  check(road.count("raw_events") == 0);
  state.counters["bundle_bytes"] = static_cast<double>(bundle.size());
  state.counters["stored_bytes"] = static_cast<double>(compressedBytes);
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

// The queued rows of the first hundred bundles this run made. The bundles
// carry times of the real clock (the kept event's, the bundling's), so two
// makings differ in their bytes and in how well they compress; the pass and
// its floor upload these same rows, so that their ratio compares like with
// like.
std::vector<std::vector<sqlite::Value>>& uploadBenchQueuedRows() {
  static std::vector<std::vector<sqlite::Value>> rows;
  return rows;
}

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
  road->onWorker([&] {
    sqlite::Connection& connection = *road->database().sqliteStore()->sqliteHandle();
    auto& kept = uploadBenchQueuedRows();
    const char* columns = "data, bundle_end_timestamp, is_realtime, retry_count, events_count";
    if (kept.empty()) {
      sqlite::Statement select =
          connection.cached(std::string("SELECT ") + columns + " FROM queue ORDER BY rowid", nullptr);
      check(static_cast<bool>(select));
      while (select.step(nullptr) == sqlite::Step::Row) {
        std::vector<sqlite::Value> row;
        for (int i = 0; i < 5; ++i) row.push_back(select.value(i));
        kept.push_back(std::move(row));
      }
      return;
    }
    road->sql("DELETE FROM queue");
    for (const auto& row : kept) {
      sqlite::Statement insert = connection.cached(
          std::string("INSERT INTO queue (") + columns + ") VALUES (?, ?, ?, ?, ?)", nullptr);
      check(insert && insert.bindAll(row) && insert.run(nullptr));
    }
  });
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

// The floor of the same pass: the least it does with SQLite, zlib and the
// network. It reads the same 100 queued rows and inflates each stored
// bundle once; the batch is encoded once, by hand: each bundle's inflated
// bytes behind its key and length, followed by the two fields the pass
// stamps on every bundle (library version and upload time); the reads and
// the deletes run on the engine's connection on its worker queue. The network
// client gzips it once and POSTs it over the loopback to the same collector;
// after its 204 the 100 rows are deleted in one transaction.
void BM_UploadPass100BundlesFloor(benchmark::State& state) {
  const auto road = roadWithHundredBundles();
  const auto network = VUZMeasurementTestPeer(road->engine()).network();
  const auto url = ns::URL::URLWithString(std::string(getenv("TARVOLEN_ORIGIN_UPLOAD")) + "/a");
  const auto queue = dispatch::Queue::serial("bench.post");
  const std::uint32_t bundlesTag = nano::kSchemaMeasurementBatch.fields[ANMPBMeasurementBatchField::bundles].tag;
  const std::uint32_t versionTag = bundleTag(ANMPBMeasurementBundleField::uploading_library_version);
  const std::uint32_t uploadTag = bundleTag(ANMPBMeasurementBundleField::upload_timestamp_millis);
  sqlite::Connection& connection = *road->database().sqliteStore()->sqliteHandle();
  ns::Data batch;
  for (auto _ : state) {
    state.PauseTiming();
    road->collector().clear();
    road->restoreQueue();
    state.ResumeTiming();
    const std::int64_t uploadMillis = VUZMillisecondsFromSeconds(ns::Clock::now());
    const std::size_t stamps = int64FieldSize(versionTag, 1) + int64FieldSize(uploadTag, uploadMillis);
    batch.clear();
    Wire out(batch);
    std::vector<std::int64_t> rowIDs;
    road->onWorker([&] {
      sqlite::Statement select = connection.cached(
          "SELECT rowid AS rowid, data, retry_count, events_count FROM queue ORDER BY rowid ASC LIMIT ?", nullptr);
      check(select && select.bindInteger(1, 100));
      while (select.step(nullptr) == sqlite::Step::Row) {
        rowIDs.push_back(select.integer(0));
        const auto bundle = duv_dataByInflatingGzippedData(select.blob(1));
        check(bundle.has_value());
        out.delimited(bundlesTag, bundle->size() + stamps);
        out.bytes(*bundle);
        out.int64Field(versionTag, 1);
        out.int64Field(uploadTag, uploadMillis);
      }
      select = sqlite::Statement();
    });
    check(rowIDs.size() == 100);

    std::atomic<bool> done{false};
    check(network->postURL(url, {}, batch, queue, false,
                           [&done](std::shared_ptr<ns::HTTPURLResponse> response, std::optional<ns::Data>,
                                   std::optional<ns::Error>) {
                             check(response && response->statusCode() == 204);
                             done = true;
                           })
              .has_value());
    check(dispatch::runloop::pumpMainUntil([&] { return done.load(); }, 60));

    road->onWorker([&] {
      sqlite::Transaction transaction(connection);
      check(transaction.begin(sqlite::Transaction::Kind::Exclusive, nullptr));
      std::string sql = "DELETE FROM queue WHERE rowid IN (?";
      for (std::size_t i = 1; i < rowIDs.size(); ++i) sql += ",?";
      sql += ")";
      sqlite::Statement remove = connection.cached(sql, nullptr);
      check(static_cast<bool>(remove));
      for (std::size_t i = 0; i < rowIDs.size(); ++i) check(remove.bindInteger(static_cast<int>(i) + 1, rowIDs[i]));
      check(remove.run(nullptr));
      remove = sqlite::Statement();
      check(transaction.commit(nullptr));
    });
  }
  check(road->count("queue") == 0);
  state.counters["batch_bytes_per_event"] = static_cast<double>(batch.size()) / 1000;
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
BENCHMARK(BM_UploadPass100BundlesFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain10000Bundles)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
