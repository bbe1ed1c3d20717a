// What the engine reports about the installation at its start (first open,
// updates, a stored campaign, sessions, the personalised-ads property), and
// user properties on the worker queue.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FileManager.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/reporters/ReceiptTestSupport.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

using core_test::MonitorReports;
using sdk_test::StoredEvent;

class StartupTest : public sdk_test::EventRoadTest {
 protected:
  static std::shared_ptr<VUZPersistedConfig> persisted() { return VUZPersistedConfig::sharedInstance(); }
  std::optional<std::int64_t> int64Property(const std::string& name) {
    const auto property = userProperty(name);
    if (!property || !property->value() || !property->value()->isInt64()) return std::nullopt;
    return property->value()->int64Value();
  }
};

// The database the start opens reads the engine's own remote settings,
// handed to it, with what a configuration changed in them.
TEST_F(StartupTest, TheStartHandsItsSettingsToItsDatabase) {
  start();
  configure(config().setting("measurement.session.default_timeout_interval", "77000"));
  worker([&] {
    EXPECT_EQ(db().remoteSettings(), engine_->remoteConfigInstance());
    EXPECT_EQ(db().remoteSettings()->sessionDefaultTimeoutInterval(), 77.0);
  });
}

// The session reporters the start and a wipe make read the engine's own
// settings, whatever the process-wide ones are.
TEST_F(StartupTest, TheStartAndAWipeHandTheirSettingsToTheSessionReporter) {
  start();
  const VUZEngineAnswers before = VUZCurrentEngineAnswers();
  VUZEngineAnswers elsewhere = before;
  elsewhere.remoteSettings = std::make_shared<VUZRemoteSettings>();
  VUZSetEngineAnswers(elsewhere);
  EXPECT_EQ(engine_->sessionReporter()->remoteSettings(), engine_->remoteConfigInstance());
  worker([&] { ASSERT_TRUE(VUZMeasurementTestPeer(*engine_).wipeoutAnalyticsDataAndResetComponents()); });
  EXPECT_EQ(engine_->sessionReporter()->remoteSettings(), engine_->remoteConfigInstance());
  VUZSetEngineAnswers(before);
}

// The load time (1,600,000,000 s) dates the first open; "_fot" is the next
// whole hour; nothing of it is reported again at the next start.
TEST_F(StartupTest, FirstOpenOnAnEmptyHomeAndNotAgain) {
  start();
  EXPECT_EQ(int64Property("_fi"), 0) << "no earlier first open, no matching receipt";
  EXPECT_EQ(userProperty("_fi")->lastSetTimestamp(), 1600000000.0);
  EXPECT_EQ(int64Property("_fot"), 1600002000000);
  EXPECT_EQ(userProperty("_fot")->lastSetTimestamp(), 1600000000.0);
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e"}));
  const auto rows = stored();
  EXPECT_EQ(rows[0].timestamp, 1600000000.0);
  EXPECT_EQ(rows[0].event->origin(), "auto");
  EXPECT_EQ(rows[0].parameter("_pfo"), ns::Value(0));
  EXPECT_EQ(rows[0].parameter("_uwa"), ns::Value(1));
  EXPECT_EQ(rows[0].parameter("_elt"), ns::Value(std::int64_t{1700000000000}));
  EXPECT_FALSE(rows[0].has("_pziv"));
  EXPECT_FALSE(rows[0].has("_dac"));
  EXPECT_EQ(rows[1].parameter("_et"), ns::Value(1));
  EXPECT_EQ(persisted()->firstOpenTimestampMilliseconds(), 1600000000000);
  EXPECT_TRUE(persisted()->loadTimestampValue().isNull());
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).previousFirstOpenCount(), "1");

  restartProcess();
  start();
  EXPECT_EQ(storedNamed("_f").size(), 1u);
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).previousFirstOpenCount(), "1");
}

// A first open that the receipt says is the original version counts as
// one after install; an application active at the first open starts a
// session between "_f" and "_e".
TEST_F(StartupTest, FirstOpenAfterInstallWithTheApplicationActive) {
  receipt_test::Receipt receipt;
  receipt.originalApplicationVersion = "2.4.1";
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(bundlePath() + "/_MASReceipt", true, nullptr));
  ASSERT_TRUE(ns::FileManager::writeAtomically(bundlePath() + "/_MASReceipt/receipt",
                                               receipt_test::signedReceipt(receipt), nullptr));
  VUZScreenViewReporter::sharedInstance()->handleApplicationDidBecomeActive({});
  start();
  EXPECT_EQ(int64Property("_fi"), 1);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_s", "_e"}));
  EXPECT_EQ(storedNamed("_f")[0].parameter("_uwa"), ns::Value(0));
  EXPECT_EQ(int64Property("_sid"), 1600000000);
}

TEST(StartupRounding, TheFirstOpenTimeRoundsUpToTheNextWholeHour) {
  struct Case {
    std::int64_t millis, rounded;
  };
  constexpr std::int64_t kHour = 3600000;
  for (const Case& c : {Case{0, kHour}, Case{1, kHour}, Case{kHour - 1, kHour}, Case{kHour, 2 * kHour},
                        Case{444444 * kHour + 930250, 444445 * kHour}, Case{INT64_MAX, INT64_MAX}}) {
    EXPECT_EQ(VUZMeasurementTestPeer::timestampMillisRoundedUpToNextHour(c.millis), c.rounded) << c.millis;
  }
}

// A campaign stored before the start is reported with the first open's
// click time less a millisecond, at the time it was stored, then forgotten;
// an expired one is reported as not set.
TEST_F(StartupTest, AStoredCampaignIsReportedAtTheFirstOpen) {
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  preferences->setObject("https://tarvolen.net/promo?utm_source=mail", VUZAttributionCacheURLKey);
  preferences->setObject(1699990000.5, VUZAttributionCacheTimestampKey);
  preferences->setObject("https://referrer.example/", VUZAttributionCacheReferrerKey);
  start();
  auto campaigns = storedNamed("_cmp");
  ASSERT_EQ(campaigns.size(), 1u) << ::testing::PrintToString(storedNames());
  EXPECT_EQ(campaigns[0].event->origin(), "auto");
  EXPECT_EQ(campaigns[0].timestamp, 1699990000.5);
  EXPECT_EQ(campaigns[0].parameter("source"), ns::Value("mail"));
  EXPECT_EQ(campaigns[0].parameter("click_timestamp"), ns::Value(std::int64_t{1600000000000 - 1}));
  EXPECT_EQ(campaigns[0].parameter("_cc"), ns::Value(std::int64_t{1699984800000})) << "the previous whole hour";
  EXPECT_EQ(campaigns[0].parameter("_dlurl"), ns::Value("https://tarvolen.net/promo"));
  EXPECT_EQ(campaigns[0].parameter("_dlqp"), ns::Value("utm_source=mail"));
  EXPECT_FALSE(campaigns[0].has("_ref"));
  for (std::string_view key : {VUZAttributionCacheURLKey, VUZAttributionCacheTimestampKey, VUZAttributionCacheReferrerKey}) {
    EXPECT_TRUE(preferences->objectForKey(key).isNull()) << key;
  }

  // Older than the cache's lifetime (a week by default).
  VUZSetAttributionCache(*preferences, "https://tarvolen.net/promo?utm_source=mail", std::nullopt);
  ns::Clock::advance(604800 + 1);
  worker([&] { VUZMeasurementTestPeer(*engine_).reportStoredCampaignEventOnWorkerQueue(std::nullopt); });
  drain(*engine_);
  campaigns = storedNamed("_cmpx");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(campaigns[0].parameter("source"), ns::Value("(not set)"));
  EXPECT_EQ(campaigns[0].parameter("medium"), ns::Value("(not set)"));
  EXPECT_EQ(campaigns[0].parameter("_dlurl"), ns::Value("(not set)")) << "the text is kept, though it is no URL";
  EXPECT_EQ(campaigns[0].parameter("_cc"), ns::Value(1));
  EXPECT_FALSE(campaigns[0].has("click_timestamp"));
  EXPECT_TRUE(preferences->objectForKey(VUZAttributionCacheURLKey).isNull());
}

// Updates of the application and the OS, once the versions were stored.
TEST_F(StartupTest, UpdatesOfTheApplicationAndTheOS) {
  start();
  EXPECT_TRUE(storedNamed("_au").empty()) << "the very first launch has nothing to compare";
  EXPECT_TRUE(storedNamed("_ou").empty());
  EXPECT_EQ(persisted()->appVersion(), "2.4.1");

  restartProcess();
  persisted()->setAppVersion("1.0");
  persisted()->setOSVersion("old OS");
  start();
  drain(*engine_);
  const auto update = storedNamed("_au");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].parameter("_pv"), ns::Value("1.0"));
  const auto os = storedNamed("_ou");
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(os[0].parameter("_po"), ns::Value("old OS"));
  EXPECT_EQ(persisted()->appVersion(), "2.4.1");
}

// ---- User properties ------------------------------------------------------------

TEST_F(StartupTest, PropertiesPerOriginAndPublicProperties) {
  start();
  configure(config().setting("measurement.upload.max_public_user_properties", "25"));
  exec("DELETE FROM user_attributes");
  forgetStoredEvents();
  for (int i = 0; i < 25; ++i) setUserProperty("_p" + std::to_string(i), i, "fa");
  MonitorReports reports;
  setUserProperty("_p25", 25, "fa");
  EXPECT_FALSE(userProperty("_p25"));
  EXPECT_EQ(reports.withCode(23084).size(), 1u);
  drain(*engine_);
  const auto errors = storedNamed("_err");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].parameter("_err"), ns::Value(9));

  setUserProperty("_p3", 333, "fa");
  EXPECT_EQ(int64Property("_p3"), 333) << "a stored name is replaced, whatever the count";
  setUserProperty("_q", 1, "other");
  EXPECT_TRUE(userProperty("_q")) << "another origin has its own 25";

  // Public names count against the public limit, whatever their origin.
  for (int i = 0; i < 25; ++i) setUserProperty("p" + std::to_string(i), i, i % 2 ? "app" : "fa");
  reports.clear();
  setUserProperty("p25", 25, "app");
  EXPECT_FALSE(userProperty("p25"));
  EXPECT_EQ(reports.withCode(23084).size(), 1u);
}

// Setting the user ID to another value starts a new stitching token and
// forgets "_lair"; the same value keeps both; removing it resets the token.
TEST_F(StartupTest, TheUserIDAndItsStitchingToken) {
  start();
  const auto identity = engine_->identity();
  const auto token = [&] { return identity->sessionStitchingTokenWithSessionNumber(1, false, true); };
  setUserProperty("_id", "user-1", "app");
  const auto first = token();
  ASSERT_TRUE(first);
  setUserProperty("_lair", 1, "auto");
  setUserProperty("_id", "user-1", "app");
  EXPECT_TRUE(userProperty("_lair"));
  EXPECT_EQ(token(), first);

  setUserProperty("_id", "user-2", "app");
  EXPECT_FALSE(userProperty("_lair"));
  const auto second = token();
  EXPECT_NE(second, first);

  engine_->events().removeUserAttribute(
      VUZUserAttribute::initWithOrigin("app", "_id", VUZValue::initWithString(ns::Value("user-2")), 0));
  drain(*engine_);
  EXPECT_FALSE(userProperty("_id"));
  EXPECT_NE(token(), second);
}

// The read operations answer on a global queue, once the worker has read.
TEST_F(StartupTest, ReadingPropertiesBack) {
  start();
  setUserProperty("favorite_food", "pasta");
  setUserProperty("lucky", 7);
  std::mutex mutex;
  std::condition_variable answered;
  int answers = 0;
  std::shared_ptr<VUZUserAttribute> one;
  ns::Dictionary all;
  std::int32_t limit = 0;
  const auto done = [&] {
    std::lock_guard lock(mutex);
    ++answers;
    answered.notify_all();
  };
  VUZMeasurementTestPeer(*engine_).userAttributeWithName(
      "lucky", [&](const std::shared_ptr<VUZUserAttribute>& attribute) {
        EXPECT_FALSE(dispatch::isOnQueue(engine_->scheduler()->workerQueue()));
        one = attribute;
        done();
      });
  engine_->events().userPropertiesIncludingInternal(false, [&](const ns::Dictionary& properties) {
    all = properties;
    done();
  });
  engine_->events().maxUserPropertiesForOrigin("fa", [&](std::int32_t value) {
    limit = value;
    done();
  });
  MonitorReports reports;
  engine_->events().maxUserPropertiesForOrigin("", [&](std::int32_t) { done(); });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return answers == 3; }));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->value()->int64Value(), 7);
  EXPECT_EQ(all, (ns::Dictionary{{"favorite_food", "pasta"}, {"lucky", 7}}));
  EXPECT_EQ(limit, 25);
  EXPECT_EQ(reports.withCode(23093).size(), 1u);
}

// Whether ads may be personalised: the persisted choice, then consent, then
// the Info.plist switch, then the default consent; else no answer.
TEST_F(StartupTest, ShouldDisableAdPersonalization) {
  struct Case {
    const char* label;
    ns::Value persisted;
    std::optional<std::string> consent;
    ns::Value plist;
    std::optional<std::string> defaultConsent;
    ns::Value answer;
    bool plistFlag;
  };
  const std::vector<Case> cases = {
      {"nothing says", {}, std::nullopt, {}, std::nullopt, ns::Value(), false},
      {"persisted allowed", ns::Value(true), "denied", ns::Value(false), std::nullopt, ns::Value(0), false},
      {"persisted refused", ns::Value(false), std::nullopt, {}, std::nullopt, ns::Value(1), false},
      {"consent granted", {}, "granted", ns::Value(false), std::nullopt, ns::Value(0), false},
      {"consent denied", {}, "denied", {}, std::nullopt, ns::Value(1), false},
      {"Info.plist yes", {}, std::nullopt, ns::Value(true), "denied", ns::Value(0), true},
      {"Info.plist no", {}, std::nullopt, ns::Value(0), std::nullopt, ns::Value(1), true},
      {"Info.plist not a number", {}, std::nullopt, ns::Value("NO"), "denied", ns::Value(0), false},
      {"default denied", {}, std::nullopt, {}, "DENIED", ns::Value(1), false},
      {"default granted", {}, std::nullopt, {}, "granted", ns::Value(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restartProcess();
    auto info = defaultInfo();
    if (!c.plist.isNull()) info["RARURE_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS"] = c.plist;
    useInfo(info);
    const auto engine = startEngine(sdk_test::kEngineAppID, false);  // the answer needs no start
    persisted()->setAllowPersonalizedAds(c.persisted);
    VUZConsentSettingsUtil::setConsentSettings(
        c.consent ? std::optional(ns::Dictionary{{"ad_personalization", *c.consent}}) : std::nullopt);
    VUZConsentSettingsUtil::setDefaultSettings(
        c.defaultConsent ? std::optional(ns::Dictionary{{"ad_personalization", *c.defaultConsent}}) : std::nullopt);
    EXPECT_EQ(engine->events().shouldDisableAdPersonalization(), c.answer);
    EXPECT_EQ(VUZMeasurementTestPeer(*engine).foundAdPersonalizationPlistFlag(), c.plistFlag);
  }
}

// "_npa" mirrors the personalised-ads switch, and the consent follows it
// while consent says nothing of its own.
TEST_F(StartupTest, ThePersonalisedAdsPropertyMirrorsTheSwitch) {
  start();
  EXPECT_FALSE(userProperty("_npa"));
  const auto apply = [&](const ns::Value& allowed) {
    persisted()->setAllowPersonalizedAds(allowed);
    worker([&] { VUZMeasurementTestPeer(*engine_).setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  };
  apply(ns::Value(false));
  EXPECT_EQ(int64Property("_npa"), 1);
  EXPECT_EQ(VUZConsentSettingsUtil::adPersonalization(), 0);
  apply(ns::Value(true));
  EXPECT_EQ(int64Property("_npa"), 0);

  MonitorReports reports;
  VUZConsentSettingsUtil::setConsentSettings(std::nullopt);
  apply(ns::Value());
  EXPECT_FALSE(userProperty("_npa"));
  EXPECT_EQ(reports.withCode(23180).size(), 1u);
}

// The session properties go together when the session expired, or stay
// together when one of them cannot go.
TEST_F(StartupTest, SessionPropertiesGoTogether) {
  start();
  for (const char* name : {"_sid", "_sno", "_se"}) setUserProperty(name, 1, "auto");
  exec("CREATE TRIGGER injected BEFORE DELETE ON user_attributes WHEN old.name = '_sno' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  MonitorReports reports;
  worker([&] { VUZMeasurementTestPeer(*engine_).removeSessionUserPropertiesOnWorkerQueue(); });
  EXPECT_TRUE(userProperty("_sid"));
  EXPECT_EQ(reports.withCode(23178).size(), 1u);
  exec("DROP TRIGGER injected");
  worker([&] { VUZMeasurementTestPeer(*engine_).removeSessionUserPropertiesOnWorkerQueue(); });
  for (const char* name : {"_sid", "_sno", "_se"}) EXPECT_FALSE(userProperty(name)) << name;

  // Any one of them stored alone goes as well.
  for (const char* name : {"_sid", "_sno", "_se"}) {
    setUserProperty(name, 1, "auto");
    worker([&] { VUZMeasurementTestPeer(*engine_).removeSessionUserPropertiesOnWorkerQueue(); });
    EXPECT_FALSE(userProperty(name)) << name;
  }
}

}  // namespace
