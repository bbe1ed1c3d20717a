// The storage of one event: the raw row and its metadata template, the daily
// limits, the real-time decision, the stored-events limit, writes that fail,
// the first-open state that outlasts the transaction, and purchases of
// subscriptions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "measurement/core/VUZScheduler.h"
#include "testsupport/KilledWriter.h"

#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

using core_test::MonitorReports;
using sdk_test::StoredEvent;

class StorageTest : public sdk_test::EventRoadTest {
 protected:
  // The stored templates: fingerprint and bytes.
  std::vector<std::pair<std::int64_t, ns::Data>> templates() {
    std::vector<std::pair<std::int64_t, ns::Data>> out;
    worker([&] {
      const auto rows = db().sqliteStore()->recordsForQuery(
          "SELECT metadata_fingerprint, metadata FROM raw_events_metadata", {}, nullptr);
      for (const auto& row : rows.value_or(std::vector<VUZRecord>{})) {
        out.emplace_back(row.at("metadata_fingerprint").asInteger(), row.at("metadata").asData());
      }
    });
    return out;
  }
  std::vector<ns::Data> rawData() {
    std::vector<ns::Data> out;
    worker([&] {
      const auto rows = db().sqliteStore()->recordsForQuery("SELECT data FROM raw_events ORDER BY rowid", {}, nullptr);
      for (const auto& row : rows.value_or(std::vector<VUZRecord>{})) out.push_back(row.at("data").asData());
    });
    return out;
  }
};

// Bytes 8 to 15 of the MD5 digest, read big-endian as a signed number.
std::int64_t fingerprintOf(const ns::Data& bytes) {
  const auto digest = vuz_MD5Data(bytes);
  std::uint64_t value = 0;
  for (int i = 8; i < 16; ++i) value = (value << 8) | digest[i];
  return static_cast<std::int64_t>(value);
}

TEST_F(StorageTest, EventsShareOneTemplateUntilAUserPropertyChangesIt) {
  start();
  forgetStoredEvents();
  exec("DELETE FROM user_attributes");
  log("level_up", {{"level", 3}});
  log("level_up", {{"level", 4}});

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  const auto stamps = templates();
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(rows[0].fingerprint, rows[1].fingerprint);
  EXPECT_EQ(rows[0].fingerprint, stamps[0].first);
  EXPECT_EQ(fingerprintOf(stamps[0].second), stamps[0].first);
  const auto metadata = ANMPBMeasurementBundle::initWithBuffer(stamps[0].second);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(NANOGetString(metadata, ANMPBMeasurementBundleField::platform), "macos");
  EXPECT_EQ(NANOGetString(metadata, ANMPBMeasurementBundleField::app_id), "net.tarvolen.vpn");
  EXPECT_EQ(NANOGetString(metadata, ANMPBMeasurementBundleField::app_version), "2.4.1");
  EXPECT_TRUE(NANOHasField(metadata, ANMPBMeasurementBundleField::feature_flags));
  EXPECT_EQ(NANOGetArray(metadata, ANMPBMeasurementBundleField::user_attributes, ANMPBUserAttribute::messageClass()).count(), 0u)
      << "no user properties: none in the template, not even \"_npa\"";
  // The row's data is the event without its name: the name has its column.
  for (const ns::Data& data : rawData()) {
    const auto proto = ANMPBEvent::initWithBuffer(data);
    ASSERT_TRUE(proto);
    EXPECT_FALSE(NANOGetString(proto, ANMPBEventField::name));
  }
  EXPECT_EQ(rows[1].name, "level_up");
  EXPECT_EQ(rows[1].parameter("level"), ns::Value(4));

  setUserProperty("favorite_food", "pasta");
  log("level_up");
  const auto after = stored();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[2].fingerprint, after[1].fingerprint);
  const auto both = templates();
  ASSERT_EQ(both.size(), 2u);
  const auto& newer = both[0].first == after[2].fingerprint ? both[0] : both[1];
  ASSERT_EQ(newer.first, after[2].fingerprint);
  const auto second = ANMPBMeasurementBundle::initWithBuffer(newer.second);
  const ns::Value attributes = NANOGetArray(second, ANMPBMeasurementBundleField::user_attributes, ANMPBUserAttribute::messageClass());
  ASSERT_EQ(attributes.count(), 1u);
  EXPECT_EQ(NANOGetString(attributes.asArray()[0].ifObject<NANOMessageBase>(), ANMPBUserAttributeField::name),
            "favorite_food");
}

// The worker keeps the last template it built and uses it again while every
// value it is made of is the same. Per source: a change between two events
// gives the second event a template of its own, and that template is byte
// for byte the one built anew without the kept one; an event after that
// without a change shares it. (Debug and sanitizer builds also rebuild the
// template at every use of the kept one and stop the process on a
// difference, so every test that stores events checks it too.)
TEST_F(StorageTest, AKeptTemplateIsUsedOnlyWhileWhatItIsMadeOfIsTheSame) {
  // Changed below while the engine runs.
  setForThisTest("TZ", "UTC0");
  setForThisTest("LANGUAGE", "en_US");
  start();
  forgetStoredEvents();
  struct StorageTemplateSource {
    const char* name;
    std::function<void()> change;
    std::function<void()> prepare = nullptr;  // before the event before the change
  };
  const std::vector<StorageTemplateSource> sources = {
      {"a new user property", [&] { setUserProperty("favorite_food", "pasta"); }},
      {"a user property's value", [&] { setUserProperty("favorite_food", "rice"); }},
      {"an integer property becomes the same number as a double", [&] { setUserProperty("score", 1.0); },
       [&] { setUserProperty("score", 1); }},
      {"a double property's sign of zero", [&] { setUserProperty("score", -0.0); },
       [&] { setUserProperty("score", 0.0); }},
      {"a user property removed",
       [&] {
         engine_->events().removeUserAttribute(VUZUserAttribute::initWithOrigin(
             "app", "favorite_food", VUZValue::initWithString(ns::Value("rice")), ns::Clock::now()));
         drain(*engine_);
       }},
      {"the user ID (the session stitching token)", [&] { setUserProperty("_id", "user-1"); }},
      {"an on-device value",
       [&] { worker([&] { ASSERT_TRUE(db().updateODMValue("m", "odm1_value", 1700000000.5, nullptr)); }); }},
      {"an on-device value's time",
       [&] { worker([&] { ASSERT_TRUE(db().updateODMValue("m", "odm1_value", 1700000002.0, nullptr)); }); }},
      {"consent for ad storage",
       [&] {
         VUZAnalytics::setConsent({{"ad_storage", "denied"}}, VUZConsentSettings3P);
         sdk_test::flushEntryClassAndEngine();
       }},
      {"consent for analytics storage",
       [&] {
         VUZAnalytics::setConsent({{"analytics_storage", "denied"}}, VUZConsentSettings3P);
         sdk_test::flushEntryClassAndEngine();
       }},
      {"the time zone", [&] { setenv("TZ", "XYZ-5:30", 1); }},
      {"the language", [&] { setenv("LANGUAGE", "de_AT", 1); }},
  };
  for (const StorageTemplateSource& source : sources) {
    SCOPED_TRACE(source.name);
    worker([&] { VUZMeasurementTestPeer(*engine_).setRawEventTemplateReuseForTesting(true); });
    if (source.prepare) source.prepare();
    log("before");
    source.change();
    log("after");
    log("again");
    worker([&] { VUZMeasurementTestPeer(*engine_).setRawEventTemplateReuseForTesting(false); });
    log("rebuilt");
    const auto rows = stored();
    ASSERT_GE(rows.size(), 4u);
    const auto& before = rows[rows.size() - 4];
    const auto& after = rows[rows.size() - 3];
    const auto& again = rows[rows.size() - 2];
    const auto& rebuilt = rows[rows.size() - 1];
    ASSERT_EQ(before.name, "before");
    ASSERT_EQ(rebuilt.name, "rebuilt");
    EXPECT_NE(after.fingerprint, before.fingerprint) << "the change reaches the template";
    EXPECT_EQ(again.fingerprint, after.fingerprint) << "no change: the kept template";
    EXPECT_EQ(rebuilt.fingerprint, after.fingerprint) << "the kept template is the one built anew";
  }
  worker([&] { VUZMeasurementTestPeer(*engine_).setRawEventTemplateReuseForTesting(true); });
  // Every template stored is the MD5 of its bytes, and the kept one was
  // stored again after the rows were cleared.
  for (const auto& [fingerprint, bytes] : templates()) EXPECT_EQ(fingerprintOf(bytes), fingerprint);
  forgetStoredEvents();
  log("after_the_rows_were_cleared");
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  const auto stamps = templates();
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].first, rows[0].fingerprint);
}

// The on-device values stored when the event is written reach its template
// as wire values (whole milliseconds); other rows do not.
TEST_F(StorageTest, OnDeviceValuesReachTheTemplate) {
  start();
  forgetStoredEvents();
  worker([&] {
    ASSERT_TRUE(db().updateODMValue("m", "odm1_value", 1700000000.5, nullptr));
    ASSERT_TRUE(db().updateODMValue("c", "odm2_value_cohort", 1700000001.0, nullptr));
    ASSERT_TRUE(db().updateODMValue("x", "another_row", 1.0, nullptr));
  });
  log("level_up");
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  std::shared_ptr<ANMPBMeasurementBundle> metadata;
  for (const auto& [fingerprint, bytes] : templates()) {
    if (fingerprint == rows[0].fingerprint) metadata = ANMPBMeasurementBundle::initWithBuffer(bytes);
  }
  ASSERT_TRUE(metadata);
  const auto info =
      NANOGetMessage<ANMPBOnDeviceMeasurementInfo>(metadata, ANMPBMeasurementBundleField::on_device_measurement_info);
  ASSERT_TRUE(info);
  struct Slot {
    std::int32_t field;
    std::int64_t millis;
    const char* value;
  };
  namespace odm = ANMPBOnDeviceMeasurementInfoField;
  for (const Slot& slot : {Slot{odm::odm1_value, 1700000000500, "m"}, Slot{odm::odm2_value_cohort, 1700000001000, "c"}}) {
    const auto value = NANOGetMessage<ANMPBOnDeviceMeasurementValue>(info, slot.field);
    ASSERT_TRUE(value) << slot.field;
    EXPECT_EQ(NANOGetInt64(value, ANMPBOnDeviceMeasurementValueField::set_timestamp_millis), slot.millis);
    EXPECT_EQ(NANOGetString(value, ANMPBOnDeviceMeasurementValueField::value), slot.value);
  }
  for (const std::int32_t empty : {odm::odm1_session_value, odm::odm2_value, odm::odm1_group_id, odm::odm2_group_id,
                                    odm::odf_app_installation_id, odm::odf_matching_id}) EXPECT_FALSE(NANOHasField(info, empty)) << empty;
}

// The day's counters decide which events are stored; each case starts from
// the counters given, with 10 events, 5 public events and 2 error events a
// day. The error event the engine logs on the way is stored and counted
// like any other.
TEST_F(StorageTest, DailyLimits) {
  struct Case {
    const char* label;
    std::int32_t all, publicEvents, errors;
    bool yesterday;  // the counters are yesterday's
    std::string name;
    ns::Dictionary parameters;
    std::string origin;
    bool stored;
    std::vector<std::int64_t> reports;       // 23055, 23056, 23057
    std::vector<std::int64_t> errorEvents;   // the "_err" codes the engine logged
    const char* dropReason;                  // counted diagnostics metadata, or none
    std::int32_t allAfter, publicAfter, errorsAfter;
  };
  const ns::Array twoItems{ns::Dictionary{{"item_id", "a"}}, ns::Dictionary{{"item_id", "b"}}};
  const std::vector<Case> cases = {
      {"under every limit", 0, 0, 0, false, "level_up", {}, "app", true, {}, {}, nullptr, 1, 1, 0},
      {"all events at the limit", 10, 0, 0, false, "level_up", {}, "app", false, {23055}, {}, "quota_exceeded", 11, 1, 0},
      {"one past it: silent", 11, 0, 0, false, "level_up", {}, "app", false, {}, {}, "quota_exceeded", 12, 1, 0},
      {"a thousand past it", 1010, 0, 0, false, "level_up", {}, "app", false, {23055}, {}, "quota_exceeded", 1011, 1, 0},
      {"error events at their limit", 3, 0, 2, false, "_err", {{"_err", 4}}, "auto", false, {23056}, {},
       "quota_exceeded", 3, 0, 3},
      {"other events pass beside them", 3, 0, 2, false, "_x", {}, "auto", true, {}, {}, nullptr, 4, 0, 2},
      {"public events at their limit", 5, 5, 0, false, "level_up", {}, "app", false, {23057}, {16}, "quota_exceeded",
       6, 6, 1},
      {"one past it: the error event alone", 6, 6, 0, false, "level_up", {}, "app", false, {}, {16},
       "quota_exceeded", 7, 7, 1},
      {"internal events ignore the public limit", 5, 5, 0, false, "_x", {}, "auto", true, {}, {}, nullptr, 6, 5, 0},
      {"each item counts", 0, 0, 0, false, "add_to_cart", {{"items", twoItems}}, "app", true, {}, {}, nullptr, 3, 3,
       0},
      {"yesterday's counters", 10, 5, 2, true, "level_up", {}, "app", true, {}, {}, nullptr, 1, 1, 0},
  };
  sdk_test::ErrorEventLog errorEvents;
  start();
  configure(config()
                .setting("measurement.upload.max_events_per_day", "10")
                .setting("measurement.upload.max_public_events_per_day", "5")
                .setting("measurement.upload.max_error_events_per_day", "2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forgetStoredEvents();
    const std::int32_t day = today();
    setDailyCounts(c.all, c.publicEvents, c.errors, 0, 0, c.yesterday ? day - 1 : day);
    errorEvents.clear();
    MonitorReports reports;
    log(c.name, c.parameters, c.origin);
    EXPECT_EQ(storedNamed(c.name).size(), c.stored ? 1u : 0u);
    std::vector<std::int64_t> limitReports;
    for (std::int64_t code : reports.codes()) {
      if (code == 23055 || code == 23056 || code == 23057) limitReports.push_back(code);
    }
    EXPECT_EQ(limitReports, c.reports);
    auto codes = errorEvents.codes();
    if (c.name == "_err" && !codes.empty()) codes.erase(codes.begin());  // the one logged here
    EXPECT_EQ(codes, c.errorEvents);
    EXPECT_EQ(diagnostics("event_dropped_count", "quota_exceeded"),
              c.dropReason && std::string(c.dropReason) == "quota_exceeded" ? 1 : 0);
    const auto counts = dailyCounts();
    EXPECT_EQ(counts->day(), day);
    EXPECT_EQ(counts->allEventsCount(), c.allAfter);
    EXPECT_EQ(counts->publicEventsCount(), c.publicAfter);
    EXPECT_EQ(counts->errorEventsCount(), c.errorsAfter);
  }
}

// A new public name beyond the limit of distinct names (500 at the least)
// is dropped and gives its count back; known names and the reserved public
// names still pass.
TEST_F(StorageTest, DistinctPublicNames) {
  sdk_test::ErrorEventLog errorEvents;
  start();
  configure(config().setting("measurement.upload.max_event_name_cardinality", "500"));
  forgetStoredEvents();
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
       "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
       "SELECT 'known_' || i, 0, 0, 0 FROM n");

  MonitorReports reports;
  log("brand_new");
  EXPECT_EQ(storedNames(), std::vector<std::string>{"_err"}) << "the error event alone";
  EXPECT_EQ(reports.withCode(23065).size(), 1u);
  EXPECT_EQ(diagnostics("event_dropped_count", "event_cardinality_exceeded"), 1);
  EXPECT_EQ(dailyCounts()->allEventsCount(), 1) << "given back: the error event's own count is left";
  EXPECT_EQ(errorEvents.codes(), std::vector<std::int64_t>{8});

  log("known_7");
  log("in_app_purchase", {{"value", 1.5}, {"currency", "EUR"}});
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_err", "known_7", "in_app_purchase"}));

  // A known name whose row cannot be read is not taken for a new one (which
  // the limit would drop): the event's transaction is abandoned whole.
  exec("UPDATE events SET lifetime_count = -1 WHERE name = 'known_8'");
  errorEvents.clear();
  reports.clear();
  const std::int32_t countedBefore = dailyCounts()->allEventsCount();
  log("known_8");
  EXPECT_EQ(reports.withCode(23063).size(), 1u);
  EXPECT_TRUE(reports.withCode(23065).empty());
  EXPECT_TRUE(errorEvents.codes().empty());
  EXPECT_TRUE(storedNamed("known_8").empty());
  EXPECT_EQ(dailyCounts()->allEventsCount(), countedBefore);
  EXPECT_EQ(diagnostics("event_dropped_count", "event_cardinality_exceeded"), 1);
}

// Whether an event is stored as real-time, and the mark it carries.
TEST_F(StorageTest, RealtimeDecisions) {
  struct Case {
    const char* label;
    std::string name;
    ns::Dictionary parameters;
    std::string origin;
    std::int32_t realtimeCount, dcuRealtimeCount;
    bool debug;
    bool realtime;  // the row's flag
    bool mark;      // "_r" kept
    bool reported;  // 23060
  };
  const std::vector<Case> cases = {
      {"marked, under the limit", "level_up", {{"_r", 1}}, "auto", 9, 0, false, true, true, false},
      {"marked, at the limit", "level_up", {{"_r", 1}}, "auto", 10, 0, false, false, false, true},
      {"not marked", "level_up", {}, "auto", 0, 0, false, false, false, false},
      {"a conversion under the limit", "purchase", {}, "app", 9, 0, false, true, false, false},
      {"a conversion at the limit", "purchase", {}, "app", 10, 0, false, false, false, false},
      {"a purchase is not limited", "_iap", {{"_r", 1}}, "auto", 10, 0, false, true, true, false},
      {"a custom conversion", "custom_goal", {}, "app", 3, 0, false, true, false, false},
      {"the consent update under its own limit", "_dcu", {{"_r", 1}}, "auto", 10, 0, false, true, true, false},
      {"the consent update at its own limit", "_dcu", {{"_r", 1}}, "auto", 0, 1, false, false, false, false},
      {"debug mode, past every limit", "level_up", {}, "app", 10, 1, true, true, true, false},
  };
  start();
  configure(config().eventConfig("custom_goal", std::nullopt, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forgetStoredEvents();
    setDailyCounts(0, 0, 0, c.realtimeCount, c.dcuRealtimeCount);
    VUZMeasurementMonitor().setDebugModeEnabled(c.debug);
    MonitorReports reports;
    log(c.name, c.parameters, c.origin);
    const auto rows = storedNamed(c.name);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].realtime, c.realtime);
    EXPECT_EQ(rows[0].has("_r"), c.mark);
    EXPECT_EQ(rows[0].has("_dbg"), c.debug);
    EXPECT_EQ(reports.withCode(23060).size(), c.reported ? 1u : 0u);
    EXPECT_EQ(dailyCounts()->realtimeCount(), c.realtimeCount) << "counted at bundling, not here";
  }
  VUZMeasurementMonitor().setDebugModeEnabled(false);
}

TEST_F(StorageTest, StoringOnePastTheLimitDeletesExactlyTheOldestRow) {
  start();
  configure(config().setting("measurement.store.max_stored_events_per_app", "3"));
  forgetStoredEvents();
  for (int i = 1; i <= 3; ++i) log("level_up", {{"n", i}});
  MonitorReports reports;
  log("level_up", {{"n", 4}});
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].parameter("n"), ns::Value(2));
  EXPECT_EQ(rows[2].parameter("n"), ns::Value(4));
  ASSERT_EQ(reports.withCode(23070).size(), 1u);
  EXPECT_EQ(reports.withCode(23070)[0].contexts, ns::Array{ns::Value(1)});
}

// A write that fails anywhere in the transaction leaves nothing of the
// event behind (name, template, row, day counters, lifetime value) and
// reports why.
TEST_F(StorageTest, AFailedWriteLeavesNothingBehind) {
  struct Case {
    const char* label;
    std::string trigger;  // "BEFORE <event> ON <table>", or empty
    std::string setUp;    // what makes the step write
    std::string name;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"the name's aggregates", "BEFORE INSERT ON events", "", "level_up", 23066},
      {"the day counters", "BEFORE UPDATE ON app_metadata", "", "level_up", 23061},
      {"the template", "BEFORE INSERT ON raw_events_metadata", "DELETE FROM raw_events_metadata", "level_up", 23068},
      {"room under the stored-events limit", "BEFORE DELETE ON raw_events",
       "INSERT INTO raw_events SELECT * FROM raw_events", "level_up", 23069},
      {"the raw row", "BEFORE INSERT ON raw_events", "", "level_up", 23071},
      {"the lifetime value", "BEFORE INSERT ON user_attributes", "", "purchase", 23053},
      // The purchase's total was written first: it goes with the row.
      {"the raw row after the lifetime value", "BEFORE INSERT ON raw_events", "", "purchase", 23071},
  };
  start();
  configure(config().setting("measurement.store.max_stored_events_per_app", "2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forgetStoredEvents();
    log("seen_before");  // a template, a name and a row already there
    if (!c.setUp.empty()) exec(c.setUp);
    if (!c.trigger.empty()) {
      exec("CREATE TRIGGER injected " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    }
    const std::int64_t templatesBefore = count("raw_events_metadata");
    const std::int64_t rowsBefore = count("raw_events");
    const std::int32_t eventsBefore = dailyCounts()->allEventsCount();

    MonitorReports reports;
    log(c.name, c.name == "purchase" ? ns::Dictionary{{"value", 2.0}, {"currency", "EUR"}} : ns::Dictionary{});
    EXPECT_EQ(reports.withCode(c.code).size(), 1u);
    EXPECT_EQ(reports.withCode(12056).size(), 1u) << "the transaction reports its failure";
    EXPECT_EQ(count("raw_events"), rowsBefore);
    EXPECT_EQ(count("events", "name = '" + c.name + "'"), 0);
    EXPECT_EQ(count("raw_events_metadata"), templatesBefore);
    EXPECT_EQ(count("user_attributes", "name = '_ltv_EUR'"), 0);
    EXPECT_EQ(dailyCounts()->allEventsCount(), eventsBefore);
    if (!c.trigger.empty()) exec("DROP TRIGGER injected");
  }
}

// The first-open flag and count are written only once the "_f" they belong
// to has been stored.
TEST_F(StorageTest, FirstOpenStateFollowsTheCommit) {
  start();
  const auto persisted = VUZPersistedConfig::sharedInstance();
  EXPECT_TRUE(persisted->unmatchedFirstOpenWithoutIDFA()) << "the start's first open had no advertising ID";
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).previousFirstOpenCount(), "1");

  persisted->setUnmatchedFirstOpenWithoutIDFA(false);
  exec("CREATE TRIGGER injected BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'injected'); END");
  log("_f", {}, "auto");
  EXPECT_FALSE(persisted->unmatchedFirstOpenWithoutIDFA());
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).previousFirstOpenCount(), "1");
  exec("DROP TRIGGER injected");
  log("_f", {}, "auto");
  EXPECT_TRUE(persisted->unmatchedFirstOpenWithoutIDFA());
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).previousFirstOpenCount(), "2");
}

// After an advertising ID reset, the first event stored while a user ID is
// set carries "_lair" in its template; an event rolled back takes the marker
// with it and leaves the reset to be marked by the next one.
TEST_F(StorageTest, TheAdvertisingIDResetMarkerGoesWithItsEvent) {
  start();
  const auto identity = engine_->identity();
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  forgetStoredEvents();
  log("without_user_id");
  EXPECT_FALSE(userProperty("_lair")) << "no user ID yet";
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  setUserProperty("_id", "user-1");
  exec("CREATE TRIGGER injected BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'injected'); END");
  log("rolled_back");
  EXPECT_FALSE(userProperty("_lair"));
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  exec("DROP TRIGGER injected");

  log("marked");
  ASSERT_TRUE(userProperty("_lair"));
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  const auto rows = storedNamed("marked");
  ASSERT_EQ(rows.size(), 1u);
  bool inTemplate = false;
  for (const auto& [fingerprint, bytes] : templates()) {
    if (fingerprint != rows[0].fingerprint) continue;
    const ns::Value attributes = NANOGetArray(ANMPBMeasurementBundle::initWithBuffer(bytes),
                                              ANMPBMeasurementBundleField::user_attributes,
                                              ANMPBUserAttribute::messageClass());
    for (const ns::Value& attribute : attributes.asArray()) {
      inTemplate = inTemplate ||
                   NANOGetString(attribute.ifObject<NANOMessageBase>(), ANMPBUserAttributeField::name) == "_lair";
    }
  }
  EXPECT_TRUE(inTemplate);
}

// A previous first-open count is kept only as the whole number it spells;
// anything else is stored as nothing, with a report, rather than as some
// other number a later "_pfo" would carry.
TEST_F(StorageTest, APreviousFirstOpenCountThatIsNotANumberIsNotStored) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> kept;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"12", "12", false},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, true},
      {"twelve", std::nullopt, true},
      {"12 ", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    worker([&] { VUZMeasurementTestPeer(*engine_).setPreviousFirstOpenCount("7"); });
    MonitorReports reports;
    worker([&] { VUZMeasurementTestPeer(*engine_).setPreviousFirstOpenCount(c.given); });
    EXPECT_EQ(VUZMeasurementTestPeer(*engine_).previousFirstOpenCount(), c.kept);
    EXPECT_EQ(reports.withCode(23340).size(), c.reported ? 1u : 0u);
  }
}

// "_fx" is logged once, when the advertising ID first appears after a first
// open that had none, at the time of the event during which it appeared.
TEST_F(StorageTest, FirstOpenConsentedEventOnceTheAdvertisingIDAppears) {
  sdk_test::registerPlatformIdentitySupport();
  VUZConsentSettingsUtil::setConsentSettings(ns::Dictionary{{"ad_storage", "granted"}});
  start();
  EXPECT_TRUE(VUZPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());
  log("before_id");
  EXPECT_TRUE(storedNamed("_fx").empty());

  sdk_test::answerDeviceID("00000000-1111-2222-3333-444444444444");
  sdk_test::waitForBridge("00000000-1111-2222-3333-444444444444");
  ns::Clock::setNow(1700000100.0);  // past the identifier cache
  log("with_id");
  log("later");
  const auto consented = storedNamed("_fx");
  ASSERT_EQ(consented.size(), 1u);
  EXPECT_EQ(consented[0].event->origin(), "auto");
  EXPECT_TRUE(consented[0].realtime);
  EXPECT_EQ(consented[0].timestamp, storedNamed("with_id")[0].timestamp);
  EXPECT_EQ(consented[0].parameter("_uwa"), ns::Value(1)) << "the first open had \"_fi\" 0";
  EXPECT_FALSE(VUZPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());
}

// A subscription purchase is stored once per ID; an ID is kept only with its
// stored event, and trimming old IDs never costs the purchase.
TEST_F(StorageTest, SubscriptionPurchases) {
  start();
  forgetStoredEvents();
  const ns::Dictionary purchase{{"subscription", 1}, {"_did", 42}, {"product_id", "monthly"}};
  const auto buy = [&](const ns::Dictionary& parameters) { log("_iap", parameters, "auto"); };

  exec("CREATE TRIGGER injected BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'injected'); END");
  buy(purchase);
  EXPECT_EQ(count("subscriptions"), 0) << "rolled back with its event";
  exec("DROP TRIGGER injected");

  MonitorReports reports;
  buy(purchase);
  buy(purchase);
  EXPECT_EQ(storedNamed("_iap").size(), 1u);
  EXPECT_EQ(reports.withCode(23182).size(), 1u);
  EXPECT_EQ(count("subscriptions", "subscription_id = '42'"), 1);

  // Another kind of purchase and a subscription without an ID are never deduplicated.
  buy({{"_did", 42}});
  buy({{"subscription", 1}});
  buy({{"subscription", 1}});
  EXPECT_EQ(storedNamed("_iap").size(), 4u);

  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO subscriptions (subscription_id) SELECT 'old_' || i FROM n");
  exec("CREATE TRIGGER injected BEFORE DELETE ON subscriptions BEGIN SELECT RAISE(ABORT, 'injected'); END");
  reports.clear();
  buy({{"subscription", 1}, {"_did", 43}});
  EXPECT_EQ(reports.withCode(23183).size(), 1u);
  EXPECT_EQ(storedNamed("_iap").size(), 5u);
  EXPECT_EQ(count("subscriptions", "subscription_id = '43'"), 1);
  exec("DROP TRIGGER injected");
  buy({{"subscription", 1}, {"_did", 44}});
  EXPECT_EQ(count("subscriptions"), 1000) << "the newest thousand";
}

// A purchase's fingerprint is stored with its event, and only with it: a
// purchase whose event was rolled back is no duplicate later, one whose
// event is stored is, and a fingerprint that cannot be stored never costs
// the purchase.
TEST_F(StorageTest, PurchaseFingerprintsGoWithTheirEvents) {
  start();
  forgetStoredEvents();
  const auto buy = [&](const std::string& fingerprint) {
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin("auto", false, "_iap", ns::Dictionary{{"product_id", "coins"}},
                                                        ns::Clock::now(), true, false, false, nullptr, {}, fingerprint);
    drain(*engine_);
  };
  exec("CREATE TRIGGER injected BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'injected'); END");
  buy("fp-1");
  EXPECT_EQ(count("purchase_transactions"), 0) << "rolled back with its event";
  exec("DROP TRIGGER injected");

  MonitorReports reports;
  buy("fp-1");
  buy("fp-1");
  EXPECT_EQ(storedNamed("_iap").size(), 1u);
  ASSERT_EQ(reports.withCode(23141).size(), 1u);
  EXPECT_EQ(reports.withCode(23141)[0].contexts, ns::Array{"coins"});
  EXPECT_EQ(count("purchase_transactions", "fingerprint = 'fp-1'"), 1);
  EXPECT_EQ(dailyCounts()->allEventsCount(), 1) << "a duplicate is not counted";

  exec("CREATE TRIGGER injected BEFORE INSERT ON purchase_transactions BEGIN SELECT RAISE(ABORT, 'injected'); END");
  buy("fp-2");
  EXPECT_EQ(storedNamed("_iap").size(), 2u);
  EXPECT_EQ(reports.withCode(23140).size(), 1u);
  exec("DROP TRIGGER injected");
}

// Parameters dropped while an event was made are counted by reason.
TEST_F(StorageTest, DroppedParametersAreCounted) {
  start();
  forgetStoredEvents();
  log("level_up", {{"bad name!", 1}, {"also bad!", 2}, {"fine", 3}});
  EXPECT_EQ(diagnostics("param_dropped_count", "invalid_param_name"), 2);
  configure(config().setting("measurement.diagnostics.enabled", "0"));
  log("level_up", {{"bad name!", 1}});
  EXPECT_EQ(diagnostics("param_dropped_count", "invalid_param_name"), 2);
}

// Events whose commit cannot begin (here the database is no longer open) are
// let go one by one, each failing in its own transaction: the worker's item
// ends instead of trying the same commit for ever.
TEST_F(StorageTest, EventsWhoseCommitCannotBeginDoNotHoldTheWorker) {
  start();
  core_test::MonitorReports reports;
  worker([&] { db().closeForShutdown(); });
  for (int i = 0; i < 3; ++i) VUZAnalytics::logEventWithName("while_closed", {{"n", i}});
  drain(*engine_);  // returns once the item that took them has ended
  // Each failed write told once: an event's pipeline writes three times
  // outside a round (its session's properties removed, the conditional
  // properties, its row); the rounds that could not begin held none of them
  // and say nothing.
  EXPECT_EQ(reports.withCode(12056).size(), 3u * 3u);
  restartProcess();
}

// An event sent alone after its round could not begin counts as committing
// only once its own commit begins: a close that comes before then counts it
// among the events not kept (and it is never stored after).
TEST_F(StorageTest, AnEventSentAloneIsNotKeptByACloseBeforeItsCommitBegins) {
  start();
  worker([&] { db().closeForShutdown(); });
  std::optional<std::size_t> notKept;
  worker([&] {
    VUZMeasurementTestPeer(*engine_).road().setLoneEventObserverForTesting([&] {
      if (!notKept) notKept = engine_->eventsNotKeptAtClose(true);
    });
  });
  VUZAnalytics::logEventWithName("while_closed", {});
  drain(*engine_);
  EXPECT_EQ(notKept, std::optional<std::size_t>(1u)) << "told as not kept";
  restartProcess();
}

// ---- A writer killed inside a commit of many events ----------------------------

constexpr int kKillRoundEvents = 150;

// The writer of the test below, run as a process of its own: it stores
// rounds of 150 events handed over while the worker stood still (so each
// round is one commit of many), acknowledging each event as its listener
// hears it, and waits for the kill inside the commit of the round the test
// names, before that commit.
TEST_F(StorageTest, CommitWriterForTheKillTest) {
  auto progress = testsupport::writerProgressFromEnvironment();
  const char* home = std::getenv("ROAD_KILL_TEST_HOME");
  const char* killedRound = std::getenv("ROAD_KILL_TEST_ROUND");
  if (!progress || !home || !killedRound) GTEST_SKIP() << "the writer of AnEventHeardAsStoredSurvivesAKillInsideACommit";
  restartProcess([&] { setenv("TARVOLEN_HOME", home, 1); });
  start();
  configure(config().setting("measurement.store.max_stored_events_per_app", "1000000"));
  forgetStoredEvents();
  drain(*engine_);
  VUZAnalytics::addLogEventListener([progress](const std::shared_ptr<VUZEvent>& event) mutable {
    const auto found = event->parameters().find("n");
    const auto value = found == event->parameters().end() ? nullptr : found->second.ifObject<VUZValue>();
    if (event->name() == "level_up" && value && value->isInt64()) progress->acknowledge(static_cast<int>(value->int64Value()));
  });
  const int holdAt = std::atoi(killedRound);
  int round = 0;
  worker([&] {
    VUZMeasurementTestPeer(*engine_).setCommitRoundObserverForTesting(
        [&round, holdAt, progress](std::size_t events) mutable {
          if (events >= kKillRoundEvents / 2 && ++round == holdAt) progress->holdForKill();
        });
  });
  for (int r = 0; r < holdAt; ++r) {
    const auto hold = std::make_shared<dispatch::Semaphore>();
    engine_->scheduler()->scheduleOnWorkerQueueBlockID("test", [hold] { hold->wait(); });
    for (int i = 0; i < kKillRoundEvents; ++i) {
      const int n = r * kKillRoundEvents + i;
      VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "level_up", ns::Dictionary{{"n", n}},
                                                          ns::Clock::now(), true, false, false, nullptr, {});
    }
    hold->signal();
    drain(*engine_);
  }
  _exit(4);  // the round to be killed in never came
}

// Killed inside the commit of many events: after a restart every event the
// listeners heard of is stored, none twice, and nothing of the killed
// commit is half there.
TEST_F(StorageTest, AnEventHeardAsStoredSurvivesAKillInsideACommit) {
  for (int killedRound = 1; killedRound <= 3; ++killedRound) {
    SCOPED_TRACE(killedRound);
    const std::string home = home_.path() + "/round" + std::to_string(killedRound);
    std::filesystem::create_directories(home);
    testsupport::SpawnOptions options;
    options.environment["ROAD_KILL_TEST_HOME"] = home;
    options.environment["ROAD_KILL_TEST_ROUND"] = std::to_string(killedRound);
    const auto run = testsupport::killTestProgram("StorageTest.CommitWriterForTheKillTest",
                                                  testsupport::KillPoint::whenHeld(), options);
    ASSERT_TRUE(run.killed()) << run.description;

    restartProcess([&] { setenv("TARVOLEN_HOME", home.c_str(), 1); });
    start();
    std::vector<int> times(static_cast<std::size_t>(killedRound * kKillRoundEvents), 0);
    int foreign = 0;
    for (const auto& row : storedNamed("level_up")) {
      const ns::Value n = row.parameter("n");
      if (!n.isInteger() || n.asInteger() < 0 || n.asInteger() >= static_cast<std::int64_t>(times.size())) {
        ++foreign;
        continue;
      }
      ++times[static_cast<std::size_t>(n.asInteger())];
    }
    EXPECT_EQ(foreign, 0);
    int missing = 0, doubled = 0, fromTheKilledCommit = 0;
    for (std::size_t n = 0; n < times.size(); ++n) {
      if (static_cast<int>(n) <= run.lastAcknowledged && times[n] == 0) ++missing;
      if (times[n] > 1) ++doubled;
      if (static_cast<int>(n) >= (killedRound - 1) * kKillRoundEvents && times[n] > 0) ++fromTheKilledCommit;
    }
    EXPECT_EQ(missing, 0) << "heard of up to " << run.lastAcknowledged;
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(fromTheKilledCommit, 0);
    // The rounds before were heard of in full before the killed one began.
    EXPECT_EQ(run.lastAcknowledged, (killedRound - 1) * kKillRoundEvents - 1);
    sdk_test::flushEntryClassAndEngine();
    sdk_test::waitForExperimentsFetch();
    engine_.reset();
    restartProcess([&] { setenv("TARVOLEN_HOME", home_.path().c_str(), 1); });
  }
}

}  // namespace
