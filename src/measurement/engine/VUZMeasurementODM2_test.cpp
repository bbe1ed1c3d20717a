// The conversion service: absent (the shipped build), a stand-in service
// with its fetches, and the framework combinations that stop the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/reporters/OnDeviceTestSupport.h"
#include "measurement/reporters/VUZOnDeviceMeasurement.h"

namespace {

using ondevice_test::conversionAnswers;
using reporters_test::kNow;
using reporters_test::plain;

class ConversionServiceShippedTest : public ondevice_test::OnDeviceTest {
 protected:
  bool usesLocalConfigurationAndCollector() const override { return true; }
  void seedRows() {
    for (std::string_view name : {VUZDatabaseODM2Value, VUZDatabaseODM2ValueCohort, VUZDatabaseODM2GroupID,
                                  VUZDatabaseODFAppInstallationID, VUZDatabaseODFMatchingID}) {
      storeRow(name, "old", kNow);
    }
    storeUserProperty(VUZUserPropertyPSMValueRADS, "old", kNow);
  }
};

TEST_F(ConversionServiceShippedTest, StartLogsTheMissingServiceAndEveryFetchClearsItsRows) {
  ONDEVICE_REQUIRE_ABSENT(ODCConversionServiceClassName);
  // The codes a start may log about the service. The same set is used again after the relaunch at
  // the end, where one more of them is expected.
  const std::set<std::int64_t> startCodes = {23278, 23279, 23280, 23268, 23292};
  // The expected list is compared in order, and 23279 comes before 23268 although it is the larger
  // number.
  EXPECT_EQ(codesAmong(startCodes), (std::vector<std::int64_t>{23279, 23268}));

  // A fetch that failed leaves every row.
  seedRows();
  // Drops what the start logged, so the codes checked below come from the fetch.
  reports_->clear();
  configuration_.scriptReplies({services::Reply::text(500, "busy")});
  fetchConfiguration();
  EXPECT_EQ(codesAmong({23281, 23322, 23329, 23308}), std::vector<std::int64_t>{});
  EXPECT_EQ(row(VUZDatabaseODM2ValueCohort), "old");

  // One that did not (no configuration for the app: 404) clears them, and
  // the group-ID query is refused with the default switches.
  fetchConfiguration();
  // Guards the checks below: the single scripted 500 reply is used up, so this second fetch has to
  // be the one that got the 404.
  ASSERT_EQ(configuration_.fetches().back().status, 404);
  // One code for each kind of query, in the order they are made: first-open value, matching ID,
  // aggregate data, then the refused group-ID query.
  EXPECT_EQ(codesAmong({23281, 23322, 23329, 23308}), (std::vector<std::int64_t>{23281, 23322, 23329, 23308}));
  for (std::string_view name :
       {VUZDatabaseODM2ValueCohort, VUZDatabaseODM2GroupID, VUZDatabaseODFAppInstallationID, VUZDatabaseODFMatchingID}) {
    EXPECT_FALSE(row(name)) << name;
  }
  EXPECT_EQ(row(VUZDatabaseODM2Value), "old");  // the session-start switch is on: the cohort row is the one
  EXPECT_TRUE(userProperty(VUZUserPropertyPSMValueRADS).isNull());
  EXPECT_EQ(onWorker([] { return peer().sbtMicros(); }), -1);

  // With the session-start switch off the first-open row is the one cleared.
  serveConfiguration(config().setting("measurement.odm2_session_start_enabled", "0"));
  fetchConfiguration();
  ASSERT_EQ(configuration_.fetches().back().status, 200);
  EXPECT_FALSE(row(VUZDatabaseODM2Value));

  // Each session start clears the session rows again.
  setSetting("measurement.odm2_session_start_enabled", 1);
  seedRows();
  reports_->clear();
  startSession();
  // A session start logs 23305 where a configuration fetch logged 23281; the other two codes are
  // shared by both paths.
  EXPECT_EQ(codesAmong({23305, 23322, 23329}), (std::vector<std::int64_t>{23305, 23322, 23329}));
  EXPECT_FALSE(row(VUZDatabaseODM2ValueCohort));
  EXPECT_FALSE(row(VUZDatabaseODFMatchingID));

  // A start with unexpired settings says that it will not fetch.
  configure(config());
  relaunch();
  EXPECT_EQ(codesAmong(startCodes), (std::vector<std::int64_t>{23279, 23280, 23268}));
}

// A stand-in service that supports every fetch.
class ConversionServiceTest : public ondevice_test::OnDeviceTest {
 protected:
  // The answers object is shared by the tests of one process, so values, errors and calls of an
  // earlier test are emptied here. Its count of completed fetches is left running, which is why
  // run() compares it with an earlier reading instead of with zero. Version 10001 is the one read
  // back as "1.0.1".
  void registerComponents() override {
    ondevice_test::registerConversionServiceClass();
    auto& answers = conversionAnswers();
    dispatch::MutexLock lock(answers.mutex);
    answers.versionNumber = 10001;
    answers.values.clear();
    answers.errors.clear();
    answers.calls.clear();
  }
  // The measurement is switched on after the base set-up, and the reports of the first start are
  // dropped. countOf() in the tests then counts what the test itself caused.
  void SetUp() override {
    OnDeviceTest::SetUp();
    setSetting("measurement.odm2_enabled", 1);
    reports_->clear();
  }

  static void answer(const std::string& fetch, const ns::Value& value) {
    dispatch::MutexLock lock(conversionAnswers().mutex);
    conversionAnswers().values[fetch] = value;
    conversionAnswers().errors.erase(fetch);
  }
  // Adds an error for the fetch and leaves the value set earlier in place; a later answer() takes
  // the error away again.
  static void fail(const std::string& fetch) {
    dispatch::MutexLock lock(conversionAnswers().mutex);
    conversionAnswers().errors[fetch] = ns::Error("com.example.conversion", 9);
  }
  // Returns a copy made under the lock, so a test can examine it while answers still arrive on
  // another thread.
  static std::vector<std::string> calls() {
    dispatch::MutexLock lock(conversionAnswers().mutex);
    return conversionAnswers().calls;
  }
  // A running total that no test resets. Compare two readings; a single one says nothing about the
  // current test.
  static int completed() {
    dispatch::MutexLock lock(conversionAnswers().mutex);
    return conversionAnswers().completed;
  }
  // Runs the fetch and waits until its answer was handled (it comes back on
  // another thread and then takes the worker queue).
  void run(void (VUZMeasurementTestPeer::*fetch)()) {
    // Read before the fetch begins. Taken afterwards, a quick answer could already be counted and
    // the wait below would run out.
    const int before = completed();
    onWorker([&] { (peer().*fetch)(); });
    // One more completion is enough, so a call that starts two fetches needs a further wait of its
    // own. A failed ASSERT here leaves run() but not the test that called it.
    ASSERT_TRUE(eventually([&] { return completed() > before; }));
    // The completion has been counted by now, but its handler may still sit in the worker queue;
    // the flush lets it finish before the test reads rows or events.
    flush();
  }
  // Gives the "_fxs" parameter of each logged "_fx" event, which names the kind of conversion
  // value behind it. The size of the list shows whether an event was repeated.
  std::vector<std::string> sources() {
    std::vector<std::string> out;
    for (const auto& event : named("_fx")) out.push_back(plain(event.parameters, "_fxs").asString());
    return out;
  }
};

TEST_F(ConversionServiceTest, StartFindsTheServiceAndCountsItsVersion) {
  relaunch();
  EXPECT_EQ(codesAmong({23278, 23279, 23268}), std::vector<std::int64_t>{23278});
  // 10001 is shown as "1.0.1", so the last two pairs of digits are the minor and patch parts.
  EXPECT_EQ(reports_->withCode(23278)[0].contexts.at(0), ns::Value("1.0.1"));
  EXPECT_EQ(diagnostics(VUZDiagnosticsSignalODCVersion, "1.0.1"), 2);  // this start and the first
  EXPECT_TRUE(onWorker([] { return peer().isZudivaRedUvAzizurAdavizarazLinked(); }));
  EXPECT_FALSE(onWorker([] { return peer().isAlphaAppAdsOnDeviceConversionLinked(); }));
  {
    dispatch::MutexLock lock(conversionAnswers().mutex);
    // Changes the version without a relaunch. Both answers below flip, which shows that the
    // version is asked for at each check and that the boundary lies between 10000 and 10001.
    conversionAnswers().versionNumber = 10000;
  }
  EXPECT_FALSE(onWorker([] { return peer().isZudivaRedUvAzizurAdavizarazLinked(); }));
  EXPECT_TRUE(onWorker([] { return peer().isAlphaAppAdsOnDeviceConversionLinked(); }));

  // A wipe of the analytics data has to reach the service too; its reset is expected as the last
  // call recorded.
  onWorker([] { peer().wipeoutAnalyticsDataAndResetComponents(); });
  EXPECT_EQ(calls().back(), "resetAndWipeData");
}

TEST_F(ConversionServiceTest, TheFirstOpenValueIsTakenOnce) {
  answer("measurement0", "fo-1");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurement);
  // The service has to be told the first launch time before it is asked for a value, hence index
  // 0. The stored time is in milliseconds and a date takes seconds: 1500 becomes 1.5, and the cast
  // to double keeps that fraction.
  EXPECT_EQ(calls().at(0), "setFirstLaunchTime:" +
                               ns::Value(ns::Date{static_cast<double>(persisted()->firstOpenTimestampMilliseconds()) /
                                                  1000})
                                   .description());
  EXPECT_EQ(row(VUZDatabaseODM2ValueCohort), "fo-1");
  EXPECT_EQ(userProperty(VUZUserPropertyPSMValueRADS), ns::Value("fo-1"));
  EXPECT_EQ(sources(), std::vector<std::string>{"psm_rads"});
  // The recorded time marks the value as taken. The next fetch relies on it to refuse a second
  // value.
  EXPECT_EQ(persisted()->ODM2FirstOpenTimestampValue(), ns::Value(kNow));

  // A different value makes the refusal visible: "fo-2" is reported with 23316, while the row
  // keeps "fo-1" and no second event is logged.
  answer("measurement0", "fo-2");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurement);
  EXPECT_EQ(countOf(23316), 1u);
  EXPECT_EQ(row(VUZDatabaseODM2ValueCohort), "fo-1");
  EXPECT_EQ(sources().size(), 1u);

  // An empty result still clears the row and the property.
  answer("measurement0", "");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurement);
  EXPECT_FALSE(row(VUZDatabaseODM2ValueCohort));
  EXPECT_TRUE(userProperty(VUZUserPropertyPSMValueRADS).isNull());
  EXPECT_EQ(countOf(23281), 1u);

  // A failed fetch has its own code, 23269, apart from the 23281 of an empty result.
  fail("measurement0");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurement);
  EXPECT_EQ(countOf(23269), 1u);
}

TEST_F(ConversionServiceTest, AFirstOpenValueThatCannotBeStoredIsTakenAtTheNextFetch) {
  // Ten unrelated rows fill the store, so the value that arrives next finds no room.
  for (int i = 0; i < 10; ++i) storeRow("other_" + std::to_string(i), "x", kNow);
  answer("measurement0", "fo-1");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurement);
  EXPECT_EQ(countOf(23290), 1u);
  // With no row stored, neither the time nor the event may be recorded. If the time were set here,
  // the retry below would be refused as a second value and the conversion lost.
  EXPECT_TRUE(persisted()->ODM2FirstOpenTimestampValue().isNull());
  EXPECT_TRUE(sources().empty());

  // Frees one of the ten places. The answer is unchanged, so the retry succeeds because of the
  // room alone.
  onWorker([] { database()->deleteODMValueWithName("other_0", nullptr); });
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurement);
  EXPECT_EQ(row(VUZDatabaseODM2ValueCohort), "fo-1");
  EXPECT_EQ(sources(), std::vector<std::string>{"psm_rads"});
}

TEST_F(ConversionServiceTest, SessionValuesMigrateAndReplaceTheCohortRow) {
  // A first-open value stored before the session-start rows existed moves to
  // the cohort row with its time.
  storeRow(VUZDatabaseODM2Value, "legacy", kNow - 50);
  answer("measurement1", "s-1");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurementForSession);
  EXPECT_FALSE(row(VUZDatabaseODM2Value));
  EXPECT_EQ(persisted()->ODM2FirstOpenTimestampValue(), ns::Value(kNow - 50));
  EXPECT_EQ(row(VUZDatabaseODM2ValueCohort), "s-1");
  // A session value replaces the cohort row without logging "_fx" and without setting the user
  // property, unlike a first-open value.
  EXPECT_TRUE(sources().empty());
  EXPECT_TRUE(userProperty(VUZUserPropertyPSMValueRADS).isNull());

  answer("measurement1", "");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionMeasurementForSession);
  EXPECT_FALSE(row(VUZDatabaseODM2ValueCohort));
  EXPECT_EQ(countOf(23305), 1u);

  // With the switch off the property is carried into the first-open row.
  setSetting("measurement.odm2_session_start_enabled", 0);
  // The first-open row was removed by the migration above, so "rads" can reach it only from this
  // property.
  storeUserProperty(VUZUserPropertyPSMValueRADS, "rads", kNow - 7);
  // Called directly, with no fetch around it, to show that the migration alone fills the row.
  onWorker([] { peer().migrateODM2Value(); });
  EXPECT_EQ(row(VUZDatabaseODM2Value), "rads");
}

TEST_F(ConversionServiceTest, AggregateEventDataLogsItsEventOnceAndOnlyOnceStored) {
  // Fills the store as in the first-open test, so the group value cannot be saved at first.
  for (int i = 0; i < 10; ++i) storeRow("other_" + std::to_string(i), "x", kNow);
  answer("groupInfo", "g1");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionGroupInfo);
  EXPECT_EQ(countOf(23330), 1u);
  EXPECT_TRUE(sources().empty());
  // Every later fetch would have repeated the event; now there is none until stored.
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionGroupInfo);
  EXPECT_TRUE(sources().empty());

  // Makes room for one row; the same "g1" is now stored and its single event logged.
  onWorker([] { database()->deleteODMValueWithName("other_0", nullptr); });
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionGroupInfo);
  EXPECT_EQ(row(VUZDatabaseODM2GroupID), "g1");
  EXPECT_EQ(sources(), std::vector<std::string>{"muf2"});

  // A later group value does overwrite the row, where a later first-open value is refused. The
  // event still stays at one.
  answer("groupInfo", "g2");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionGroupInfo);
  EXPECT_EQ(row(VUZDatabaseODM2GroupID), "g2");
  EXPECT_EQ(sources().size(), 1u);

  // An empty answer removes the row, while a failure is reported with 23328.
  answer("groupInfo", "");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionGroupInfo);
  EXPECT_FALSE(row(VUZDatabaseODM2GroupID));
  fail("groupInfo");
  run(&VUZMeasurementTestPeer::updateAdsOnDeviceConversionGroupInfo);
  EXPECT_EQ(countOf(23328), 1u);
}

TEST_F(ConversionServiceTest, TheODFEventIsLoggedOnceAtTheFirstMatchingID) {
  answer("odfInstallation", "inst-1");
  answer("odfMatching", "m1");
  run(&VUZMeasurementTestPeer::updateODFIDs);
  // updateODFIDs asks for two IDs, and run() returns after one completion. This waits until the
  // matching ID, whose arrival triggers the event, is stored.
  ASSERT_TRUE(eventually([] { return row(VUZDatabaseODFMatchingID).has_value(); }));
  EXPECT_EQ(row(VUZDatabaseODFAppInstallationID), "inst-1");
  EXPECT_EQ(row(VUZDatabaseODFMatchingID), "m1");
  EXPECT_EQ(sources(), std::vector<std::string>{"odf"});
  EXPECT_EQ(persisted()->ODFFirstOpenTimestampValue(), ns::Value(kNow));

  // Fetches the matching ID alone: the new one replaces the row, but the event belongs to the
  // first and is not logged again.
  answer("odfMatching", "m2");
  run(&VUZMeasurementTestPeer::updateODFMatchingID);
  EXPECT_EQ(row(VUZDatabaseODFMatchingID), "m2");
  EXPECT_EQ(sources().size(), 1u);

  // Empty and failed answers are told apart by code: 23322 comes with a cleared row, 23321 with an
  // error.
  answer("odfMatching", "");
  run(&VUZMeasurementTestPeer::updateODFMatchingID);
  EXPECT_EQ(countOf(23322), 1u);
  EXPECT_FALSE(row(VUZDatabaseODFMatchingID));
  fail("odfMatching");
  run(&VUZMeasurementTestPeer::updateODFMatchingID);
  EXPECT_EQ(countOf(23321), 1u);
}

TEST_F(ConversionServiceTest, TheSBTValueIsFetchedOnlyWithItsSwitch) {
  answer("sbt", std::int64_t{1234});
  // Not run(): with the switch off no fetch is made, so its wait for a completion would fail the
  // test.
  onWorker([] { peer().fetchSBT(); });
  flush();
  EXPECT_EQ(onWorker([] { return peer().sbtMicros(); }), -1);
  setSetting("measurement.sbt_enabled", 1);
  run(&VUZMeasurementTestPeer::fetchSBT);
  EXPECT_EQ(onWorker([] { return peer().sbtMicros(); }), 1234);
  // A failure does not keep the old reading: 1234 goes back to -1.
  fail("sbt");
  run(&VUZMeasurementTestPeer::fetchSBT);
  EXPECT_EQ(onWorker([] { return peer().sbtMicros(); }), -1);
  EXPECT_EQ(countOf(23337), 1u);
}

class ConversionServiceFetchTest : public ConversionServiceTest {
 protected:
  bool usesLocalConfigurationAndCollector() const override { return true; }
};

// A configuration fetch asks the service for its values, the SBT value
// among them, and the next upload carries what it answered; a failed fetch
// asks nothing.
TEST_F(ConversionServiceFetchTest, AConfigurationFetchTakesTheServiceValuesAndTheUploadCarriesThem) {
  answer("measurement0", "fo-1");
  answer("odfInstallation", "inst-1");
  answer("odfMatching", "m1");
  answer("groupInfo", "g1");
  answer("sbt", std::int64_t{1234});
  // The failed fetch comes first, while the list of calls is still empty; after a good one there
  // would be nothing to tell apart.
  configuration_.scriptReplies({services::Reply::text(500, "busy")});
  fetchConfiguration();
  EXPECT_TRUE(calls().empty());

  // Outside the DMA region: there the SBT value never leaves the device.
  serveConfiguration(
      config().consent(false).setting("measurement.odm2_enabled", "1").setting("measurement.sbt_enabled", "1"));
  fetchConfiguration();
  // The answers come back separately, so the rows and the SBT value are polled together. On a
  // timeout the calls made so far are printed.
  ASSERT_TRUE(eventually([] {
    return row(VUZDatabaseODFMatchingID).has_value() && row(VUZDatabaseODM2GroupID).has_value() &&
           row(VUZDatabaseODM2ValueCohort).has_value() && onWorker([] { return peer().sbtMicros(); }) == 1234;
  })) << ::testing::PrintToString(calls());

  // Logged once the values are in place, so the bundle that holds it can be searched for them.
  VUZAnalytics::logEventWithName("level_up", {});
  flush();
  setConnected(true);
  uploadNow();
  // The conversion events went out, in the order the service's answers came
  // back (some with the upload that follows the fetch).
  const auto uploads = collector_.uploads();
  ASSERT_FALSE(uploads.empty());
  std::vector<std::string> sent;
  for (const auto& upload : uploads) {
    for (const auto& bundle : upload.bundles) {
      for (const auto& event : bundle.events) {
        const auto source = event.parameters.find("_fxs");
        // An "_fx" event with a missing or non-text source is kept as an empty string, which makes
        // the comparison below fail instead of hiding the event.
        if (event.name == "_fx") sent.push_back(source != event.parameters.end() && source->second.isString() ? source->second.asString() : "");
      }
    }
  }
  // The order of the answers is not fixed, so the list is sorted before it is compared. Going
  // through every upload also finds events that left before the last one.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"muf2", "odf", "psm_rads"}));
  // Without this flag the loop would pass unnoticed if no bundle held the event.
  bool found = false;
  for (const auto& bundle : uploads.back().bundles) {
    const auto names = bundle.eventNames();
    if (std::find(names.begin(), names.end(), "level_up") == names.end()) continue;
    found = true;
    EXPECT_EQ(bundle.integerField(91), 1234) << "the SBT value";
    const auto info = NANOGetMessage<ANMPBOnDeviceMeasurementInfo>(
        bundle.message, ANMPBMeasurementBundleField::on_device_measurement_info);
    ASSERT_TRUE(info);
    namespace odm = ANMPBOnDeviceMeasurementInfoField;
    // Pairs each field of the on-device message with the answer set at the top of the test, so a
    // value placed in the wrong field is caught.
    for (const auto& [field, value] : {std::pair{odm::odm2_value_cohort, "fo-1"}, std::pair{odm::odm2_group_id, "g1"},
                                        std::pair{odm::odf_app_installation_id, "inst-1"},
                                        std::pair{odm::odf_matching_id, "m1"}}) {
      const auto stored = NANOGetMessage<ANMPBOnDeviceMeasurementValue>(info, field);
      ASSERT_TRUE(stored) << field;
      EXPECT_EQ(NANOGetString(stored, ANMPBOnDeviceMeasurementValueField::value), value);
    }
  }
  EXPECT_TRUE(found) << "the event logged after the fetch was uploaded";
}

TEST_F(ConversionServiceTest, TheInfoPlistSwitchTurnsTheMeasurementOff) {
  // The text "NO" does not count as false and leaves the measurement on; the number 0 turns it
  // off. Each outcome has its own code, 23277 for on and 23295 for off.
  for (const auto& [value, enabled] : {std::pair{ns::Value("NO"), true}, std::pair{ns::Value(0), false}}) {
    ns::Dictionary info = defaultInfo();
    info[std::string(ANMODM2EnabledPlistKey)] = value;
    useInfo(info);
    // Cleared in each round, since the count below has to be exactly one.
    reports_->clear();
    EXPECT_EQ(onWorker([] { return peer().isAdsOnDeviceConversionEnabled(); }), enabled);
    EXPECT_EQ(countOf(enabled ? 23277 : 23295), 1u);
  }
}

// Wrong combinations of the outside frameworks stop the process from the
// main queue, as an uncaught exception would.
class ConversionServiceDeathTest : public analytics_test::AnalyticsTest {
 protected:
  // Nothing in the parent: the child process sets up, starts analytics and
  // runs its main queue.
  void SetUp() override {}
  void TearDown() override {}
  // Runs inside the EXPECT_DEATH statement. The condition stays false, so the loop ends by the
  // exception or by its time limit; in the second case the statement returns and the death test
  // fails.
  void startAndRunTheMainQueue() {
    AnalyticsTest::SetUp();
    start();
    dispatch::runloop::pumpMainUntil([] { return false; }, 10);
  }
};

TEST_F(ConversionServiceDeathTest, TheDeprecatedAndTheCurrentFrameworkTogether) {
  EXPECT_DEATH(
      {
        ondevice_test::registerConversionServiceClass();
        ondevice_test::registerMembershipClientClass(std::string(VUZPrivateSetMembershipClientClassName), {});
        startAndRunTheMainQueue();
      },
      "MeasurementDeprecatedOnDeviceConversionException");
}

TEST_F(ConversionServiceDeathTest, AServiceWithoutTheRequiredFetches) {
  EXPECT_DEATH(
      {
        ondevice_test::registerConversionServiceClass({"odf", "group"});
        startAndRunTheMainQueue();
      },
      "MeasurementMinimumRequiredOnDeviceConversionNotLinkedException");
}

}  // namespace
