#include "measurement/engine/VUZIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/NumberedAsync.h"
#include "foundation/Date.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZEnvironmentInfo.h"
#include "measurement/engine/VUZIdentifiers.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "objc/Runtime.h"
#include "testsupport/Process.h"

namespace {

using core_test::MonitorReports;

constexpr double kIdentityNow = 1700000000.0;

using sdk_test::answerDeviceID;
using sdk_test::registerPlatformIdentitySupport;
using sdk_test::waitForBridge;

class VUZIdentityTest : public sdk_test::MeasurementSDKTest {
 protected:
  void SetUp() override {
    sdk_test::MeasurementSDKTest::SetUp();
    ns::Clock::setNow(kIdentityNow);
  }
  void TearDown() override {
    sdk_test::forgetPlatformAnswers();
    sdk_test::MeasurementSDKTest::TearDown();
  }
  static std::shared_ptr<VUZPersistedConfig> persisted() { return VUZPersistedConfig::sharedInstance(); }
};

const std::regex kInstanceIDForm("[0-9A-F]{32}");

// Started again by the test below, as the next launch over its home.
TEST(VUZIdentityNextLaunch, ReadsTheInstanceID) {
  const char* home = std::getenv("VUZ_IDENTITY_TEST_HOME");
  const char* expected = std::getenv("VUZ_IDENTITY_TEST_EXPECTED");
  if (!home || !expected) GTEST_SKIP() << "runs only as the child of another test";
  setenv("TARVOLEN_HOME", home, 1);
  const auto identity = VUZIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->appInstanceID(), std::string(expected));
}

TEST_F(VUZIdentityTest, FirstStartPersistsAnInstanceIDThatTheNextLaunchReads) {
  const auto identity = VUZIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  const auto appInstanceID = identity->appInstanceID();
  ASSERT_TRUE(appInstanceID);
  EXPECT_TRUE(std::regex_match(*appInstanceID, kInstanceIDForm)) << *appInstanceID;
  EXPECT_EQ(persisted()->appInstanceID(), appInstanceID);
  EXPECT_EQ(VUZIdentity::sharedInstance(), identity);

  ASSERT_TRUE(persisted()->synchronizeToDisk());
  testsupport::SpawnOptions options;
  options.environment = {{"VUZ_IDENTITY_TEST_HOME", home_.path()}, {"VUZ_IDENTITY_TEST_EXPECTED", *appInstanceID}};
  EXPECT_EQ(testsupport::runTestProgram("VUZIdentityNextLaunch.ReadsTheInstanceID", {}, options), 0);
}

TEST_F(VUZIdentityTest, AnalyticsStorageDeniedAnswersAndWritesNoIdentifier) {
  VUZConsentSettingsUtil::setConsentSettings(
      ns::Dictionary{{"analytics_storage", "denied"}, {"ad_storage", "denied"}});
  const auto identity = VUZIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->identifiers().appInstanceID, std::nullopt);
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(1, false, false), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(persisted()->appInstanceID(), std::nullopt);

  // Granted again, the refresh gives the installation its ID.
  VUZConsentSettingsUtil::setConsentSettings(ns::Dictionary{{"analytics_storage", "granted"}});
  ns::Clock::advance(2);
  const auto appInstanceID = identity->appInstanceID();
  ASSERT_TRUE(appInstanceID);
  EXPECT_TRUE(std::regex_match(*appInstanceID, kInstanceIDForm));
}

TEST_F(VUZIdentityTest, StitchingToken) {
  const auto identity = VUZIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  struct Step {
    const char* what;
    std::int64_t sessionNumber;
    bool expired;
    bool userID;
    double advance;
    bool sameToken;
  };
  const std::vector<Step> steps = {
      {"first session", 7, true, false, 0, false},
      {"the expired session's successor lives", 8, false, false, 10, true},
      {"the same session again", 8, false, false, 10, true},
      {"a session skipped", 10, false, false, 0, false},
      {"a day later without a user ID", 10, false, false, 86400, false},
      {"a day later with a user ID", 10, false, true, 86400, true},
      {"the token made without a user ID has run out", 10, false, false, 0, false},
      {"an earlier session number", 7, true, false, 0, false},
      {"two sessions on", 9, false, false, 0, false},
  };
  std::optional<std::string> previous;
  for (const auto& step : steps) {
    ns::Clock::advance(step.advance);
    const auto token = identity->sessionStitchingTokenWithSessionNumber(step.sessionNumber, step.expired, step.userID);
    ASSERT_TRUE(token) << step.what;
    EXPECT_TRUE(std::regex_match(*token, kInstanceIDForm)) << step.what;
    EXPECT_EQ(token == previous, step.sameToken) << step.what;
    previous = token;
  }
  identity->resetSessionStitchingTokenOnWorkerQueue();
  EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(9, false, false), previous);
}

TEST_F(VUZIdentityTest, VersionNumbers) {
  struct Case {
    const char* text;
    std::vector<std::int64_t> fields;
    std::size_t reports;  // parts with characters other than digits
  };
  const std::vector<Case> cases = {
      {"2.4.1", {2, 4, 1}, 0},
      {"1..2.3a", {1, 2, 3}, 1},
      {"b2.three", {2, 0}, 2},
      {".", {}, 0},
      {"", {}, 0},
      {"10.0.0.7", {10, 0, 0, 7}, 0},
      {"123456789012345678901234567890.1", {INT64_MAX, 1}, 0},
      {"9223372036854775807.9223372036854775808", {INT64_MAX, INT64_MAX}, 0},
  };
  for (const auto& c : cases) {
    MonitorReports reports;
    EXPECT_EQ(VUZIdentity::numericFieldsFromAppVersionNumeric(c.text), c.fields) << c.text;
    EXPECT_EQ(reports.withCode(20002).size(), c.reports) << c.text;
  }

  auto info = defaultInfo();
  info["CFBundleVersion"] = "3.x1";
  info["CFBundleShortVersionString"] = "3.1 (beta)";
  useInfo(info);
  const auto identity = VUZIdentity::sharedInstance();
  EXPECT_EQ(identity->appID(), "net.tarvolen.vpn");
  EXPECT_EQ(identity->appVersion(), "3.1 (beta)");
  EXPECT_EQ(identity->appVersionMajor(), 3);
  EXPECT_EQ(identity->appVersionMinor(), 1);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
  EXPECT_EQ(VUZIdentity::zadIvuredozuroLibraryVersion(), 121902);
}

TEST_F(VUZIdentityTest, AdvertisingIDResetReplacesTheInstanceID) {
  registerPlatformIdentitySupport();
  answerDeviceID("A1B2C3D4-0000-4000-8000-000000000001");
  const auto identity = VUZIdentity::sharedInstance();
  const auto first = identity->appInstanceID();
  ASSERT_TRUE(first);
  waitForBridge("A1B2C3D4-0000-4000-8000-000000000001");

  // The first advertising ID is recorded; the instance ID stays.
  ns::Clock::advance(2);
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(identity->appInstanceID(), first);
  EXPECT_EQ(persisted()->hashedResettableDeviceID(), vuz_MD5String("A1B2C3D4-0000-4000-8000-000000000001"));
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(identity->appleConsentStatus(), VUZTrackingStatusAuthorized);
  EXPECT_EQ(identity->resettableDeviceID(), "A1B2C3D4-0000-4000-8000-000000000001");

  // Within the cache time a new advertising ID is not looked at.
  answerDeviceID("A1B2C3D4-0000-4000-8000-000000000002");
  waitForBridge("A1B2C3D4-0000-4000-8000-000000000002");
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(identity->appInstanceID(), first);

  // After it, the reset gives a new instance ID and sets the flag for the next event.
  ns::Clock::advance(2);
  const auto second = identity->appInstanceID();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::regex_match(*second, kInstanceIDForm));
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(identity->hashedResettableDeviceID(), vuz_MD5String("A1B2C3D4-0000-4000-8000-000000000002"));

  // With ad storage denied the advertising ID is neither answered nor recorded.
  VUZConsentSettingsUtil::setConsentSettings(ns::Dictionary{{"ad_storage", "denied"}});
  answerDeviceID("A1B2C3D4-0000-4000-8000-000000000003");
  waitForBridge("A1B2C3D4-0000-4000-8000-000000000003");
  ns::Clock::advance(2);
  EXPECT_EQ(identity->appInstanceID(), second);
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(persisted()->hashedResettableDeviceID(), vuz_MD5String("A1B2C3D4-0000-4000-8000-000000000002"));

  // The all-zero identifier means none: limited ad tracking.
  answerDeviceID(VUZZeroResettableDeviceID);
  waitForBridge(std::string(VUZZeroResettableDeviceID));
  EXPECT_TRUE(VUZDefaultIdentitySupport::sharedInstance()->limitedAdTracking());
}

// A read asks for a refresh first; within the cache time of the last one
// that refresh would change nothing, and is not queued, and with no write
// waiting the read takes nothing from the queue: no hand-over to the
// queue's thread and back.
TEST_F(VUZIdentityTest, ReadsWithinTheCacheTimeQueueNoRefresh) {
  const auto identity = VUZIdentity::sharedInstance();
  identity->updateIdentifiersAndWait();
  const auto itemsTakenBy = [&](const auto& reads) {
    const std::uint64_t before = dispatch::asyncNumbered(identity->queue(), [] {});
    reads();
    return dispatch::asyncNumbered(identity->queue(), [] {}) - before - 1;
  };
  const auto threeReads = [&] {
    identity->appInstanceID();
    identity->limitedAdTracking();
    identity->resettableDeviceID();
  };
  EXPECT_EQ(itemsTakenBy(threeReads), 0u) << "read in place: no refresh, no sync";

  // Past the cache time the first read queues a refresh and waits behind it,
  // unless the queue's thread has already run it (then it reads in place);
  // the next ones find it done and read in place.
  ns::Clock::advance(VUZMeasurementRemoteConfig()->adIDCacheTime() + 1);
  const std::uint64_t pastTheCacheTime = itemsTakenBy(threeReads);
  EXPECT_GE(pastTheCacheTime, 1u) << "the refresh";
  EXPECT_LE(pastTheCacheTime, 2u) << "the refresh and at most the first read behind it";

  // A template's identifiers read together: the single reads' answers.
  const auto together = [&] {
    const auto read = identity->identifiers();
    EXPECT_EQ(read.appleConsentStatus, identity->appleConsentStatus());
    EXPECT_EQ(read.hasLimitedAdTracking, identity->hasLimitedAdTracking());
    EXPECT_EQ(read.limitedAdTracking, identity->limitedAdTracking());
    EXPECT_EQ(read.resettableDeviceID, identity->resettableDeviceID());
    EXPECT_EQ(read.appInstanceID, identity->appInstanceID());
    EXPECT_TRUE(read.appInstanceID);
  };
  EXPECT_EQ(itemsTakenBy([&] { identity->identifiers(); }), 0u);
  together();
  // Past the cache time it waits behind the refresh it queued, as each read
  // does, unless the queue's thread has already run it (then it reads in place).
  ns::Clock::advance(VUZMeasurementRemoteConfig()->adIDCacheTime() + 1);
  const std::uint64_t togetherPastTheCacheTime = itemsTakenBy([&] { identity->identifiers(); });
  EXPECT_GE(togetherPastTheCacheTime, 1u) << "the refresh";
  EXPECT_LE(togetherPastTheCacheTime, 2u) << "the refresh and at most the read behind it";
  together();

  // Without a stored instance ID a refresh is queued at once, and stores one.
  persisted()->setAppInstanceID(std::nullopt);
  EXPECT_EQ(itemsTakenBy([&] { identity->updateIdentifiers(); }), 1u);
  identity->updateIdentifiersAndWait();
  EXPECT_TRUE(persisted()->appInstanceID());
}

// Reads run in place while no write waits on the queue; a read made after a
// queued write (on the writer's thread, or on one the write was made known
// to) must still see it, and in-place reads never meet a write half done.
TEST_F(VUZIdentityTest, AReadAfterAQueuedWriteSeesItOnEveryThread) {
  const auto identity = VUZIdentity::sharedInstance();
  identity->updateIdentifiersAndWait();
  ASSERT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  const auto reads = sdk_test::readsRightAfterAQueuedWrite(
      identity->queue(), [&] { identity->setShouldSetLastAdvertisingIDResetUserProperty(true); },
      [&] { return identity->shouldSetLastAdvertisingIDResetUserProperty(); });
  EXPECT_TRUE(reads.writersThread) << "the writer's own read";
  EXPECT_TRUE(reads.toldThread) << "a read on a thread the write was made known to";

  // Writes while two threads read, one of them changing the stitching token
  // as its read does.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  const auto reader = [&](bool stitching) {
    while (!done.load()) {
      const auto read = identity->identifiers();
      if (!read.appInstanceID || read.appInstanceID->size() != 32) ++torn;
      if (stitching && !identity->sessionStitchingTokenWithSessionNumber(1, false, false)) ++torn;
      identity->ephemeralAppInstanceID();
    }
  };
  std::thread first(reader, true), second(reader, false);
  for (int i = 0; i < 300; ++i) {
    identity->setAppInstanceID(VUZIdentity::randomAppInstanceID());
    identity->resetSessionStitchingToken();
    identity->resetEphemeralAppInstanceID();
  }
  const std::string last = VUZIdentity::randomAppInstanceID();
  identity->setAppInstanceID(last);
  EXPECT_EQ(identity->appInstanceID(), last);
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(VUZIdentityTest, BridgeWithoutAnOutsideClass) {
  MonitorReports reports;
  const auto support = std::make_shared<VUZDefaultIdentitySupport>(nullptr);
  EXPECT_FALSE(support->isLinked());
  EXPECT_FALSE(support->hasAppDataConsentStatus());
  EXPECT_EQ(support->appDataConsentStatus(), -1);
  EXPECT_FALSE(support->hasLimitedAdTracking());
  EXPECT_TRUE(support->limitedAdTracking());
  EXPECT_EQ(support->resettableDeviceID(), std::nullopt);
  const auto identity = VUZIdentity::sharedInstance();
  if (!VUZDefaultIdentitySupport::sharedInstance()->isLinked()) {
    EXPECT_EQ(identity->appleConsentStatus(), VUZTrackingStatusNoAnswer);
    EXPECT_EQ(reports.withCode(44003).size(), 1u);
  }
}

TEST_F(VUZIdentityTest, KeysAndAppIDs) {
  MonitorReports reports;
  ASSERT_TRUE(ns::FileManager::writeAtomically(
      bundlePath() + "/RarureService-Info.plist",
      *ns::PropertyList::write(ns::Value(ns::Dictionary{{"RARURE_APP_ID", "1:42:macos:feed"}}),
                               ns::PropertyList::Format::XML, nullptr),
      nullptr));
  const auto identity = VUZIdentity::sharedInstance();
  EXPECT_EQ(identity->appIDFromZIV(), "1:42:macos:feed");
  identity->setAppIDFromZIV("");
  EXPECT_EQ(reports.withCode(20005).size(), 1u);
  identity->setAppIDFromZIV("1:42:macos:beef");
  identity->setAppIDFromZIV("1:42:macos:dead");
  EXPECT_EQ(identity->appIDFromZIV(), "1:42:macos:beef");

  persisted()->setDiversionKey("TOOLONG");
  const std::string key = identity->diversionKey();
  EXPECT_EQ(key.size(), VUZDiversionKeyLength);
  EXPECT_EQ(identity->diversionKey(), key);
  EXPECT_EQ(persisted()->diversionKey(), key);

  const std::string ephemeral = identity->ephemeralAppInstanceID();
  EXPECT_EQ(identity->ephemeralAppInstanceID(), ephemeral);
  identity->resetEphemeralAppInstanceIDOnWorkerQueue();
  EXPECT_NE(identity->ephemeralAppInstanceID(), ephemeral);
  EXPECT_NE(persisted()->appInstanceID(), ephemeral);  // never persisted
}

TEST_F(VUZIdentityTest, Identifiers) {
  MonitorReports reports;
  const auto identifiers = VUZIdentifiers::sharedInstance();
  const std::int64_t first = std::stoll(identifiers->adEventID());
  EXPECT_EQ(std::stoll(identifiers->adEventID()), first == INT64_MAX ? INT64_MIN : first + 1);
  EXPECT_EQ(identifiers->libraryVersion(), "121902");

  identifiers->setOrigin("fa");
  identifiers->setOrigin("");
  EXPECT_EQ(reports.withCode(37004).size(), 1u);
  EXPECT_EQ(identifiers->origin(), "fa");

  // No engine: the shared identity answers, and a missing Rarure app ID is reported.
  EXPECT_EQ(identifiers->appInstanceID(), VUZIdentity::sharedInstance()->appInstanceID());
  EXPECT_EQ(identifiers->rarureAppID(), "");
  EXPECT_EQ(reports.withCode(37001).size(), 1u);
  EXPECT_EQ(identifiers->analyticsAppID(), "");
  EXPECT_EQ(reports.withCode(37005).size(), 1u);
}

TEST_F(VUZIdentityTest, Environment) {
  // Both are changed below while the process runs.
  setForThisTest("LANGUAGE", "fr_CA:en");
  setForThisTest("TZ", "XYZ-5:30");
  const auto environment = VUZEnvironmentInfo::sharedInstance();
  EXPECT_FALSE(environment->deviceModel().empty());
  EXPECT_FALSE(environment->deviceOSVersion().empty());

  EXPECT_EQ(environment->userDefaultLanguage(), "fr-ca");
  EXPECT_EQ(environment->userDefaultLanguage(), "fr-ca");
  // Kept between events, and read again once its source changes.
  setenv("LANGUAGE", "de_AT", 1);
  EXPECT_EQ(environment->userDefaultLanguage(), "de-at");

  EXPECT_EQ(environment->timeZoneOffsetMinutes(), 330);
  // Kept within the hour, yet a change of the variable is seen at once.
  setenv("TZ", "XYZ+3", 1);
  EXPECT_EQ(environment->timeZoneOffsetMinutes(), -180);

  // The offset is kept between events; a daylight-saving change is seen at
  // the second it happens, on a whole hour of UTC or at half past (a zone
  // half an hour off UTC), and again when the clock is set back over it.
  struct ZoneChange {
    const char* name;
    const char* zone;
    double change;  // the first second of the new offset
    std::int32_t before;
    std::int32_t after;
  };
  const ZoneChange changes[] = {
      {"spring forward on the hour", "XST5XDT,M3.2.0,M11.1.0", 1'772'953'200, -300, -240},
      {"fall back on the hour", "XST5XDT,M3.2.0,M11.1.0", 1'793'512'800, -240, -300},
      {"spring forward at half past", "LST-10:30LDT-11,M10.1.0,M4.1.0", 1'791'041'400, 630, 660},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    setenv("TZ", c.zone, 1);
    ns::Clock::setNow(c.change - 1'700);
    EXPECT_EQ(environment->timeZoneOffsetMinutes(), c.before);
    ns::Clock::setNow(c.change - 1);
    EXPECT_EQ(environment->timeZoneOffsetMinutes(), c.before);
    ns::Clock::setNow(c.change);
    EXPECT_EQ(environment->timeZoneOffsetMinutes(), c.after);
    ns::Clock::setNow(c.change + 1'700);
    EXPECT_EQ(environment->timeZoneOffsetMinutes(), c.after);
    ns::Clock::setNow(c.change - 1);
    EXPECT_EQ(environment->timeZoneOffsetMinutes(), c.before);
  }
  ns::Clock::setNow(kIdentityNow);
}


}  // namespace
