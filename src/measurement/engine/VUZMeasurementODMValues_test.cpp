// Stored set-membership results: matches, counters and the 90-day expiry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/reporters/OnDeviceTestSupport.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"

namespace {

using reporters_test::kNow;
using reporters_test::plain;

class ODMValuesTest : public ondevice_test::OnDeviceTest {
 protected:
  // Runs on the worker queue because the method asserts that it is there.
  static void sweep() {
    onWorker([] { peer().maybeDeleteExpiredPSMValueOnWorkerQueue(); });
  }
  // None stands for a missing row; a row that exists must have its set time, or at() throws.
  static std::optional<double> setTimestamp(const std::string& name) {
    return onWorker([&]() -> std::optional<double> {
      const auto stored = database()->ODMValueWithName(name, nullptr);
      if (!stored) return std::nullopt;
      return stored->at("set_timestamp").numberAsDouble();
    });
  }
};

TEST_F(ODMValuesTest, RowsExpireNinetyDaysFromWhenTheyWereSetEitherWay) {
  const double ninetyDays = ANMPSMValueExpirationTimeInterval;
  struct Case {
    const char* label;
    double setAt;
    bool expired;
  };
  // The pairs lie one second apart on either side of the limit, in the past and in the future: a
  // distance of exactly 90 days is expired, one second less is not.
  const Case cases[] = {
      {"set exactly 90 days ago", kNow - ninetyDays, true},
      {"one second younger", kNow - ninetyDays + 1, false},
      {"set 90 days in the future", kNow + ninetyDays, true},
      {"a second less in the future", kNow + ninetyDays - 1, false},
  };
  for (const std::string& name : {std::string(VUZDatabaseODM1Value), std::string(VUZDatabaseODM1SessionValue), std::string(VUZDatabaseODM1GroupID)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ", " + c.label);
      storeRow(name, "v", c.setAt);
      // Asked before the sweep, which deletes the very row the question is about.
      EXPECT_EQ(onWorker([&] { return peer().isExpiredODMValueWithName(name); }), c.expired);
      sweep();
      // No match property is stored in this test, so the sweep has nothing from which it could
      // write a deleted row back.
      EXPECT_EQ(row(name).has_value(), !c.expired);
    }
  }
  // The conversion service's rows are not swept here.
  storeRow(VUZDatabaseODM2Value, "v", kNow - 2 * ninetyDays);
  sweep();
  EXPECT_EQ(row(VUZDatabaseODM2Value), "v");
  EXPECT_FALSE(onWorker([] { return peer().isExpiredODMValueWithName("no_such_row"); }));
}

TEST_F(ODMValuesTest, AnExpiredMatchPropertyTakesTheCountersWithIt) {
  // The match is exactly at the limit while the counters are set now, so their removal can only
  // come from the age of the match.
  storeUserProperty(VUZUserPropertyPSMValue, "m", kNow - ANMPSMValueExpirationTimeInterval);
  for (const std::string& name : {std::string(VUZUserPropertyPSMCount), std::string(VUZUserPropertyPSMCountPhone), std::string(VUZUserPropertyPSMCountHashed)}) {
    storeUserProperty(name, 2, kNow);
  }
  sweep();
  for (const std::string& name : {std::string(VUZUserPropertyPSMValue), std::string(VUZUserPropertyPSMCount), std::string(VUZUserPropertyPSMCountPhone), std::string(VUZUserPropertyPSMCountHashed)}) {
    EXPECT_TRUE(userProperty(name).isNull()) << name;
  }
  // The expired match was not carried into the row on its way out.
  EXPECT_FALSE(row(VUZDatabaseODM1Value));
}

TEST_F(ODMValuesTest, AMatchKeptOnlyAsAPropertyIsCarriedIntoItsRow) {
  const double setAt = kNow - 1000;
  // Stored as an integer to go through the conversion to text: 42 becomes the row's "42".
  storeUserProperty(VUZUserPropertyPSMValue, std::int64_t{42}, setAt);
  storeUserProperty(VUZUserPropertyPSMCount, 1, kNow);
  sweep();
  EXPECT_EQ(row(VUZDatabaseODM1Value), "42");
  // The row takes over the property's time, 1000 seconds back, and not the time of the sweep.
  EXPECT_EQ(setTimestamp(std::string(VUZDatabaseODM1Value)), setAt);
  EXPECT_EQ(userProperty(VUZUserPropertyPSMCount), ns::Value(std::int64_t{1}));
  // An existing row stays as it is.
  storeRow(VUZDatabaseODM1Value, "row", kNow);
  sweep();
  EXPECT_EQ(row(VUZDatabaseODM1Value), "row");
}

TEST_F(ODMValuesTest, FirstOpenMatchesRepeatSessionMatchesDoNot) {
  onWorker([] { peer().handlePSMValueOnWorkerQueue("m1", false); });
  ns::Clock::advance(10);
  onWorker([] { peer().handlePSMValueOnWorkerQueue("m1", false); });
  // An empty match is dropped before anything is written; the count of two events below would
  // otherwise be three.
  onWorker([] { peer().handlePSMValueOnWorkerQueue("", false); });
  EXPECT_EQ(row(VUZDatabaseODM1Value), "m1");
  // The repeated first-open match wrote its row again, which moved the set time from kNow to kNow
  // + 10.
  EXPECT_EQ(setTimestamp(std::string(VUZDatabaseODM1Value)), kNow + 10);
  EXPECT_EQ(userProperty(VUZUserPropertyPSMValue), ns::Value("m1"));
  const auto consented = named("_fx");
  ASSERT_EQ(consented.size(), 2u);
  EXPECT_EQ(consented[1].origin, "auto");
  EXPECT_EQ(plain(consented[1].parameters, "_fxs"), ns::Value("psm"));
  EXPECT_DOUBLE_EQ(consented[1].timestamp, kNow + 10);
  // The first-open-consented parameters come along.
  EXPECT_FALSE(plain(consented[1].parameters, "_pfo").isNull());

  onWorker([] { peer().handlePSMValueOnWorkerQueue("s1", true); });
  // The session match was stored at kNow + 10 and comes again at kNow + 20. The time expected
  // below is still kNow + 10, because an equal session value is not rewritten.
  ns::Clock::advance(10);
  onWorker([] { peer().handlePSMValueOnWorkerQueue("s1", true); });
  EXPECT_EQ(row(VUZDatabaseODM1SessionValue), "s1");
  EXPECT_EQ(setTimestamp(std::string(VUZDatabaseODM1SessionValue)), kNow + 10);
  onWorker([] { peer().handlePSMValueOnWorkerQueue("s2", true); });
  EXPECT_EQ(row(VUZDatabaseODM1SessionValue), "s2");
  // Still the two events of the first-open matches: none of the three session calls added one.
  EXPECT_EQ(named("_fx").size(), 2u);
}

TEST_F(ODMValuesTest, AFirstOpenMatchWhoseRowCannotBeWrittenStillSetsThePropertyAndTheEvent) {
  // The table is full: ten rows of other names.
  for (int i = 0; i < 10; ++i) storeRow("other_" + std::to_string(i), "x", kNow);
  // The row needs a new name in a full table, so its update fails and is logged once as 23286; the
  // handler then carries on with the property and the event.
  onWorker([] { peer().handlePSMValueOnWorkerQueue("m1", false); });
  EXPECT_EQ(countOf(23286), 1u);
  EXPECT_FALSE(row(VUZDatabaseODM1Value));
  EXPECT_EQ(userProperty(VUZUserPropertyPSMValue), ns::Value("m1"));
  EXPECT_EQ(named("_fx").size(), 1u);
}

// A match longer than its property may be keeps its row and its event; the
// property it cannot make is said in a log line.
TEST_F(ODMValuesTest, AMatchTooLongForItsPropertyIsLogged) {
  // 512 characters is the longest value the property takes, and 513 below is the first length
  // refused, so the two matches test both sides of the limit.
  const std::string longest(512, 'm');
  onWorker([&] { peer().handlePSMValueOnWorkerQueue(longest, false); });
  EXPECT_EQ(userProperty(VUZUserPropertyPSMValue), ns::Value(longest));
  EXPECT_EQ(countOf(ANMPSMValueRefusedCode), 0u);

  const std::string longer(513, 'n');
  onWorker([&] { peer().handlePSMValueOnWorkerQueue(longer, false); });
  // The row is written before the property is tried and takes the longer text in full.
  EXPECT_EQ(row(VUZDatabaseODM1Value), longer);
  EXPECT_EQ(named("_fx").size(), 2u);
  EXPECT_EQ(countOf(ANMPSMValueRefusedCode), 1u);
  // The report names the property and the refused length.
  EXPECT_EQ(reports_->withCode(ANMPSMValueRefusedCode).at(0).contexts,
            (ns::Array{ns::Value(VUZUserPropertyPSMValue), ns::Value(std::int64_t{513})}));
}

// Nothing is stored at first, which counts as 0: the first call gives 0 + 1 = 1, the second reads
// that back and gives 2.
TEST_F(ODMValuesTest, CountersStartAtOne) {
  onWorker([] { peer().incrementPSMCountOnWorkerQueueWithName(std::string(VUZUserPropertyPSMCountHashed)); });
  EXPECT_EQ(userProperty(VUZUserPropertyPSMCountHashed), ns::Value(std::int64_t{1}));
  onWorker([] { peer().incrementPSMCountOnWorkerQueueWithName(std::string(VUZUserPropertyPSMCountHashed)); });
  EXPECT_EQ(userProperty(VUZUserPropertyPSMCountHashed), ns::Value(std::int64_t{2}));
}

// The application's own service file, naming its own app ID, written before
// the start: the engine starts and measures as without it.
class ODMValuesWithServiceFileTest : public ondevice_test::OnDeviceTest {
 protected:
  void beforeStart() override {
    OnDeviceTest::beforeStart();
    useRarureAppID(analytics_test::kAppID);
  }
};

TEST_F(ODMValuesWithServiceFileTest, TheApplicationsServiceFileDoesNotStopTheStart) {
  EXPECT_EQ(countOf(25027), 0u);
  // Shows that the ID from the service file was really picked up; without this, the missing 25027
  // would also hold if the file had been ignored.
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->appIDFromZIV(), analytics_test::kAppID);
  onWorker([] { peer().handlePSMValueOnWorkerQueue("m1", false); });
  EXPECT_EQ(userProperty(VUZUserPropertyPSMValue), ns::Value("m1"));
}

}  // namespace
