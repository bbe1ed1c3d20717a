/*
 * Checks how purchases and refunds change the stored per-currency totals, in two settings. The
 * first fixture hands single events straight to the recorder over a test database, so a test sees
 * the returned bool, the reports and the stored properties side by side. The second logs through
 * the public entry and reads the outcome only after flush(), which shows that a refused amount
 * also takes its event out of the write. Totals build up within a test, so the order of its calls
 * is part of what each expected number means.
 */
#include "measurement/reporters/VUZLifetimeValueRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/pixie/PixieTestSupport.h"
#include "measurement/reporters/ReportersTestSupport.h"
#include "measurement/storage/DatabaseTestSupport.h"
#include "measurement/storage/RemoteConfigTestSupport.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

using core_test::MonitorReports;
using database_test::doubleValue;
using database_test::int64Value;
using database_test::stringValue;

class VUZLifetimeValueRecorderTest : public database_test::DatabaseTest {
 protected:
  // Records one event and gives back the recorder's answer. The default currency is lower case
  // while the totals are expected under "_ltv_USD", so tests that leave it out also check that the
  // code is upper-cased. A null currency leaves the parameter out altogether instead of storing a
  // null. The origin decides how "_iap" is read: from "auto" its value is micros, from "app" it
  // would be currency units.
  bool record(const std::string& name, const ns::Value& value, const ns::Value& currency = stringValue("usd")) {
    ns::Dictionary parameters{{"value", value}};
    if (!currency.isNull()) parameters["currency"] = currency;
    // The purchase reporter's "_iap" comes from "auto"; everything else from the application.
    const auto event = database_test::event(name, parameters, database_test::kNow, name == "_iap" ? "auto" : "app");
    EXPECT_TRUE(event);
    return VUZLifetimeValueRecorder::recordLifetimeValueToDatabase(*db_, *event);
  }

  // Every "_ltv_" property: name -> micros.
  std::map<std::string, std::int64_t> totals() {
    std::map<std::string, std::int64_t> out;
    ns::Error error;
    const auto all = db_->allLifetimeValueUserAttributes(&error);
    EXPECT_TRUE(all);
    // A failed read has already failed the test one line up; the empty fallback only lets the loop
    // run without a list to walk.
    for (const auto& attribute : all.value_or(std::vector<std::shared_ptr<VUZUserAttribute>>{})) {
      out[attribute->name()] = attribute->value()->int64Value();
    }
    return out;
  }

  // Writes a total without going through the recorder, so that a test can start next to the end of
  // the 64-bit range, where a single purchase could not bring it.
  void storeTotal(const std::string& name, std::int64_t micros) {
    ASSERT_TRUE(db_->updateUserAttribute(
        VUZUserAttribute::initWithOrigin("auto", name, VUZValue::initWithInt64(micros), ns::Clock::now()), nullptr));
  }
};

// The USD total runs 9990000, 7490000, 8990000, then 10990000 after two whole units. The following
// 0.25 purchase and 0.25 refund cancel out, so it ends at 10990000.
TEST_F(VUZLifetimeValueRecorderTest, PurchasesRefundsAndInAppPurchasesAddUpPerCurrency) {
  MonitorReports reports;
  EXPECT_TRUE(record("purchase", doubleValue(9.99)));
  EXPECT_EQ(totals(), (std::map<std::string, std::int64_t>{{"_ltv_USD", 9990000}}));
  EXPECT_TRUE(record("refund", doubleValue(2.5), stringValue("USD")));
  EXPECT_EQ(totals().at("_ltv_USD"), 7490000);
  // Already in micros: the fraction is dropped, not rounded.
  EXPECT_TRUE(record("_iap", doubleValue(1500000.7)));
  EXPECT_EQ(totals().at("_ltv_USD"), 8990000);
  EXPECT_TRUE(record("in_app_purchase", int64Value(2)));
  // The application's in-app purchase under its internal name: currency units.
  EXPECT_TRUE(VUZLifetimeValueRecorder::recordLifetimeValueToDatabase(
      *db_, *database_test::event("_iap", {{"value", doubleValue(0.25)}, {"currency", stringValue("usd")}})));
  EXPECT_TRUE(record("refund", doubleValue(0.25)));
  // Half a micro is the smallest amount that still counts: 0.0000005 x 1000000 = 0.5 becomes 1,
  // and the negative one below becomes -1, not 0. Each uses a currency of its own so that the
  // single micro is visible.
  EXPECT_TRUE(record("ecommerce_purchase", doubleValue(0.0000005), stringValue("eur")));
  EXPECT_TRUE(record("purchase", doubleValue(-0.0000005), stringValue("gbp")));
  EXPECT_EQ(totals(), (std::map<std::string, std::int64_t>{{"_ltv_USD", 10990000}, {"_ltv_EUR", 1}, {"_ltv_GBP", -1}}));
  // One report for each of the eight recorded events, the one built without record() included.
  EXPECT_EQ(reports.withCode(22006).size(), 8u);

  // totals() shows only names and numbers, so origin and time are read from the property itself.
  // The clock does not move in this test, which is why the last update still carries kNow.
  const auto stored = db_->userAttributeWithName("_ltv_USD", nullptr);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->origin(), "auto");
  EXPECT_EQ(stored->lastSetTimestamp(), database_test::kNow);
}

TEST_F(VUZLifetimeValueRecorderTest, OtherEventsAndUnusableCurrenciesOrValuesAreWrittenWithoutATotal) {
  struct Case {
    const char* label;
    const char* event;
    ns::Value value;
    ns::Value currency;
    std::int64_t code;  // 0: nothing is said
  };
  // Each row breaks one condition and keeps the others valid. "$$$" has the right length and fails
  // later, because no property name can be made from it; 840 fails for its kind, though it is a
  // number.
  const Case cases[] = {
      {"no purchase", "level_up", doubleValue(5), stringValue("usd"), 0},
      {"four letters", "purchase", doubleValue(5), stringValue("usdx"), 22000},
      {"two letters", "purchase", doubleValue(5), stringValue("us"), 22000},
      {"no currency", "purchase", doubleValue(5), ns::Value(), 22000},
      {"numeric currency", "purchase", doubleValue(5), int64Value(840), 22000},
      {"no property name", "purchase", doubleValue(5), stringValue("$$$"), 22000},
      {"text value", "purchase", stringValue("5"), stringValue("usd"), 22001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorReports reports;
    // The answer is YES in every row: an unusable currency or value costs the total, not the
    // event.
    EXPECT_TRUE(record(c.event, c.value, c.currency));
    EXPECT_TRUE(totals().empty());
    if (c.code) {
      ASSERT_EQ(reports.withCode(c.code).size(), 1u);
      EXPECT_EQ(reports.withCode(c.code)[0].level, 1);
    } else {
      // For an event that is no purchase the whole list must be empty, so a low-level report would
      // fail the test too.
      EXPECT_TRUE(reports.all().empty());
    }
  }
}

TEST_F(VUZLifetimeValueRecorderTest, AmountsOutOfRangeRefuseTheEventAndLeaveTheTotal) {
  // Only 10 micros of room are left, so the same stored total serves both kinds of refusal:
  // amounts that are out of range by themselves and small ones that overflow only when added.
  storeTotal("_ltv_USD", std::numeric_limits<std::int64_t>::max() - 10);
  struct Case {
    const char* label;
    const char* event;
    ns::Value value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // 1e13 units are 1e19 micros, past the limit of about 9.22e18. 2^63 is one more than the largest
  // signed value, so it catches a check that compares with > instead of >=. The last two rows add
  // 11 micros where 10 fit: once as 0.000011 units, once as micros.
  const Case cases[] = {
      {"1e13 units", "purchase", doubleValue(1e13)},
      {"-1e13 units", "purchase", doubleValue(-1e13)},
      {"not a number", "purchase", doubleValue(nan)},
      {"infinite", "refund", doubleValue(infinity)},
      {"integer units past the range", "purchase", int64Value(std::numeric_limits<std::int64_t>::max() / 100)},
      {"in-app 2^63 micros", "_iap", doubleValue(9223372036854775808.0)},
      {"in-app not a number", "_iap", doubleValue(nan)},
      {"in-app -infinity", "_iap", doubleValue(-infinity)},
      {"sum past the range", "purchase", doubleValue(0.000011)},
      {"in-app sum past the range", "_iap", int64Value(11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorReports reports;
    EXPECT_FALSE(record(c.event, c.value));
    ASSERT_EQ(reports.withCode(22002).size(), 1u);
    EXPECT_EQ(reports.withCode(22002)[0].level, 1);
    // Compared after every row, since a refused amount that still changed the total would shift
    // the room left for the rows after it.
    EXPECT_EQ(totals().at("_ltv_USD"), std::numeric_limits<std::int64_t>::max() - 10);
  }
  // Right up to the end of the range is still fine.
  EXPECT_TRUE(record("_iap", int64Value(10)));
  EXPECT_EQ(totals().at("_ltv_USD"), std::numeric_limits<std::int64_t>::max());
}

// Set times, counted from the start: aaa 0, bbb 10, ccc 20, ddd 30, then aaa again at 40. When eee
// arrives at 50, bbb is the oldest and goes, although aaa was created first.
TEST_F(VUZLifetimeValueRecorderTest, ANewCurrencyBeyondTheLimitEvictsTheOneSetLeastRecently) {
  for (const char* code : {"aaa", "bbb", "ccc", "ddd"}) {
    EXPECT_TRUE(record("purchase", int64Value(1), stringValue(code)));
    // Without a step between purchases the set times would be equal and the least recent one would
    // not be defined.
    ns::Clock::advance(10);
  }
  // Touching a tracked currency evicts nothing and makes it the newest.
  EXPECT_TRUE(record("purchase", int64Value(1), stringValue("aaa")));
  ns::Clock::advance(10);
  EXPECT_EQ(totals().size(), 4u);

  EXPECT_TRUE(record("purchase", int64Value(3), stringValue("eee")));
  EXPECT_EQ(totals(), (std::map<std::string, std::int64_t>{
                          {"_ltv_AAA", 2000000}, {"_ltv_CCC", 1000000}, {"_ltv_DDD", 1000000}, {"_ltv_EEE", 3000000}}));

  // A smaller limit from the settings evicts one per new currency, not down to the limit.
  settings_->set("measurement.lifetimevalue.max_currency_tracked", 2);
  ns::Clock::advance(10);
  EXPECT_TRUE(record("purchase", int64Value(1), stringValue("fff")));
  EXPECT_EQ(totals().size(), 4u);
  EXPECT_FALSE(totals().contains("_ltv_CCC"));
}

TEST_F(VUZLifetimeValueRecorderTest, AFailedReadRefusesTheEvent) {
  // With its table gone, reading the stored totals fails, and the purchase has to be refused since
  // its new total cannot be worked out.
  exec("DROP TABLE user_attributes");
  MonitorReports reports;
  EXPECT_FALSE(record("purchase", doubleValue(1)));
  EXPECT_EQ(reports.withCode(22003).size(), 1u);
  // Not a purchase: the database is not asked.
  EXPECT_TRUE(record("level_up", doubleValue(1)));
}

// Through the public entry and the engine's event road: the totals are
// kept inside the event's write, and an amount out of range rolls the event back.
class VUZLifetimeValueOnTheEventRoadTest : public reporters_test::ReporterTest {};

TEST_F(VUZLifetimeValueOnTheEventRoadTest, PurchasesAndRefundsKeepTheTotal) {
  VUZAnalytics::logEventWithName("purchase", {{"value", 9.99}, {"currency", "usd"}});
  VUZAnalytics::logEventWithName("refund", {{"value", 2.5}, {"currency", "usd"}});
  // The totals are updated on the worker queue, so the property is read only after flush(); the
  // same holds for the later reads.
  flush();
  EXPECT_EQ(userProperty("_ltv_USD"), ns::Value(std::int64_t{7490000}));
  // Sent with origin "auto", so 1500000.7 is taken as micros and adds 1500000. From an "app"
  // origin it would be about 1.5 million currency units.
  VUZAnalytics::logInternalEventWithOrigin("auto", "_iap", {{"value", 1500000.7}, {"currency", "USD"}});
  flush();
  EXPECT_EQ(userProperty("_ltv_USD"), ns::Value(std::int64_t{8990000}));
  EXPECT_EQ(names(), (std::vector<std::string>{"purchase", "refund", "_iap"}));
}

// An editing program that handles the application's "in_app_purchase" hands
// it back under its internal name "_iap"; its value, in currency units, is
// still added once, in micros.
TEST_F(VUZLifetimeValueOnTheEventRoadTest, AnEditedInAppPurchaseAddsItsUnitsOnce) {
  // The program acts only on events whose name reads "in_app_purchase" and adds a "tag" to them.
  // It leaves value and currency alone, so the total depends only on how the recorder reads the
  // event it gets back.
  constexpr std::string_view kEditing = R"(
    (Const "register" (require "internal.registerCallback"))
    (register 0 (Fn "cb" (Quote "e")
        (If (Equals (Apply (Get "e") "getEventName" (CreateArray)) "in_app_purchase")
          (Quote (Apply (Get "e") "setParamValue" (CreateArray "tag" "edited"))))
        (Return 0))
      (CreateObject "type" "edit"))
  )";
  const auto engine = VUZAnalyticsEngine();
  ASSERT_TRUE(engine);
  const auto config = remote_config_test::ConfigBuilder(analytics_test::kAppID)
                          .program(pixietest::programBytes(kEditing))
                          .build();
  // Run synchronously on the worker queue so that the program is in force before the first event
  // is logged.
  engine->scheduler()->workerQueue()->sync(
      [&] { ASSERT_TRUE(engine->remoteConfigInstance()->updateMeasurementConfig(config)); });
  VUZAnalytics::logEventWithName("in_app_purchase", {{"value", 9.99}, {"currency", "usd"}});
  VUZAnalytics::logInternalEventWithOrigin("auto", "_iap", {{"value", 1500000.7}, {"currency", "USD"}});
  flush();
  // 9990000 from the edited purchase plus 1500000 from the "auto" one. Had 9.99 been read as
  // micros it would have added 9 and given 1500009.
  EXPECT_EQ(userProperty("_ltv_USD"), ns::Value(std::int64_t{11490000}));
  ASSERT_EQ(events().size(), 2u);
  // Without the tag the total could be right merely because the program never ran, and the test
  // would prove nothing about edited events.
  EXPECT_EQ(reporters_test::plain(events()[0].parameters, "tag"), ns::Value("edited")) << "the program handled it";
}

TEST_F(VUZLifetimeValueOnTheEventRoadTest, AnAmountOutOfRangeRollsTheEventBack) {
  // Leaves a total of 1000000 that each refused event below must not change.
  VUZAnalytics::logEventWithName("purchase", {{"value", 1.0}, {"currency", "usd"}});
  flush();
  struct Case {
    const char* label;
    const char* name;
    ns::Value value;
  };
  const Case cases[] = {
      {"1e13 units", "purchase", 1e13},
      {"-1e13 units", "refund", -1e13},
      {"in-app 2^63 micros", "_iap", 9223372036854775808.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MonitorReports reports;
    // Clears what earlier events left behind, so that the empty list below speaks for this row
    // alone.
    forget();
    // "_iap" goes in through the internal entry with origin "auto", which makes its value micros:
    // 2^63 is then out of range by exactly one.
    if (std::string(c.name) == "_iap") {
      VUZAnalytics::logInternalEventWithOrigin("auto", c.name, {{"value", c.value}, {"currency", "usd"}});
    } else {
      VUZAnalytics::logEventWithName(c.name, {{"value", c.value}, {"currency", "usd"}});
    }
    flush();
    EXPECT_TRUE(events().empty());
    // The recorder reports the amount once, and the event road around it adds one report of its
    // own, 23053.
    EXPECT_EQ(reports.withCode(22002).size(), 1u);
    EXPECT_EQ(reports.withCode(23053).size(), 1u);
    EXPECT_EQ(userProperty("_ltv_USD"), ns::Value(std::int64_t{1000000}));
  }
}

}  // namespace
