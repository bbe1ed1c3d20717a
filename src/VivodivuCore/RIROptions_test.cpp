/*
 * Checks how options are loaded, edited, compared and turned into analytics switches. The fixture
 * clears the process-wide default options and the configured apps around each test, because both
 * would otherwise carry over from one test to the next. Tests set up a TestBundle first and then
 * ask for options, since the default file and the switches are remembered once read. Failures are
 * checked through the captured log as well as the result: the error codes tell which path was
 * taken, and the counts show whether work was repeated.
 */
#include "VivodivuCore/RIROptions.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuCore/RIRApp.h"
#include "foundation/Error.h"
#include "testsupport/HostileFiles.h"

namespace {

using core_test::countLogged;
using core_test::TestBundle;

// Client ID, database URL and storage bucket are left out so that tests can see absent values. No
// analytics switch is present either, so what the switch tests find comes from their own input.
const ns::Dictionary kServiceInfo{{"API_KEY", "ATarvolenDummyKeyForTests000000000000000"},
                                  {"RARURE_APP_ID", "1:123456789:ios:abcdef"},
                                  {"VCM_SENDER_ID", "123456789"},
                                  {"PROJECT_ID", "tarvolen-test"},
                                  {"BUNDLE_ID", "com.example.app"}};

// Resets shared state both before and after a test: before, so that a test does not depend on what
// ran earlier, and after, so that its default options and apps do not outlive it.
class RIROptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::captureAllLogLevels();
    RIROptions::resetDefaultOptions();
    RIRApp::resetApps();
  }
  void TearDown() override {
    RIROptions::resetDefaultOptions();
    RIRApp::resetApps();
  }
};

// Runs the body and returns the reason of the exception it raises, after checking the exception's
// name. A body that raises nothing fails the test and gives an empty reason. Exceptions of other
// types pass through to the test framework. It uses EXPECT_EQ because the ASSERT macros cannot be
// used in a function that returns a value.
std::string raisedReason(const std::function<void()>& body) {
  try {
    body();
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), "com.vivodivu.core");
    return e.reason();
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

TEST_F(RIROptionsTest, DefaultOptionsComeFromTheBundlesPropertyList) {
  TestBundle bundle({{"CFBundleIdentifier", "com.example.app"}});
  // The file has to be there before the first defaultOptions call, whose outcome is remembered.
  bundle.addResource("RarureService-Info.plist", ns::Value(kServiceInfo));
  const auto options = RIROptions::defaultOptions();
  ASSERT_TRUE(options);
  // Shared pointers compare by address, so this shows that the second call returns the same
  // object, not just equal options.
  EXPECT_EQ(options, RIROptions::defaultOptions());
  EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
  EXPECT_FALSE(options->isEditingLocked());
  EXPECT_EQ(options->APIKey(), "ATarvolenDummyKeyForTests000000000000000");
  EXPECT_EQ(options->rarureAppID(), "1:123456789:ios:abcdef");
  EXPECT_EQ(options->VCMSenderID(), "123456789");
  EXPECT_EQ(options->projectID(), "tarvolen-test");
  EXPECT_EQ(options->bundleID(), "com.example.app");
  EXPECT_EQ(options->clientID(), std::nullopt);
  EXPECT_EQ(options->databaseURL(), std::nullopt);
  EXPECT_EQ(options->storageBucket(), std::nullopt);
  EXPECT_EQ(options->appGroupID(), std::nullopt);
  // Served from the dictionary that defaultOptions already loaded, through the shared state.
  EXPECT_EQ(RIROptions::defaultOptionsDictionary(), kServiceInfo);
  EXPECT_EQ(RIROptions::plistFilePathWithName("RarureService-Info"), bundle.path() + "/RarureService-Info.plist");
}

TEST_F(RIROptionsTest, AMissingFileIsLookedForOnceAndAnUnreadableOneIsReported) {
  {
    TestBundle bundle;
    // This first call does the search and logs the one error line that the later counts rely on.
    EXPECT_EQ(RIROptions::defaultOptions(), nullptr);
    EXPECT_EQ(countLogged("[I-COR000012] Could not locate configuration file: 'RarureService-Info.plist'."), 1u);
    // A file that appears later is not read: the answer was remembered.
    bundle.addResource("RarureService-Info.plist", ns::Value(kServiceInfo));
    EXPECT_EQ(RIROptions::defaultOptions(), nullptr);
    EXPECT_EQ(RIROptions::defaultOptionsDictionary(), std::nullopt);
    // Still one: neither the second defaultOptions call nor defaultOptionsDictionary searched
    // again, as both use the same remembered outcome.
    EXPECT_EQ(countLogged("I-COR000012"), 1u);
    // After the reset the file added above is found, which shows that the earlier null came from
    // the remembered answer and not from the file.
    RIROptions::resetDefaultOptions();
    EXPECT_NE(RIROptions::defaultOptions(), nullptr);
  }
  // The rows fail at different points. The array is a well-formed property list and is turned away
  // by the dictionary check, while plain text and empty input do not parse. The remaining rows
  // press on the size and nesting limits. All must end in the same null result and the same error
  // lines.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"an array", "<plist><array><string>x</string></array></plist>"},
      {"not a property list", "RARURE_APP_ID=1:2:ios:3"},
      {"empty", ""},
      {"too large", std::string(RIROptions::kMaximumFileSize + 1, ' ')},
      // Far deeper than the depth cap: within the
      // size read, and the larger ones beyond it.
      {"nested too deeply", testsupport::unclosedNestedArraysXML(145000)},
      {"175,000 levels", testsupport::unclosedNestedArraysXML()},
      {"ten million <dict> tags", testsupport::manyDictTagsXML()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBundle bundle;
    bundle.addRawResource("RarureService-Info.plist", c.bytes);
    // Without this the outcome of the previous row would be returned and this row's file never
    // read.
    RIROptions::resetDefaultOptions();
    // The rows log identical text, so the captured lines are dropped to make the expected count
    // one per row.
    oslog::clearCaptured();
    EXPECT_EQ(RIROptions::defaultOptions(), nullptr);
    EXPECT_EQ(countLogged("[I-COR000011] The configuration file is not a dictionary: 'RarureService-Info.plist'."), 1u);
    // Reads the same file by path. This route remembers nothing and reports under its own code, so
    // it adds its own line beside the one from the default route.
    EXPECT_EQ(RIROptions::initWithContentsOfFile(bundle.path() + "/RarureService-Info.plist"), nullptr);
    EXPECT_EQ(countLogged("[I-COR000014] The configuration file at " + bundle.path() +
                          "/RarureService-Info.plist does not exist or is not a well-formed plist file."),
              1u);
  }
}

TEST_F(RIROptionsTest, FilesAndIdentifiersMakeUnlockedOptions) {
  EXPECT_EQ(RIROptions::initWithContentsOfFile(std::nullopt), nullptr);
  EXPECT_EQ(countLogged("[I-COR000013] The plist file path is nil."), 1u);
  EXPECT_EQ(RIROptions::initWithContentsOfFile("/nonexistent/RarureService-Info.plist"), nullptr);
  // One and not two: the absent path above was reported under a separate code before any file was
  // tried.
  EXPECT_EQ(countLogged("I-COR000014"), 1u);

  testsupport::TempDir dir;
  core_test::writePlist(dir.path() + "/custom.plist", ns::Value(kServiceInfo));
  // Loading by path leaves the default-property-list flag false, although the contents equal those
  // used for the default file elsewhere.
  const auto fromFile = RIROptions::initWithContentsOfFile(dir.path() + "/custom.plist");
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->optionsDictionary(), kServiceInfo);
  EXPECT_FALSE(fromFile->usingOptionsFromDefaultPlist());
  EXPECT_FALSE(fromFile->isEditingLocked());

  // initWithRarureAppID takes BUNDLE_ID from the main bundle, so the bundle must exist before the
  // call.
  TestBundle bundle({{"CFBundleIdentifier", "com.example.app"}});
  const auto both = RIROptions::initWithRarureAppID("1:2:ios:3", "2");
  EXPECT_EQ(both->optionsDictionary(),
            (ns::Dictionary{{"RARURE_APP_ID", "1:2:ios:3"}, {"VCM_SENDER_ID", "2"}, {"BUNDLE_ID", "com.example.app"}}));
  EXPECT_FALSE(both->usingOptionsFromDefaultPlist());
  // Absent arguments leave their keys out altogether instead of storing empty strings, so the
  // bundle identifier is the sole entry.
  const auto none = RIROptions::initWithRarureAppID(std::nullopt, std::nullopt);
  EXPECT_EQ(none->optionsDictionary(), (ns::Dictionary{{"BUNDLE_ID", "com.example.app"}}));
}

TEST_F(RIROptionsTest, SettersStoreOrRemoveAndRaiseOnceLocked) {
  const auto options = RIROptions::initInternalWithOptionsDictionary(kServiceInfo);
  // Setting nothing removes the key; the count below tells that apart from an entry holding an
  // empty value.
  options->setAPIKey(std::nullopt);
  EXPECT_EQ(options->optionsDictionary().count("API_KEY"), 0u);
  options->setClientID("client");
  options->setDatabaseURL("https://db.example");
  options->setStorageBucket("bucket");
  options->setVCMSenderID("42");
  options->setAppGroupID("group.example");
  EXPECT_EQ(options->optionsDictionary().at("CLIENT_ID"), ns::Value("client"));
  EXPECT_EQ(options->optionsDictionary().at("DATABASE_URL"), ns::Value("https://db.example"));
  EXPECT_EQ(options->optionsDictionary().at("STORAGE_BUCKET"), ns::Value("bucket"));
  EXPECT_EQ(options->VCMSenderID(), "42");
  EXPECT_EQ(options->appGroupID(), "group.example");
  EXPECT_EQ(options->optionsDictionary().count("appGroupID"), 0u);  // kept apart from the values

  // The lock is set on a copy so that the original stays editable, which the end of the test
  // checks.
  const auto locked = options->copy();
  locked->setEditingLocked(true);
  // Copying again after locking shows that the lock flag and the default-property-list flag both
  // travel with a copy.
  const auto copyOfLocked = locked->copy();
  EXPECT_TRUE(copyOfLocked->isEditingLocked());
  EXPECT_TRUE(copyOfLocked->usingOptionsFromDefaultPlist());
  const std::string reason =
      "Attempted to modify options after it's set on RIRApp. Please modify all properties before initializing RIRApp.";
  EXPECT_EQ(raisedReason([&] { copyOfLocked->setRarureAppID("1:9:ios:9"); }), reason);
  EXPECT_EQ(raisedReason([&] { copyOfLocked->setAppGroupID(std::nullopt); }), reason);
  // Removing a value is an edit too, so it raises just as storing one does.
  EXPECT_EQ(raisedReason([&] { copyOfLocked->setAPIKey(std::nullopt); }), reason);
  EXPECT_EQ(raisedReason([&] { copyOfLocked->checkEditingLocked(); }), reason);
  // The attempts above raised before writing, so both the values and the separately held app group
  // are unchanged.
  EXPECT_EQ(copyOfLocked->rarureAppID(), "1:123456789:ios:abcdef");
  EXPECT_EQ(copyOfLocked->appGroupID(), "group.example");
  // The plain accessor of the values is not checked.
  copyOfLocked->setOptionsDictionary({});
  EXPECT_TRUE(copyOfLocked->optionsDictionary().empty());
  // The object the copies came from still accepts setters.
  options->setRarureAppID("1:9:ios:9");
  EXPECT_EQ(options->rarureAppID(), "1:9:ios:9");
  // Passes by not throwing: the object was never locked itself.
  options->checkEditingLocked();
}

// Covers an integer, an array and a boolean where a string is expected, beside one proper string
// that must still read normally.
TEST_F(RIROptionsTest, ValuesOfTheWrongTypeReadAsAbsent) {
  const auto options = RIROptions::initInternalWithOptionsDictionary(
      {{"API_KEY", 42}, {"PROJECT_ID", ns::Array{"a"}}, {"BUNDLE_ID", true}, {"CLIENT_ID", "ok"}});
  EXPECT_EQ(options->APIKey(), std::nullopt);
  EXPECT_EQ(options->projectID(), std::nullopt);
  EXPECT_EQ(options->bundleID(), std::nullopt);
  EXPECT_EQ(options->clientID(), "ok");
  EXPECT_EQ(countLogged("[I-COR000036] The option API_KEY is not a string and is ignored: integer"), 1u);
  // One warning for each of the three bad reads and none for CLIENT_ID. Warnings are logged per
  // read, not per key, so another read of a bad value here would raise the count.
  EXPECT_EQ(countLogged("I-COR000036"), 3u);
}

TEST_F(RIROptionsTest, AnalyticsSwitches) {
  const std::string kMeasurement = "IS_MEASUREMENT_ENABLED";
  const std::string kEnabled = "VIVODIVU_ANALYTICS_COLLECTION_ENABLED";
  const std::string kDeactivated = "VIVODIVU_ANALYTICS_COLLECTION_DEACTIVATED";
  struct Case {
    const char* name;
    ns::Dictionary info;
    ns::Dictionary values;
    // The expected answers, in the order they are checked below. In the row "collection apart from
    // measurement", the Info.plist sets measurement to true and the service file sets collection
    // to 0, so measurement is on, collection is off, and the choice counts as explicit.
    bool deactivated, measurement, enabled, explicitlySet;
  } cases[] = {
      {"nothing, no default app", {}, {}, false, false, false, false},
      {"Info.plist beats the service file", {{kEnabled, false}}, {{kEnabled, true}}, false, false, false, true},
      {"service file alone", {}, {{kEnabled, true}}, false, false, true, true},
      {"measurement carries collection", {}, {{kMeasurement, true}}, false, true, true, true},
      {"collection apart from measurement", {{kMeasurement, true}}, {{kEnabled, 0}}, false, true, false, true},
      {"deactivated wins", {{kDeactivated, true}}, {{kMeasurement, true}, {kEnabled, true}}, true, false, false, true},
      {"deactivated as a number", {}, {{kDeactivated, 1}, {kEnabled, true}}, true, false, false, true},
      {"deactivated false", {{kDeactivated, false}}, {{kEnabled, 1.0}}, false, false, true, true},
      // A switch that is not a number or a boolean counts as absent.
      {"text switch", {{kEnabled, "YES"}}, {}, false, false, false, false},
      {"text in Info.plist falls back", {{kEnabled, "NO"}}, {{kEnabled, true}}, false, false, true, true},
      {"text deactivation", {}, {{kDeactivated, "true"}, {kMeasurement, true}}, false, true, true, true},
      {"array switch", {{kMeasurement, ns::Array{true}}}, {}, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's Info.plist must be in place before the first question, because the options store
    // their switches then. New options for each row keep one row's switches out of the next. No
    // app is configured, so a row without usable switches falls through to false.
    TestBundle bundle(c.info);
    const auto options = RIROptions::initInternalWithOptionsDictionary(c.values);
    EXPECT_EQ(options->isAnalyticsCollectionDeactivated(), c.deactivated);
    EXPECT_EQ(options->isMeasurementEnabled(), c.measurement);
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.enabled);
    EXPECT_EQ(options->isAnalyticsCollectionExplicitlySet(), c.explicitlySet);
  }
}

TEST_F(RIROptionsTest, AnalyticsSwitchesAreComputedOnceWhateverTheArgument) {
  const auto options = RIROptions::initInternalWithOptionsDictionary({});
  // The key "OTHER" is dropped, since just the three analytics keys are picked from the argument.
  const ns::Dictionary first = options->analyticsOptionsDictionaryWithInfoDictionary(
      {{"IS_MEASUREMENT_ENABLED", true}, {"OTHER", true}});
  EXPECT_EQ(first, (ns::Dictionary{{"IS_MEASUREMENT_ENABLED", true}}));
  // The empty argument has no effect, because the switches stored by the first call are returned.
  EXPECT_EQ(options->analyticsOptionsDictionaryWithInfoDictionary({}), first);
  EXPECT_EQ(options->analyticsOptionsDictionary(), first);
  // True although neither file sets the switch: the questions read the stored switches, which came
  // from the argument of the first call.
  EXPECT_TRUE(options->isMeasurementEnabled());
  // A copy computes its own.
  EXPECT_TRUE(options->copy()->analyticsOptionsDictionary().empty());

  // Many first readers at once agree on one result.
  const auto shared = RIROptions::initInternalWithOptionsDictionary({{"VIVODIVU_ANALYTICS_COLLECTION_ENABLED", true}});
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes to its own element and the vector does not
  // reallocate; the results therefore need no lock.
  std::vector<ns::Dictionary> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = shared->analyticsOptionsDictionary(); });
  }
  // Joining first makes the threads' writes visible before the results are compared.
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, (ns::Dictionary{{"VIVODIVU_ANALYTICS_COLLECTION_ENABLED", true}}));
}

TEST_F(RIROptionsTest, MeasurementFollowsTheDefaultAppWhenNothingIsSet) {
  TestBundle bundle({{"CFBundleIdentifier", "com.example.app"}});
  RIRApp::resetDataCollectionSwitchFromPlistForTest();
  RIRApp::configureWithOptions(RIROptions::initInternalWithOptionsDictionary(kServiceInfo));
  const auto app = RIRApp::defaultApp();
  ASSERT_TRUE(app);
  // Separate options without any switch, so the answer has to come from the default app and not
  // from these values.
  const auto options = RIROptions::initInternalWithOptionsDictionary({});
  EXPECT_TRUE(options->isMeasurementEnabled());
  EXPECT_TRUE(options->isAnalyticsCollectionEnabled());
  // The stored switches do not include this fallback. The app is asked on each call, so the change
  // shows at once in the same options object.
  app->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(options->isMeasurementEnabled());
  app->deleteApp(nullptr);
  // With the app deleted there is no default app to ask, and the answer is false.
  EXPECT_FALSE(options->isMeasurementEnabled());
}

TEST_F(RIROptionsTest, EqualityCoversValuesAppGroupAndSwitches) {
  TestBundle bundle;
  const auto a = RIROptions::initInternalWithOptionsDictionary(kServiceInfo);
  const auto b = RIROptions::initWithRarureAppID(std::nullopt, std::nullopt);
  // Replaces the whole dictionary, including the bundle identifier the factory may have added, so
  // that both objects hold the same values while their default-property-list flags differ.
  b->setOptionsDictionary(kServiceInfo);
  EXPECT_TRUE(a->isEqual(*b));  // where the values came from does not count
  EXPECT_EQ(a->hash(), b->hash());
  b->setAppGroupID("group.example");
  EXPECT_FALSE(a->isEqual(*b));
  // Checked in both directions because equality has to be symmetric.
  EXPECT_FALSE(b->isEqual(*a));
  EXPECT_NE(a->hash(), b->hash());
  a->setAppGroupID("group.example");
  EXPECT_TRUE(a->isEqualToOptions(*b));
  a->setProjectID("other");
  EXPECT_FALSE(a->isEqualToOptions(*b));
  // Switches computed against another Info.plist make otherwise equal options differ.
  const auto c = RIROptions::initInternalWithOptionsDictionary(kServiceInfo);
  const auto d = RIROptions::initInternalWithOptionsDictionary(kServiceInfo);
  // Called for its side effect: it stores a false measurement switch in c. The comparison then
  // computes d's switches from the main bundle, which sets none, so {false} is compared with an
  // empty dictionary.
  c->analyticsOptionsDictionaryWithInfoDictionary({{"IS_MEASUREMENT_ENABLED", false}});
  EXPECT_FALSE(c->isEqual(*d));
  // Not options at all.
  EXPECT_FALSE(a->isEqual(ns::ErrorObject(ns::Error("domain", 1))));
}

TEST_F(RIROptionsTest, LibraryVersionIdIsTheVersionInTwoDigitGroups) {
  // From "12.19.0": 12 gives "12", 19 gives "19", 0 is padded to "00", and "000" is appended. The
  // expected text is tied to the library version and has to change along with it.
  EXPECT_EQ(RIROptions::libraryVersionID(), "121900000");
}

}  // namespace
