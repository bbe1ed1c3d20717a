#pragma once
// Helpers of the measurement database's tests and benchmarks (header only):
// settings that answer chosen values, a fixture over a fresh home with the
// database open and the clock frozen, and makers of events and bundles.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/StorageTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace database_test {

// The settings the database reads: chosen keys answer the given value
// (seconds for time settings), every other key its default.
class TestSettings : public VUZRemoteSettings {
 public:
  // Changes what the key answers.
  void set(const std::string& key, ns::Value value) {
    values[key] = std::move(value);
    settingsDidChange();
  }
  ns::Value numberFromCacheWithKey(const std::string& key, const ns::Value& defaultValue, const ns::Value& maxValue,
                                   const ns::Value& minValue, const NumberBlock& block) override {
    const auto found = values.find(key);
    if (found != values.end()) return found->second;
    return VUZRemoteSettings::numberFromCacheWithKey(key, defaultValue, maxValue, minValue, block);
  }

 private:
  std::map<std::string, ns::Value> values;
};

inline std::string describe(const ns::Error& e) {
  return e.domain + " " + std::to_string(e.code) + ": " + e.localizedDescription();
}

// A frozen "now": 2023-11-14T22:13:20Z.
inline constexpr double kNow = 1700000000.0;

// Bundle-level metadata: an app ID and a platform text that tells templates apart.
inline std::shared_ptr<ANMPBMeasurementBundle> metadataBundle(const std::string& tag) {
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
  NANOSetString(bundle, ANMPBMeasurementBundleField::app_id, "1:1234567890:ios:" + tag);
  NANOSetString(bundle, ANMPBMeasurementBundleField::platform, "ios-" + tag);
  return bundle;
}

// The metadata with the events and an end time, as the bundler makes it.
inline std::shared_ptr<ANMPBMeasurementBundle> bundleOf(const std::shared_ptr<ANMPBMeasurementBundle>& metadata,
                                                        const std::vector<std::shared_ptr<VUZEvent>>& events,
                                                        double endTimestamp) {
  auto bundle = ANMPBMeasurementBundle::initWithMessageInfo(metadata->messageInfo());
  ns::Array protos;
  for (const auto& event : events) protos.emplace_back(event->protoEvent());
  NANOSetArray(bundle, ANMPBMeasurementBundleField::events, protos);
  NANOSetInt64(bundle, ANMPBMeasurementBundleField::end_timestamp_millis, VUZMillisecondsFromSeconds(endTimestamp));
  return bundle;
}

inline std::shared_ptr<VUZEvent> event(const std::string& name, const ns::Dictionary& parameters,
                                       double timestamp = kNow, const std::string& origin = "app") {
  return VUZEvent::initWithOrigin(origin, false, name, timestamp, 0, parameters);
}

inline ns::Value int64Value(std::int64_t v) { return ns::Value(VUZValue::initWithInt64(v)); }
inline ns::Value stringValue(const std::string& v) { return ns::Value(VUZValue::initWithString(ns::Value(v))); }
inline ns::Value doubleValue(double v) { return ns::Value(VUZValue::initWithDouble(v)); }

// Every test starts as a fresh process over an empty home, with the clock
// frozen at kNow, settings it can change and the database open.
class DatabaseTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    MeasurementCoreTest::SetUp();
    ns::Clock::setNow(kNow);
    settings_ = std::make_shared<TestSettings>();
    VUZSetEngineAnswers({.remoteSettings = settings_});
    // A lock another connection holds makes a test wait this long, not the production time-out.
    VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(200);
    db_ = open();
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    db_.reset();
    // Stale-data housekeeping wrote its time into the persisted state: put it
    // on disk now, so that no delayed write outlives the test and its home.
    if (const auto config = VUZPersistedConfig::sharedInstance()) {
      config->synchronizeToDisk();
      config->cancelScheduledSynchronize();
    }
    VUZSetEngineAnswers({});
    VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(std::nullopt);
    MeasurementCoreTest::TearDown();
  }

  static std::string path() { return VUZFilePathForDatabaseName(VUZDatabaseFileName); }

  std::shared_ptr<VUZDatabase> open(ns::Error* error = nullptr) {
    ns::Error e;
    auto db = VUZDatabase::initWithDatabaseName(std::string(VUZDatabaseFileName), VUZPersistedConfig::sharedInstance(), &e);
    if (error) *error = e;
    return db;
  }

  std::int64_t count(const std::string& table, const std::string& where = "") {
    ns::Error e;
    const auto n = db_->sqliteStore()->numberForQuery(
        "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where), {}, &e);
    EXPECT_TRUE(n) << describe(e);
    return n ? n->asInteger() : -1;
  }

  void exec(const std::string& sql) {
    ns::Error e;
    ASSERT_TRUE(db_->sqliteStore()->executeSQL(sql, &e)) << sql << ": " << describe(e);
  }

  std::vector<VUZRecord> rows(const std::string& query, const ns::Array& parameters = {}) {
    ns::Error e;
    auto records = db_->sqliteStore()->recordsForQuery(query, parameters, &e);
    EXPECT_TRUE(records) << query << ": " << describe(e);
    return records.value_or(std::vector<VUZRecord>{});
  }

  std::int64_t diagnosticsCount(const std::string& name, const std::string& metadata) {
    const auto found = rows("SELECT count FROM diagnostics_signals WHERE signal_name = ? AND metadata = ?",
                            {name, metadata});
    return found.empty() ? 0 : found.front().at("count").asInteger();
  }

  std::shared_ptr<TestSettings> settings_;
  std::shared_ptr<VUZDatabase> db_;
};

}  // namespace database_test
