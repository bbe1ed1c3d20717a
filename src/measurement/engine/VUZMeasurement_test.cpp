#include "measurement/engine/VUZMeasurement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FileManager.h"
#include "measurement/consent/ANMTCFClient.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZAlarm.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/engine/VUZIdentifiers.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/reporters/OnDeviceTestSupport.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/ANMEMeasurementHooks.h"
#include "measurement/storage/StorageTestSupport.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/core/VUZEngineAnswers.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "oslog/OSLog.h"
#include "sqlite/SqliteTestSupport.h"

namespace {

using core_test::MonitorReports;

class VUZMeasurementTest : public sdk_test::EngineTest {};

TEST_F(VUZMeasurementTest, OneEngineForTheFirstCreation) {
  EXPECT_FALSE(VUZMeasurement::hasSharedInstance());
  const auto engine = startEngine("1:42:macos:feed");
  ASSERT_TRUE(engine);
  EXPECT_TRUE(VUZMeasurement::hasSharedInstance());
  const VUZMeasurementTestPeer peer(*engine);
  EXPECT_EQ(peer.appID(), "1:42:macos:feed");
  EXPECT_EQ(peer.databaseName(), "rarure-app-measurement.sql");
  EXPECT_EQ(engine->scheduler()->workerQueue()->label(), "com.rarure.vuza.worker");
  EXPECT_EQ(VUZMeasurementTestPeer(*engine).alarm()->name(), "Measurement timer");
  EXPECT_TRUE(VUZMeasurementTestPeer(*engine).network());
  EXPECT_EQ(peer.initTimestamp(), 1600000000.0);  // the entry class's load time

  VUZMeasurement::initializeSharedInstanceWithAppID("1:42:macos:other", false, true, std::nullopt,
                                                    VUZAnalytics::entryCalls());
  EXPECT_EQ(VUZMeasurement::sharedInstance(), engine);
  EXPECT_EQ(peer.appID(), "1:42:macos:feed");
  EXPECT_FALSE(peer.isAnalyticsCollectionDeactivated());
}

TEST_F(VUZMeasurementTest, AnEmptyAppIDLeavesNoEngineForGood) {
  MonitorReports reports;
  VUZMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt, VUZAnalytics::entryCalls());
  EXPECT_FALSE(VUZMeasurement::hasSharedInstance());
  EXPECT_FALSE(VUZMeasurement::sharedInstance());
  ASSERT_EQ(reports.withCode(23170).size(), 1u);
  EXPECT_EQ(reports.withCode(23170)[0].level, 1);
  VUZMeasurement::initializeSharedInstanceWithAppID("1:42:macos:feed", true, false, std::nullopt,
                                                    VUZAnalytics::entryCalls());
  EXPECT_FALSE(VUZMeasurement::sharedInstance());
  EXPECT_EQ(reports.withCode(23170).size(), 1u);
}

TEST_F(VUZMeasurementTest, SharedInstanceBeforeCreationWarnsThroughTheUtilitiesLogger) {
  EXPECT_FALSE(VUZMeasurement::sharedInstance());
  settle();  // the utilities logger writes on its own queue
  const auto entries = oslog::capturedEntries();
  const auto warning = std::find_if(entries.begin(), entries.end(), [](const oslog::Entry& entry) {
    return entry.message.find("I-ACS023147") != std::string::npos;
  });
  ASSERT_NE(warning, entries.end());
  EXPECT_EQ(warning->subsystem, "com.rarure.vivodivu.analytics");
  EXPECT_EQ(warning->category, "<ZadIvuredozuro>");
  EXPECT_EQ(warning->type, OS_LOG_TYPE_DEFAULT);  // the utilities logger's warning level
  EXPECT_NE(warning->message.find("Rarure Analytics for Vivodivu has not been created"), std::string::npos);

  // After the creation call nothing more is said.
  startEngine();
  oslog::clearCaptured();
  VUZMeasurement::sharedInstance();
  EXPECT_EQ(countLogged("I-ACS023147"), 0u);
}

// The persisted enabled state, the collection flag and deactivation decide
// whether the engine starts enabled.
TEST_F(VUZMeasurementTest, Enablement) {
  struct Case {
    std::int64_t persistedState;  // 0: unset
    bool collectionEnabled;
    bool deactivated;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {0, true, false, true},  {0, false, false, false}, {1, true, false, true},   {1, false, false, true},
      {2, true, false, false}, {2, false, false, false}, {0, true, true, false},   {1, true, true, false},
      {2, false, true, false}, {0, false, true, false},
  };
  for (const auto& c : cases) {
    const std::string name = "state " + std::to_string(c.persistedState) + ", flag " +
                             std::to_string(c.collectionEnabled) + ", deactivated " + std::to_string(c.deactivated);
    restartProcess();
    MonitorReports reports;
    VUZPersistedConfig::sharedInstance()->setMeasurementEnabledState(c.persistedState);
    const auto engine = startEngine("1:42:macos:feed", c.collectionEnabled, c.deactivated);
    ASSERT_TRUE(engine) << name;
    EXPECT_EQ(VUZMeasurementTestPeer(*engine).shouldEnableMeasurement(), c.enabled) << name;
    EXPECT_EQ(engine->wasEnabledDuringInitialization(), c.enabled) << name;
    EXPECT_EQ(engine->isEnabled(), c.enabled) << name;
    EXPECT_EQ(engine->didInitializeComponents(), c.enabled) << name;
    EXPECT_EQ(reports.withCode(c.enabled ? 23012 : 23013).size(), 1u) << name;
    // The entry class learns whether collection was deferred, unless deactivated.
    // (an enabled start's first open then forgets it).
    EXPECT_EQ(sdk_test::AnalyticsSuite::value("deferred_analytics_collection"),
              c.deactivated || c.enabled ? ns::Value() : ns::Value(1))
        << name;
  }
}

TEST_F(VUZMeasurementTest, DeactivatedCollectionCannotBeEnabledButStillDisables) {
  const auto engine = startEngine("1:42:macos:feed", true, true);
  ASSERT_TRUE(engine);
  MonitorReports reports;
  engine->setEnabled(true);
  drain(*engine);
  EXPECT_EQ(reports.withCode(23206).size(), 1u);
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_EQ(reports.withCode(32014).size(), 0u) << "no component is made";

  // Disabling forgets a campaign stored longer ago than the cache's lifetime.
  const auto preferences = VUZUserDefaults::sharedUserDefaults();
  VUZSetAttributionCache(*preferences, "tarvolen://open?utm_source=a", std::nullopt);
  ns::Clock::advance(604800 + 1);
  engine->setEnabled(false);
  drain(*engine);
  EXPECT_EQ(reports.withCode(23013).size(), 1u);
  EXPECT_TRUE(preferences->objectForKey(VUZAttributionCacheURLKey).isNull());
}

TEST_F(VUZMeasurementTest, StartOnAnEmptyHome) {
  MonitorReports reports;
  EXPECT_EQ(VUZMeasurementTestPeer::remoteConfig(), VUZRemoteConfig::defaultInstance());
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());

  const std::string databasePath = VUZFilePathForDatabaseName("rarure-app-measurement.sql");
  EXPECT_EQ(databasePath, ns::homeRoot() + "/Library/Application Support/Rarure/Measurement/rarure-app-measurement.sql");
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(databasePath));
  EXPECT_TRUE(ns::FileManager::isExcludedFromBackup(ns::FileManager::deletingLastPathComponent(databasePath)));
  EXPECT_EQ(reports.withCode(23015).size(), 0u);
  EXPECT_EQ(reports.withCode(23016).size(), 1u);

  ASSERT_TRUE(engine->remoteConfigInstance());
  EXPECT_EQ(VUZMeasurementTestPeer::remoteConfig(), engine->remoteConfigInstance());
  EXPECT_EQ(engine->identity(), VUZIdentity::sharedInstance());
  // The layers below now get the engine's answers.
  EXPECT_EQ(VUZMeasurementRemoteConfig(), engine->remoteConfigInstance());
  EXPECT_TRUE(ANMEIsMeasurementRunning());
  EXPECT_EQ(ANMEIdentityDiversionKey(), engine->identity()->diversionKey());
  EXPECT_EQ(VUZMeasurementAppVersion(), "2.4.1");
  // No status asked (-1), or not determined (0) once an earlier test of the
  // process registered the platform's class, which stays registered.
  EXPECT_LE(VUZAppDataConsentStatus(), 0);
  onWorker(*engine, [&] {
    const VUZMeasurementTestPeer peer(*engine);
    EXPECT_TRUE(engine->database());
    EXPECT_TRUE(peer.audience());
    EXPECT_TRUE(engine->sessionReporter());
    EXPECT_TRUE(peer.searchAdReporter());
    ASSERT_TRUE(peer.tcfClient());
    // Until a configuration says otherwise, the device counts as in a DMA region.
    EXPECT_TRUE(peer.tcfClient()->isDMARegion());
  });

  // The schedule is worked out for the first open "_f", its engagement "_e"
  // and at the end of the start (and again at a reachability delivery).
  EXPECT_GE(sdk_test::scheduleUpdates(reports), 3u);
  // Without the outside components: the conversion service is missing
  // (23279, 23268), the search-ad reporter starts without its framework
  // (32014), and no set-membership context is made. No group-ID query: the
  // settings are expired until a configuration is fetched. Checked only
  // when no earlier test of this process registered an outside component.
  const bool componentsAbsent = !ondevice_test::registeredEarlier(
      {std::string(VUZAttributionClassName), std::string(VUZPrivateSetMembershipClientClassName),
       std::string(ODCPrivateSetMembershipClientClassName), std::string(ODCPrivateSetMembershipGroupClientClassName),
       std::string(ODCConversionServiceClassName)});
  std::vector<std::int64_t> onDevice;
  for (const std::int64_t code : reports.codes()) {
    if (code == 23279 || code == 23268 || code == 23253 || code == 23254 || code == 23280 || code == 32014 ||
        (code >= 23307 && code <= 23312)) {
      onDevice.push_back(code);
    }
  }
  if (componentsAbsent) {
    EXPECT_EQ(onDevice, (std::vector<std::int64_t>{23279, 23268, 32014}));
    onWorker(*engine, [&] { EXPECT_FALSE(VUZMeasurementTestPeer(*engine).ODM1Context()); });
  }
  onWorker(*engine, [&] { EXPECT_EQ(engine->database()->containsUserAttributeWithName("_fot", nullptr), true); });

  // A second enabling starts nothing again.
  reports.clear();
  engine->setEnabled(true);
  drain(*engine);
  EXPECT_EQ(reports.withCode(32014).size(), 0u) << "the components are made once";
  EXPECT_EQ(sdk_test::scheduleUpdates(reports), 1u);
}

// A start that fails leaves analytics off; what was queued behind it runs
// without a database and without crashing; the next enabling starts again.
TEST_F(VUZMeasurementTest, AFailedStartIsRetriedAtTheNextEnabling) {
  SKIP_FORKS_UNDER_TSAN();
  VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(100);
  const std::string path = VUZFilePathForDatabaseName("rarure-app-measurement.sql");
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path), true, nullptr));
  auto holder = std::make_unique<sqlitetest::LockHolder>(path, "BEGIN EXCLUSIVE");
  ASSERT_TRUE(holder->held());
  MonitorReports reports;
  VUZMeasurement::initializeSharedInstanceWithAppID("1:42:macos:feed", true, false, std::nullopt,
                                                    VUZAnalytics::entryCalls());
  const auto engine = VUZMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  VUZMeasurementTestPeer(*engine).logEventWithOrigin("app", true, "purchase", ns::Dictionary{{"value", 3}},
                                                     1700000000.0, true, false, false, nullptr, {});
  engine->setSessionTimeoutInterval(60);
  engine->reachabilityDidChange();
  drain(*engine);
  ASSERT_EQ(reports.withCode(23011).size(), 1u);
  EXPECT_EQ(reports.withCode(23011)[0].level, 0);
  // The event queued behind the failed start finds the engine disabled, not
  // enabled with components missing.
  EXPECT_EQ(reports.withCode(23049).size(), 1u);
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_EQ(reports.withCode(23013).size(), 1u);  // the disabling that follows

  holder->release();
  holder->finish();
  holder.reset();
  engine->setEnabled(true);
  drain(*engine);
  EXPECT_TRUE(engine->isEnabled());
  EXPECT_TRUE(engine->didInitializeComponents());
  // The search-ad reporter starts (without its framework here, unless an
  // earlier test of this process registered it) once, when the start succeeds.
  if (!ondevice_test::registeredEarlier({std::string(VUZAttributionClassName)})) {
    EXPECT_EQ(reports.withCode(32014).size(), 1u) << "the components are made once, when the start succeeds";
  }
  VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(std::nullopt);
}

TEST_F(VUZMeasurementTest, ALockedDatabaseFailsTheStartUntilItIsFree) {
  SKIP_FORKS_UNDER_TSAN();
  VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(100);
  const std::string path = VUZFilePathForDatabaseName("rarure-app-measurement.sql");
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(path), true, nullptr));
  sqlitetest::LockHolder holder(path, "BEGIN EXCLUSIVE");
  ASSERT_TRUE(holder.held());

  MonitorReports reports;
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(reports.withCode(23011).size(), 1u);
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_EQ(reports.withCode(32014).size(), 0u) << "no component is made while the start fails";

  holder.release();
  holder.finish();
  engine->setEnabled(true);
  drain(*engine);
  EXPECT_TRUE(engine->isEnabled());
  onWorker(*engine, [&] { EXPECT_TRUE(engine->database()); });
  VUZSqliteStore::setBusyTimeoutMillisecondsForTesting(std::nullopt);
}

// The wipe's own report (23171) tells each wipe.
TEST_F(VUZMeasurementTest, ChangedRarureAppIDWipesOnce) {
  useRarureAppID("1:42:macos:first");
  {
    MonitorReports reports;
    startEngine();
    EXPECT_EQ(reports.withCode(23171).size(), 0u);
  }
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->appIDFromZIV(), "1:42:macos:first");

  restartProcess();
  useRarureAppID("1:42:macos:second");
  {
    MonitorReports reports;
    startEngine();
    ASSERT_EQ(reports.withCode(23294).size(), 1u);
    EXPECT_EQ(reports.withCode(23294)[0].contexts, (ns::Array{"1:42:macos:first", "1:42:macos:second"}));
    EXPECT_EQ(reports.withCode(23171).size(), 1u);
  }
  EXPECT_TRUE(sdk_test::AnalyticsSuite::value("reset_retry_count").isNull());
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->appIDFromZIV(), "1:42:macos:second");

  restartProcess();
  MonitorReports reports;
  startEngine();
  EXPECT_EQ(reports.withCode(23171).size(), 0u);
}

// A wipe that fails is tried again at each start while it is owed; after the
// last attempt the engine says at error level that the old data stays.
TEST_F(VUZMeasurementTest, FailedWipesAreRetriedThenReported) {
  useRarureAppID("1:42:macos:first");
  startEngine();
  restartProcess();
  useRarureAppID("1:42:macos:second");
  for (int start = 1; start <= 11; ++start) {
    if (start > 1) {
      // Each process here starts with an empty suite: carry the count over, as
      // the real suite keeps it from one process to the next.
      const ns::Value retries = sdk_test::AnalyticsSuite::value("reset_retry_count");
      restartProcess();
      sdk_test::AnalyticsSuite::set("reset_retry_count", retries);
    }
    // The database's files cannot all be removed: one of them is a folder
    // that holds a file.
    const std::string blocker = VUZFilePathForDatabaseName("rarure-app-measurement.sql") + "-shm";
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(blocker, true, nullptr));
    ASSERT_TRUE(ns::FileManager::writeAtomically(blocker + "/keep", ns::Data{1}, nullptr));
    MonitorReports reports;
    startEngine();
    const bool owed = start <= 10;
    EXPECT_EQ(reports.withCode(23171).size(), owed ? 1u : 0u) << "start " << start;
    EXPECT_EQ(reports.withCode(23014).size(), owed ? 1u : 0u) << "start " << start;
    EXPECT_EQ(reports.withCode(23208).size(), owed ? 1u : 0u) << "start " << start;
    const auto given = reports.withCode(23211);
    ASSERT_EQ(given.size(), owed ? 0u : 1u) << "start " << start;
    if (!owed) EXPECT_EQ(given[0].level, 1);
  }
}

// Which stored consent becomes current at start, by the sources' priority.
TEST_F(VUZMeasurementTest, ProspectiveConsent) {
  struct Case {
    const char* name;
    std::int64_t currentSource;  // 100: none
    ns::Dictionary tcf, thirdParty, onStart, plist;
    std::int64_t source;         // afterwards
    std::optional<ns::Dictionary> settings;
    bool applied;
    bool cleared;
  };
  const ns::Dictionary granted{{"ad_storage", "granted"}};
  const ns::Dictionary denied{{"ad_storage", "denied"}};
  const std::vector<Case> cases = {
      {"TCF data without API consent", 100, denied, {}, granted, {}, 5, denied, true, false},
      {"API consent wins over TCF data", 100, denied, granted, {}, {}, 10, granted, true, false},
      {"TCF data while TCF is in force", 5, denied, granted, {}, {}, 5, denied, true, false},
      {"Info.plist defaults", 100, {}, {}, granted, {{"ad_storage", "denied"}}, 20, denied, true, false},
      {"Info.plist never replaces the API", 10, {}, {}, {}, {{"ad_storage", "denied"}}, 10, granted, false, false},
      {"start options", 100, {}, {}, denied, {}, 40, denied, true, false},
      {"API consent", 100, {}, granted, {}, {}, 10, granted, true, false},
      {"first-party consent is cleared", 40, {}, granted, {}, {}, 100, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    restartProcess();
    const auto engine = startEngine("1:42:macos:feed", false);  // disabled: no start
    ASSERT_EQ(VUZAnalytics::persistedConsentSource(), VUZConsentSourceNone) << c.name;
    VUZConsentSettingsUtil::setConsentSettings(granted);
    VUZConsentSettingsUtil::setConsentSource(c.currentSource);
    if (c.currentSource == 100) VUZConsentSettingsUtil::setConsentSettings(std::nullopt);
    if (!c.tcf.empty()) sdk_test::AnalyticsSuite::set("consent_settings_tcf", c.tcf);
    if (!c.thirdParty.empty()) sdk_test::AnalyticsSuite::set("consent_settings_3p", c.thirdParty);
    if (!c.onStart.empty()) sdk_test::AnalyticsSuite::set("consent_settings_on_start", c.onStart);
    auto info = defaultInfo();
    for (const auto& [type, status] : c.plist) info[VUZConsentPlistKeyAdStorage] = status;
    useInfo(info);
    onWorker(*engine, [&] { VUZMeasurementTestPeer(*engine).setProspectiveConsentSettings(); });
    EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), c.source) << c.name;
    EXPECT_EQ(VUZConsentSettingsUtil::consentSettings(), c.settings) << c.name;
    // What applied is kept for the next start; clearing forgets the stored consent.
    EXPECT_EQ(VUZAnalytics::persistedConsentSource(), c.applied ? c.source : VUZConsentSourceNone) << c.name;
    if (c.cleared) EXPECT_FALSE(VUZAnalytics::consentSettings3P()) << c.name;
  }
}

TEST_F(VUZMeasurementTest, StartAppliesWhatTheEntryClassKeptForIt) {
  sdk_test::AnalyticsSuite::set("app_instance_id_after_reset", "00112233445566778899AABBCCDDEEFF");
  sdk_test::AnalyticsSuite::set("need_first_open_after_reset", true);
  sdk_test::AnalyticsSuite::set("consent_settings_on_start", ns::Dictionary{{"analytics_storage", "granted"}});
  VUZIdentifiers::sharedInstance()->setOrigin("fa");  // started by the public analytics class
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->identity()->appInstanceID(), "00112233445566778899AABBCCDDEEFF");
  EXPECT_TRUE(sdk_test::AnalyticsSuite::value("app_instance_id_after_reset").isNull());
  EXPECT_TRUE(sdk_test::AnalyticsSuite::value("need_first_open_after_reset").isNull());
  EXPECT_TRUE(sdk_test::AnalyticsSuite::value("consent_settings_on_start").isNull());
  EXPECT_EQ(VUZConsentSettingsUtil::consentSource(), 40);
  // The first open owed after a reset is asked for after the start's own,
  // which has recorded it already: one "_f".
  onWorker(*engine, [&] {
    EXPECT_EQ(engine->database()->sqliteStore()->numberForQuery("SELECT count(*) FROM raw_events WHERE name = '_f'",
                                                                {}, nullptr),
              ns::Value(1));
  });
  // Started by the public analytics class, the engine's app ID is the one kept.
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->appIDFromZIV(), "1:42:macos:feed");
}

}  // namespace
