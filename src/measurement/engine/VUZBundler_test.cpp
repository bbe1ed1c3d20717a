// Bundling over a real database: which raw rows make one bundle, what the
// bundle carries, the event rules applied at bundling, sampling, the events
// snapshot around analytics-storage consent, and a failure at any step
// leaving everything as it was; and the bundler alone, with calls of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZParameterNormalization.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZBundler.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "services/UploadCollector.h"

namespace {

using core_test::MonitorReports;
using services::UploadedBundle;
namespace Bundle = ANMPBMeasurementBundleField;
namespace Event = ANMPBEventField;

// The start of a clock hour, a little after the engine tests' "now".
constexpr double kHour = 1700002800.0;

class BundleTest : public sdk_test::EventRoadTest {
 protected:
  void SetUp() override {
    EventRoadTest::SetUp();
    start();
    forgetStoredEvents();
    ns::Clock::setNow(kHour + 600);
    // Diagnostics signals stay in their table for the next hour, where the
    // tests read them, rather than travel in the first bundle.
    exec("UPDATE app_metadata SET last_diagnostics_signal_upload_timestamp = " + std::to_string(kHour + 600));
  }
  void TearDown() override {
    VUZBundler::setSamplingRollForTesting(nullptr);
    EventRoadTest::TearDown();
  }

  // Logs without waiting; `at` is the event's time (now when unset).
  void logAt(double at, const std::string& name, const ns::Dictionary& parameters = {},
             const std::string& origin = "app") {
    const bool isPublic = !name.starts_with("_") && origin == "app";
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin(origin, isPublic, name, parameters, at, true, false, false,
                                                        nullptr, {});
  }

  bool bundleRawEvents() {
    bool made = false;
    worker([&] { made = VUZMeasurementTestPeer(*engine_).bundleRawEvents(); });
    return made;
  }
  // Bundles until bundling answers no; how many times it answered yes.
  int bundleAll() {
    int made = 0;
    while (made < 10000 && bundleRawEvents()) ++made;
    return made;
  }

  // The upload queue, oldest first.
  std::vector<UploadedBundle> queued() {
    std::vector<UploadedBundle> out;
    worker([&] {
      const auto rows = db().queryBundlesWithCountLimit(100000, std::int64_t{1} << 40, nullptr);
      ASSERT_TRUE(rows);
      for (const auto& row : *rows) out.push_back(UploadedBundle::fromMessage(row.bundle));
    });
    return out;
  }
  // The events' bytes of the bundle made now, in a transaction rolled back
  // after reading them, so that the same rows can be bundled again.
  std::vector<ns::Data> bundledEventBytes() {
    std::vector<ns::Data> out;
    worker([&] {
      db().performTransaction([&] {
        EXPECT_TRUE(VUZMeasurementTestPeer(*engine_).bundleRawEvents());
        const auto rows = db().queryBundlesWithCountLimit(100000, std::int64_t{1} << 40, nullptr);
        EXPECT_TRUE(rows && rows->size() == 1);
        for (const auto& row : rows.value_or(std::vector<VUZBundleRowIDPair>{})) {
          for (const auto& event : UploadedBundle::fromMessage(row.bundle).events) {
            out.push_back(event.message->protoBuffer().value_or(ns::Data{}));
          }
        }
        return false;
      });
    });
    return out;
  }
  std::vector<std::vector<std::string>> queuedNames() {
    std::vector<std::vector<std::string>> out;
    for (const auto& bundle : queued()) out.push_back(bundle.eventNames());
    return out;
  }

  // Every table's rows as text, for comparing a whole database before and after.
  std::map<std::string, std::string> tables() {
    std::map<std::string, std::string> out;
    worker([&] {
      const auto names = db().sqliteStore()->recordsForQuery(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {}, nullptr);
      ASSERT_TRUE(names);
      for (const auto& row : *names) {
        const std::string table = row.at("name").asString();
        const auto rows =
            db().sqliteStore()->recordsForQuery("SELECT rowid AS rowid, * FROM " + table + " ORDER BY rowid", {}, nullptr);
        std::string text;
        for (const auto& record : rows.value_or(std::vector<VUZRecord>{})) {
          text += ns::Value(ns::Dictionary(record.begin(), record.end())).description() + "\n";
        }
        out[table] = text;
      }
    });
    return out;
  }

  // A name's aggregates as read on the worker queue (they belong to it).
  struct Aggregates {
    std::int32_t lifetimeCount = 0;
    std::int32_t lastSamplingRate = 0;
    ns::Value lastSampledComplexEventID;
    bool lastExemptFromSampling = false;
  };
  std::optional<Aggregates> aggregates(const std::string& name) {
    std::optional<Aggregates> found;
    worker([&] {
      if (const auto stored = db().eventAggregatesWithName(name, nullptr)) {
        found = Aggregates{stored->lifetimeCount(), stored->lastSamplingRate(), stored->lastSampledComplexEventID(),
                           stored->lastExemptFromSampling()};
      }
    });
    return found;
  }
};

// A few words of text, `n` of them.
std::string text(std::size_t n) { return std::string(n, 'x'); }

// ---------------------------------------------------------------------------
// Which rows make one bundle

// One bundle holds consecutive rows of one clock hour; the next hour, or a
// gap in the row IDs, starts another. Nothing is lost or repeated.
TEST_F(BundleTest, ARunEndsAtTheHourAndAtAGapInTheRows) {
  logAt(kHour - 20, "a");
  logAt(kHour - 10, "b");
  logAt(kHour + 10, "c");
  logAt(kHour + 20, "d");
  logAt(kHour + 30, "e");
  logAt(kHour + 40, "f");
  drain(*engine_);
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  exec("DELETE FROM raw_events WHERE name = 'e'");

  EXPECT_EQ(bundleAll(), 3);
  EXPECT_EQ(queuedNames(), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}, {"f"}}));
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("raw_events_metadata"), 0) << "the template goes with its last row";
  EXPECT_FALSE(bundleRawEvents()) << "nothing left to bundle";
}

// Past 2038 the hours are those of the calendar still: a time that no
// longer fits 32 bits neither wraps nor runs into another hour.
TEST_F(BundleTest, HoursPast2038) {
  const double hour2100 = 4102444800.0;  // 2100-01-01 00:00 UTC
  ns::Clock::setNow(hour2100 + 600);
  logAt(hour2100 - 20, "a");
  logAt(hour2100 - 10, "b");
  logAt(hour2100 + 10, "c");
  logAt(hour2100 + 3599, "d");
  drain(*engine_);
  EXPECT_EQ(bundleAll(), 2);
  EXPECT_EQ(queuedNames(), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
}

// From the second row on, a run stays under the size limit (the encoded
// events); a first row larger than the limit still makes a bundle alone.
TEST_F(BundleTest, ARunStaysUnderTheSizeLimit) {
  // 25 parameters of 100 characters: some 2.8 KB per event, about 23 of
  // them within the default 64 KiB.
  ns::Dictionary big;
  for (int i = 0; i < 25; ++i) big["p" + std::to_string(i)] = text(100);
  for (int i = 0; i < 40; ++i) logAt(kHour + i, "big", big);
  drain(*engine_);
  ASSERT_EQ(count("raw_events"), 40);

  // What each event weighs, read back and encoded as the bundle carries it.
  std::vector<std::size_t> sizes;
  for (const auto& event : stored()) sizes.push_back(event.event->protoEvent()->protoBuffer()->size());
  std::size_t expected = 1;
  std::size_t total = sizes[0];
  while (expected < sizes.size() && total + sizes[expected] < 65536) total += sizes[expected++];
  ASSERT_GT(expected, 10u);
  ASSERT_LT(expected, 40u);

  EXPECT_EQ(bundleAll(), 2);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].events.size(), expected);
  EXPECT_EQ(bundles[1].events.size(), 40 - expected);

  // A limit below one event: each event alone.
  configure(config().setting("measurement.upload.max_batch_size", "100"));
  logAt(kHour + 100, "big", big);
  logAt(kHour + 101, "big", big);
  drain(*engine_);
  EXPECT_EQ(bundleAll(), 2);
  EXPECT_EQ(queued().size(), 4u);
}

// A run holds at most uploadMaxEventsPerBundle (1,000) events; the rest wait
// for the next bundle.
TEST_F(BundleTest, AThousandEventsToABundle) {
  // The first through the event road, the others written beside it under
  // its template, as the road would store them.
  logAt(kHour + 1, "tick", {{"n", 0}});
  drain(*engine_);
  const auto first = stored();
  ASSERT_EQ(first.size(), 1u);
  worker([&] {
    ASSERT_TRUE(db().performTransaction([&] {
      for (int i = 1; i < 1001; ++i) {
        const auto event = VUZEvent::initWithOrigin("app", true, "tick", kHour + 1 + i * 0.5, 0, ns::Dictionary{{"n", i}});
        if (!event || !db().insertRawEvent(event, first[0].fingerprint, false, nullptr)) return false;
      }
      return true;
    }));
  });
  ASSERT_EQ(count("raw_events"), 1001);
  EXPECT_EQ(bundleAll(), 2);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  ASSERT_EQ(bundles[0].events.size(), 1000u);
  ASSERT_EQ(bundles[1].events.size(), 1u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(bundles[0].events[i].parameters.at("n"), ns::Value(i)) << i;
  EXPECT_EQ(bundles[1].events[0].parameters.at("n"), ns::Value(1000));
  EXPECT_EQ(bundles[0].integerField(23), 1000) << "the bundle index counts events";
  EXPECT_EQ(bundles[1].integerField(23), 1001);
  EXPECT_EQ(bundles[0].integerField(77), 1) << "the delivery index counts bundles";
  EXPECT_EQ(bundles[1].integerField(77), 2);
}

// Events read back for bundling keep their stored parameters when normalising
// them again would change nothing, and take their previous time in place: the
// bundled bytes are those of the full normalisation and copies, also after
// the limits were lowered since the events were stored, where the excess
// parameters go as a fresh normalisation drops them.
TEST_F(BundleTest, BundledBytesAreThoseOfTheFullNormalisationAlsoAfterTheLimitsChanged) {
  ns::Dictionary thirty;
  for (int i = 0; i < 30; ++i) thirty["p" + std::to_string(100 + i)] = i;
  logAt(kHour + 1, "level_up", {{"s", "text"}, {"i", 7}, {"d", 2.5}});
  logAt(kHour + 2, "add_to_cart", {{"items", ns::Array{ns::Dictionary{{"item_id", "a"}, {"price", 1.5}}}}});
  logAt(kHour + 3, "many", thirty);
  logAt(kHour + 4, "_e", {{"_et", 1500}}, "auto");
  logAt(kHour + 5, "level_up", {{"s", "again"}});
  logAt(kHour + 6, "level_up", {{"s", std::string(90, 'v')}});
  drain(*engine_);
  ASSERT_EQ(count("raw_events"), 6);

  const auto bothWays = [&] {
    const auto withShortcuts = bundledEventBytes();
    VUZEvent::setShortcutsEnabledForTesting(false);
    const auto without = bundledEventBytes();
    VUZEvent::setShortcutsEnabledForTesting(true);
    EXPECT_EQ(withShortcuts.size(), 6u);
    EXPECT_EQ(withShortcuts, without);
    return withShortcuts;
  };
  const auto publicCount = [](const ns::Data& bytes) {
    const auto event = VUZEvent::initWithEventProto(ANMPBEvent::initWithBuffer(bytes));
    return event ? VUZEventPublicParameterCountIgnoringAllowlistedParams(event->parameters(), false) : -1;
  };
  const auto asStored = bothWays();
  ASSERT_EQ(asStored.size(), 6u);
  EXPECT_EQ(publicCount(asStored[2]), 30);

  configure(config().setting("measurement.upload.max_public_event_params", "25"));
  const auto lowered = bothWays();
  ASSERT_EQ(lowered.size(), 6u);
  EXPECT_EQ(publicCount(lowered[2]), 25) << "the lowered limit applies to a row stored under the old one";
  const auto many = VUZEvent::initWithEventProto(ANMPBEvent::initWithBuffer(lowered[2]));
  ASSERT_TRUE(many);
  const auto error = many->parameters().find("_err");
  ASSERT_NE(error, many->parameters().end());
  EXPECT_EQ(error->second.ifObject<VUZValue>()->int64Value(), 5);
  for (const std::size_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(lowered[i], asStored[i]) << i;

  EXPECT_EQ(bundleAll(), 1);
  EXPECT_EQ(count("raw_events"), 0);
}

// A row whose bytes no longer read, first of its run, is removed and
// counted; the rows behind it are bundled, at this upload, not never.
TEST_F(BundleTest, ARowThatNoLongerReadsDoesNotHoldUpTheOthers) {
  logAt(kHour + 1, "a");
  logAt(kHour + 2, "b");
  logAt(kHour + 3, "c");
  drain(*engine_);
  exec("UPDATE raw_events SET data = x'ffffffff' WHERE name = 'a'");
  bundleAll();
  EXPECT_EQ(queuedNames(), (std::vector<std::vector<std::string>>{{"b", "c"}}));
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(diagnostics("event_dropped_count", "corrupt"), 1);
}

// ---------------------------------------------------------------------------
// What a bundle carries

TEST_F(BundleTest, TheBundleCompletesItsTemplate) {
  configure(config().version(7).experimentIDs(ns::Array{11, 12}));
  logAt(kHour + 5, "a");
  logAt(kHour + 9, "b", {{"v", 1}});
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  logAt(kHour + 20, "c");
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());

  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  const auto& first = bundles[0];
  EXPECT_EQ(first.integerField(5), (kHour + 5) * 1000);
  EXPECT_EQ(first.integerField(6), (kHour + 9) * 1000);
  EXPECT_EQ(first.integerField(7), std::nullopt) << "no bundle before";
  EXPECT_EQ(first.integerField(35), 7);
  EXPECT_EQ(first.stringField(14), "net.tarvolen.vpn") << "the application's bundle identifier";
  EXPECT_EQ(first.integerField(23), 2);
  EXPECT_EQ(first.integerField(77), 1);
  EXPECT_EQ(NANOGetArray(first.message, Bundle::experiment_ids), ns::Value(ns::Array{11, 12}));
  EXPECT_EQ(first.eventNames(), (std::vector<std::string>{"a", "b"}));

  const auto& second = bundles[1];
  EXPECT_EQ(second.integerField(7), (kHour + 9) * 1000) << "the previous bundle's end";
  EXPECT_EQ(second.integerField(26), (kHour + 5) * 1000) << "the previous bundle's start";
  EXPECT_EQ(second.integerField(23), 3);
  EXPECT_EQ(second.integerField(77), 2);
}

// A first open uploads its logged time in its own field, not as "_elt".
TEST_F(BundleTest, FirstOpenCarriesItsLoggedTime) {
  logAt(kHour + 1, "_f", {{"_elt", 1700000123456LL}, {"_c", 1}}, "auto");
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto& event = bundles[0].events.at(0);
  EXPECT_EQ(event.name, "_f");
  EXPECT_FALSE(event.parameters.contains("_elt"));
  EXPECT_EQ(NANOGetInt64(event.message, Event::field_6), 1700000123456LL);
}

// ---------------------------------------------------------------------------
// A failure at any step

// A trigger makes one table refuse a write: the bundle is rolled back whole
// (aggregates, engagement, indices, queue, deletions, the diagnostics taken)
// and what lives outside the database stays as it was; once the table takes
// writes again, the same rows are bundled.
TEST_F(BundleTest, AFailureAtAnyStepLeavesEverythingAsItWas) {
  struct Case {
    const char* step;
    const char* table;
    std::vector<const char*> writes;
  };
  const Case cases[] = {
      {"event aggregates", "events", {"INSERT", "UPDATE"}},
      {"engagement property", "user_attributes", {"INSERT", "UPDATE"}},
      {"app metadata", "app_metadata", {"INSERT", "UPDATE"}},
      {"upload queue", "queue", {"INSERT"}},
      {"raw events", "raw_events", {"DELETE"}},
      {"template", "raw_events_metadata", {"DELETE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    exec("DELETE FROM queue");
    exec("UPDATE app_metadata SET last_diagnostics_signal_upload_timestamp = 0");
    worker([&] { ASSERT_TRUE(db().incrementDiagnosticsSignalCountBy(1, "conversion_downgrade", "", nullptr)); });
    logAt(kHour + 1, "_e", {{"_et", 40}}, "auto");
    logAt(kHour + 2, "_e", {{"_et", 2}}, "auto");
    drain(*engine_);
    for (const char* write : c.writes) {
      exec(std::string("CREATE TRIGGER refuse_") + write + " BEFORE " + write + " ON " + c.table +
           " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    const auto before = tables();
    const auto signalsBefore = VUZMeasurementTestPeer(*engine_).persistedConfig()->previousBundledConsentSignals();
    const double sampledBefore = VUZMeasurementTestPeer(*engine_).persistedConfig()->lastMonitorDataSampledTimestamp();

    EXPECT_FALSE(bundleRawEvents());
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(VUZMeasurementTestPeer(*engine_).persistedConfig()->previousBundledConsentSignals(), signalsBefore);
    EXPECT_EQ(VUZMeasurementTestPeer(*engine_).persistedConfig()->lastMonitorDataSampledTimestamp(), sampledBefore);

    for (const char* write : c.writes) exec(std::string("DROP TRIGGER refuse_") + write);
    EXPECT_TRUE(bundleRawEvents());
    EXPECT_EQ(count("raw_events"), 0);
    ASSERT_EQ(queuedNames(), (std::vector<std::vector<std::string>>{{"_e", "_e"}}));
    // Forget what this case changed, so the next starts alike.
    exec("DELETE FROM events");
    exec("DELETE FROM user_attributes WHERE name IN ('_lte', '_se')");
  }
}

// ---------------------------------------------------------------------------
// Bundle event rules

// The rules run with the configuration of the moment of bundling, which
// here came after the events were stored.
TEST_F(BundleTest, EventRules) {
  MonitorReports reports;
  logAt(kHour + 1, "blocked_one");
  logAt(kHour + 2, "_e", {{"_et", 5}, {"_fr", 1}}, "auto");
  logAt(kHour + 3, "in_app_purchase", {{"price", 1.99}, {"value", 3}, {"currency", "EUR"}});
  logAt(kHour + 4, "in_app_purchase", {{"price", 1e300}, {"quantity", 2}});
  logAt(kHour + 5, "_cmp", {{"_dlurl", "https://a.example/x"}, {"_dlqp", "q=1"}, {"source", "s"}}, "auto");
  logAt(kHour + 6, "_cmp", {{"_dlee", 1}, {"source", "s"}}, "auto");
  drain(*engine_);
  ASSERT_EQ(count("raw_events"), 6);
  configure(config()
                .setting("measurement.collection.redundant_engagement_removal_enabled", "1")
                .setting("measurement.customer_type_enabled", "1")
                .eventConfig("blocked_one", true));
  // The first event may start a session, whose properties put the later
  // ones under another template: bundle until every row is taken (a run
  // whose events are all rejected answers no, and goes all the same).
  for (int i = 0; i < 6 && count("raw_events") > 0; ++i) bundleRawEvents();
  ASSERT_EQ(count("raw_events"), 0);
  std::vector<services::UploadedEvent> events;
  std::vector<std::string> names;
  for (const auto& bundle : queued()) {
    for (const auto& event : bundle.events) {
      events.push_back(event);
      names.push_back(event.name);
    }
  }
  ASSERT_EQ(names, (std::vector<std::string>{"_iap", "_iap", "_cmp"}))
      << "the blocklisted name, the redundant engagement and the campaign of a deep link to ignore are dropped";

  EXPECT_EQ(events[0].parameters.at("price"), ns::Value(1990000)) << "1.99 in micros, not 1989999";
  EXPECT_EQ(events[0].parameters.at("value"), ns::Value(3000000));
  EXPECT_EQ(events[0].parameters.at("quantity"), ns::Value(1)) << "a missing quantity is one";
  EXPECT_EQ(events[0].parameters.at("_ct"), ns::Value("new")) << "the first purchase ever";
  EXPECT_EQ(events[1].parameters.at("price"), ns::Value(1e300)) << "too large for micros: kept";
  EXPECT_EQ(events[1].parameters.at("quantity"), ns::Value(2));
  EXPECT_EQ(events[1].parameters.at("_ct"), ns::Value("returning"));
  EXPECT_EQ(reports.withCode(23360).size(), 1u);
  EXPECT_FALSE(events[2].parameters.contains("_dlurl"));
  EXPECT_FALSE(events[2].parameters.contains("_dlqp"));
  EXPECT_EQ(events[2].parameters.at("source"), ns::Value("s"));
  EXPECT_EQ(diagnostics("event_dropped_count", "blocklisted"), 1);
  EXPECT_FALSE(userProperty("_lte")) << "a redundant engagement counts no time";
}

// Over the day's conversion limit a custom conversion is uploaded as a plain
// event, and the downgrade is counted.
TEST_F(BundleTest, ConversionsOverTheDailyLimitAreDowngraded) {
  logAt(kHour + 1, "signup");
  logAt(kHour + 2, "signup");
  drain(*engine_);
  configure(config().setting("measurement.upload.max_conversions_per_day", "1").eventConfig("signup", std::nullopt, true));
  ASSERT_TRUE(bundleRawEvents());
  const auto counts = dailyCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_EQ(diagnostics("conversion_downgrade", ""), 1);
}

// A bundle that holds a session start restarts session engagement: "_se"
// holds this bundle's time only, "_lte" keeps adding up.
TEST_F(BundleTest, ASessionStartResetsSessionEngagement) {
  logAt(kHour + 1, "_e", {{"_et", 1000}}, "auto");
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  ASSERT_TRUE(userProperty("_se"));
  EXPECT_EQ(userProperty("_se")->value()->value(), ns::Value(1000));

  logAt(kHour + 10, "_s", {}, "auto");
  logAt(kHour + 11, "_e", {{"_et", 250}}, "auto");
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  EXPECT_EQ(userProperty("_se")->value()->value(), ns::Value(250));
  EXPECT_EQ(userProperty("_lte")->value()->value(), ns::Value(1250));
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[1].userProperties.at("_se"), ns::Value(250)) << "the bundle carries the totals";
  EXPECT_EQ(bundles[1].userProperties.at("_lte"), ns::Value(1250));
}

// ---------------------------------------------------------------------------
// Sampling

// The rolls the sampler gets, in turn (0 keeps an event).
class Rolls {
 public:
  explicit Rolls(std::vector<std::uint32_t> rolls) : rolls_(rolls.begin(), rolls.end()) {
    VUZBundler::setSamplingRollForTesting([this](std::uint32_t) {
      dispatch::MutexLock lock(mutex_);
      if (rolls_.empty()) return std::uint32_t{1};
      const auto roll = rolls_.front();
      rolls_.pop_front();
      return roll;
    });
  }
  ~Rolls() { VUZBundler::setSamplingRollForTesting(nullptr); }

 private:
  dispatch::Mutex mutex_;
  std::deque<std::uint32_t> rolls_ TV_GUARDED_BY(mutex_);
};

TEST_F(BundleTest, SamplingKeepsWinnersAndEachDaysFirstEvent) {
  configure(config().setting("measurement.event_sampling_enabled", "1").eventConfig("tap", std::nullopt, std::nullopt, 10));
  // Day one: the first event loses its roll but is the day's first; the
  // second loses; the third wins; the fourth loses (its complex event ID is kept).
  {
    Rolls rolls({3, 5, 0, 7});
    logAt(kHour + 1, "tap", {{"i", 1}});
    logAt(kHour + 2, "tap", {{"i", 2}});
    logAt(kHour + 3, "tap", {{"i", 3}});
    logAt(kHour + 4, "tap", {{"i", 4}, {"_eid", 77}}, "auto");
    logAt(kHour + 5, "other");
    drain(*engine_);
    ASSERT_TRUE(bundleRawEvents());
  }
  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  ASSERT_EQ(bundles[0].eventNames(), (std::vector<std::string>{"tap", "tap", "other"}));
  EXPECT_EQ(bundles[0].events[0].parameters.at("i"), ns::Value(1));
  EXPECT_EQ(bundles[0].events[0].parameters.at("_sr"), ns::Value(10));
  EXPECT_EQ(bundles[0].events[0].parameters.at("_efs"), ns::Value(1));
  EXPECT_EQ(bundles[0].events[1].parameters.at("i"), ns::Value(3));
  EXPECT_EQ(bundles[0].events[1].parameters.at("_sr"), ns::Value(10));
  EXPECT_FALSE(bundles[0].events[1].parameters.contains("_efs"));
  EXPECT_FALSE(bundles[0].events[2].parameters.contains("_sr")) << "a name without a rate is not sampled";
  auto tap = aggregates("tap");
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->lastSamplingRate, 10);
  EXPECT_EQ(tap->lastSampledComplexEventID, ns::Value(77));
  EXPECT_TRUE(tap->lastExemptFromSampling);

  // The next bundle of the same day: the first loser is dropped, the day's
  // first is not taken again. A kept event clears the complex event ID.
  {
    Rolls rolls({4, 0});
    logAt(kHour + 30, "tap", {{"i", 5}});
    logAt(kHour + 31, "tap", {{"i", 6}});
    drain(*engine_);
    ASSERT_TRUE(bundleRawEvents());
  }
  bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  ASSERT_EQ(bundles[1].events.size(), 1u);
  EXPECT_EQ(bundles[1].events[0].parameters.at("i"), ns::Value(6));
  EXPECT_EQ(aggregates("tap")->lastSampledComplexEventID, ns::Value());

  // The next day: its first event is kept whatever its roll.
  {
    Rolls rolls({9});
    ns::Clock::setNow(kHour + 86400);
    logAt(kHour + 86400, "tap", {{"i", 7}});
    drain(*engine_);
    ASSERT_TRUE(bundleRawEvents());
  }
  bundles = queued();
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(bundles[2].events.at(0).parameters.at("_efs"), ns::Value(1));

  // Every event of a bundle sampled away: the rows go, no bundle is stored.
  {
    Rolls rolls({1, 2});
    MonitorReports reports;
    logAt(kHour + 86400 + 10, "tap");
    logAt(kHour + 86400 + 11, "tap");
    drain(*engine_);
    EXPECT_TRUE(bundleRawEvents());
    EXPECT_EQ(reports.withCode(23159).size(), 1u);
  }
  EXPECT_EQ(queued().size(), 3u);
  EXPECT_EQ(count("raw_events"), 0);
}

// The day of sampling is the account's: with an offset of -300 minutes an
// event at 03:00 UTC belongs to the day before, whose first event it is not.
TEST_F(BundleTest, SamplingDaysFollowTheAccountsTimeZone) {
  configure(config()
                .setting("measurement.event_sampling_enabled", "1")
                .setting("measurement.account.time_zone_offset_minutes", "-300")
                .eventConfig("tap", std::nullopt, std::nullopt, 10));
  const double midnightUTC = 1700006400.0;  // 2023-11-15 00:00 UTC
  Rolls rolls({1, 1});
  ns::Clock::setNow(midnightUTC - 3600);
  logAt(midnightUTC - 3600, "tap", {{"i", 1}});  // 23:00 UTC, 18:00 for the account
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  ns::Clock::setNow(midnightUTC + 3 * 3600);
  logAt(midnightUTC + 3 * 3600, "tap", {{"i", 2}});  // 03:00 UTC, 22:00 the same day for the account
  drain(*engine_);
  EXPECT_TRUE(bundleRawEvents());
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u) << "the second event lost its roll on a day that had its first";
  EXPECT_EQ(bundles[0].events.at(0).parameters.at("i"), ns::Value(1));
}

// ---------------------------------------------------------------------------
// Consent

// Analytics storage denied between two bundles takes a snapshot of the event
// aggregates; granted again, they come back as they were.
TEST_F(BundleTest, AnalyticsStorageConsentTakesAndRestoresTheSnapshot) {
  logAt(kHour + 1, "a");
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  ASSERT_TRUE(aggregates("a"));
  EXPECT_EQ(aggregates("a")->lifetimeCount, 1);

  VUZConsentSettingsUtil::updateSettings({{"analytics_storage", "denied"}}, 10);
  logAt(kHour + 2, "a");
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  EXPECT_EQ(count("events_snapshot"), 1);
  EXPECT_EQ(aggregates("a")->lifetimeCount, 2);

  VUZConsentSettingsUtil::updateSettings({{"analytics_storage", "granted"}}, 10);
  logAt(kHour + 3, "b");
  drain(*engine_);
  ASSERT_TRUE(bundleRawEvents());
  EXPECT_EQ(aggregates("a")->lifetimeCount, 1) << "restored from the snapshot";
  EXPECT_EQ(queued().size(), 3u);
}

// ---------------------------------------------------------------------------
// The bundler alone: made as the engine makes it, over the same database and
// settings, but with calls of the test's own, so that what it asks of its
// maker, and what the engine alone never hands it, can be seen.

class BundlerAloneTest : public BundleTest {
 protected:
  VUZBundlerCalls calls() {
    return {
        .countDiagnosticsSignal =
            [this](std::int64_t count, const std::string& signal, const std::optional<std::string>& metadata) {
              signalsHeard_.push_back(signal + "/" + metadata.value_or("") + " x" + std::to_string(count));
            },
        .setUserProperty =
            [this](const std::shared_ptr<VUZUserAttribute>& property) {
              propertiesHeard_.push_back(property->name());
              return !refuseProperties_ && db().updateUserAttribute(property, nullptr);
            },
        .bundleDidCommit = [this] { ++commitsHeard_; },
    };
  }
  bool bundleAlone(std::optional<std::string> identityAppID = std::nullopt, bool uploadOnResign = false) {
    bool made = false;
    worker([&] {
      VUZBundler bundler(engine_->database(), engine_->remoteConfigInstance(),
                         VUZMeasurementTestPeer(*engine_).persistedConfig(),
                         VUZMeasurementTestPeer(*engine_).audience(), identityAppID, VUZMeasurementMonitor(),
                         engine_->scheduler()->workerQueue(), calls(), uploadOnResign);
      made = bundler.bundleRawEvents();
    });
    return made;
  }
  // A raw row filed under a template of the test's own, which names no app.
  void storeUnderTemplateWithoutAppID(const std::string& name, double at) {
    worker([&] {
      auto metadata = ANMPBMeasurementBundle::initWithMessageInfo();
      NANOSetString(metadata, Bundle::platform, "bundler-alone");
      std::int64_t fingerprint = 0;
      ASSERT_TRUE(db().insertIfNotExistsRawEventMetadata(metadata, nullptr, &fingerprint));
      ASSERT_TRUE(db().insertRawEvent(VUZEvent::initWithOrigin("app", true, name, at, 0, ns::Dictionary{}),
                                      fingerprint, false, nullptr));
    });
  }
  static std::size_t diagnosticSignalsIn(const UploadedBundle& bundle) {
    const ns::Value signals =
        NANOGetArray(bundle.message, Bundle::diagnostic_signals, ANMPBDiagnosticSignal::messageClass());
    return signals.isArray() ? signals.asArray().size() : 0;
  }

  std::vector<std::string> signalsHeard_;
  std::vector<std::string> propertiesHeard_;
  int commitsHeard_ = 0;
  bool refuseProperties_ = false;
};

// A dropped event is counted, and engagement is stored, through the maker's
// calls only: the bundler writes neither itself.
TEST_F(BundlerAloneTest, CountsAndEngagementGoThroughTheMakersCalls) {
  logAt(kHour + 1, "blocked_one");
  logAt(kHour + 2, "_e", {{"_et", 40}}, "auto");
  drain(*engine_);
  configure(config().eventConfig("blocked_one", true));  // after the rows were stored
  for (int i = 0; i < 4 && count("raw_events") > 0; ++i) bundleAlone();
  ASSERT_EQ(count("raw_events"), 0);
  EXPECT_EQ(signalsHeard_, (std::vector<std::string>{"event_dropped_count/blocklisted x1"}));
  EXPECT_EQ(diagnostics("event_dropped_count", "blocklisted"), 0) << "counting is the maker's";
  EXPECT_EQ(propertiesHeard_, (std::vector<std::string>{"_lte", "_se"}));
  const auto lifetime = userProperty("_lte");
  ASSERT_TRUE(lifetime && lifetime->value());
  EXPECT_EQ(lifetime->value()->int64Value(), 40);
  EXPECT_GE(commitsHeard_, 1);
}

// The maker refusing an engagement property rolls the bundle back, and it
// hears of no commit; accepted, the same rows make the bundle.
TEST_F(BundlerAloneTest, ARefusedEngagementPropertyRollsTheBundleBack) {
  logAt(kHour + 1, "_e", {{"_et", 40}}, "auto");
  drain(*engine_);
  ASSERT_EQ(count("raw_events"), 1);
  refuseProperties_ = true;
  EXPECT_FALSE(bundleAlone());
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(commitsHeard_, 0);

  refuseProperties_ = false;
  EXPECT_TRUE(bundleAlone());
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(queuedNames(), (std::vector<std::vector<std::string>>{{"_e"}}));
  EXPECT_EQ(commitsHeard_, 1);
}

// A template that names no app takes the identity's app ID, else the
// application's bundle identifier.
TEST_F(BundlerAloneTest, ATemplateWithoutAppIDTakesTheIdentitysElseTheApplications) {
  storeUnderTemplateWithoutAppID("a", kHour + 1);
  ASSERT_TRUE(bundleAlone("1:42:macos:alone"));
  storeUnderTemplateWithoutAppID("b", kHour + 2);
  ASSERT_TRUE(bundleAlone(std::nullopt));
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].stringField(14), "1:42:macos:alone");
  EXPECT_EQ(bundles[1].stringField(14), "net.tarvolen.vpn");
}

// The diagnostics signals wait for their interval, except in a bundle made
// for the upload as the application resigns active.
TEST_F(BundlerAloneTest, AnUploadOnResignTakesTheDiagnosticsAtOnce) {
  worker([&] { ASSERT_TRUE(db().incrementDiagnosticsSignalCountBy(3, "conversion_downgrade", "", nullptr)); });
  logAt(kHour + 1, "a");
  drain(*engine_);
  ASSERT_TRUE(bundleAlone(std::nullopt, false));
  logAt(kHour + 2, "b");
  drain(*engine_);
  ASSERT_TRUE(bundleAlone(std::nullopt, true));
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(diagnosticSignalsIn(bundles[0]), 0u) << "within the interval";
  EXPECT_EQ(diagnosticSignalsIn(bundles[1]), 1u) << "on resign";
  EXPECT_EQ(diagnostics("conversion_downgrade", ""), 0) << "taken from their table";
}

// Outside an upload on resign, the diagnostics go once their interval (an
// hour) lies between now and when they were last taken, whichever way: a
// time written while the clock ran ahead holds them no longer than a time in
// the past would.
TEST_F(BundlerAloneTest, TheDiagnosticsIntervalCountsFromTheLastTakenEitherWay) {
  struct Case {
    const char* name;
    double lastTakenFromNow;
    std::size_t expected;
  };
  const Case cases[] = {
      {"taken ten minutes ago: they wait", -600, 0},
      {"taken two hours ago: they go", -7200, 1},
      {"written while the clock ran 30 days ahead: they go", 30 * 86400.0, 1},
  };
  double at = kHour;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM queue");
    exec("DELETE FROM diagnostics_signals");
    exec("UPDATE app_metadata SET last_diagnostics_signal_upload_timestamp = " +
         std::to_string(ns::Clock::now() + c.lastTakenFromNow));
    worker([&] { ASSERT_TRUE(db().incrementDiagnosticsSignalCountBy(1, "conversion_downgrade", "", nullptr)); });
    logAt(at += 1, "a");
    drain(*engine_);
    ASSERT_TRUE(bundleAlone());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(diagnosticSignalsIn(bundles[0]), c.expected);
    EXPECT_EQ(diagnostics("conversion_downgrade", ""), c.expected ? 0 : 1);
  }
}

}  // namespace
