// The reset of analytics data and its wipe, the session ID, user data,
// diagnostics of the application's configuration and the database questions
// of the upload.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FileManager.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/core/VUZUserDefaults.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/reporters/OnDeviceTestSupport.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

using core_test::MonitorReports;

const std::string kNewInstanceID = "0123456789ABCDEF0123456789ABCDEF";

class ResetTest : public sdk_test::EventRoadTest {
 protected:
  static std::shared_ptr<VUZPersistedConfig> persisted() { return VUZPersistedConfig::sharedInstance(); }

  // The database's files cannot all be removed: one of them is a folder
  // that holds a file.
  static void blockDatabaseRemoval() {
    const std::string blocker = VUZFilePathForDatabaseName("rarure-app-measurement.sql") + "-shm";
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(blocker, true, nullptr));
    ASSERT_TRUE(ns::FileManager::writeAtomically(blocker + "/keep", ns::Data{1}, nullptr));
  }
  static void unblockDatabaseRemoval() {
    ns::FileManager::removeItemAtPath(VUZFilePathForDatabaseName("rarure-app-measurement.sql") + "-shm", nullptr);
  }

  VUZMeasurementTestPeer peer() { return VUZMeasurementTestPeer(*engine_); }

  // Run off the worker queue, as the entry class's operation queue calls it.
  bool reset(const std::optional<std::string>& appInstanceID) {
    return engine_->resetAnalyticsDataWithAppInstanceID(appInstanceID);
  }
};

// A reset empties every table and the persisted state (the count of earlier
// first opens aside) but not the switches kept in the application's
// preferences, stores the new app instance ID and reports a first open again.
TEST_F(ResetTest, AResetWipesTheDataAndStartsAgainWithTheNewInstanceID) {
  start();
  log("level_up");
  setUserProperty("favorite_food", "pasta");
  persisted()->setMeasurementEnabledState(1);
  VUZMeasurementMonitor().setVerboseLoggingEnabled(true);
  VUZMeasurementMonitor().setDebugModeEnabled(true);
  persisted()->setDiversionKey("ABCDE");
  ns::Clock::setNow(1700000300.0);
  VUZAnalytics::setLoadTimestamp(1700000200.0);

  MonitorReports reports;
  ASSERT_TRUE(reset(kNewInstanceID));
  EXPECT_EQ(reports.withCode(23171).size(), 1u);
  EXPECT_EQ(reports.withCode(23168).size(), 1u);
  EXPECT_EQ(persisted()->appInstanceID(), kNewInstanceID);
  EXPECT_EQ(persisted()->diversionKey(), std::nullopt);
  EXPECT_EQ(peer().initTimestamp(), 1700000200.0);
  EXPECT_FALSE(userProperty("favorite_food"));
  EXPECT_TRUE(storedNamed("level_up").empty());
  // The first open again, at the entry class's new load time; the count of
  // earlier ones went with the rest of the persisted state.
  const auto firstOpen = storedNamed("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_EQ(firstOpen[0].timestamp, 1700000200.0);
  EXPECT_EQ(firstOpen[0].parameter("_pfo"), ns::Value(0));
  EXPECT_EQ(VUZMeasurementTestPeer(*engine_).previousFirstOpenCount(), "1");
  // The enabled state and verbose logging live in the application's
  // preferences and stay; the debug switch goes with the monitor's sample.
  EXPECT_EQ(persisted()->measurementEnabledState(), 1);
  EXPECT_TRUE(VUZUserDefaults::sharedUserDefaults()->boolForKey(VUZPersistedConfigVerboseLoggingKey));
  EXPECT_TRUE(VUZUserDefaults::sharedUserDefaults()->objectForKey(VUZPersistedConfigDebugModeKey).isNull());
  VUZMeasurementMonitor().setDebugModeEnabled(false);
  VUZMeasurementMonitor().setVerboseLoggingEnabled(false);
}

// A database that cannot be reset keeps everything: the old events must not
// leave under a fresh identity.
TEST_F(ResetTest, AFailedDatabaseResetKeepsIdentityAndPersistedState) {
  start();
  log("level_up");
  const auto instanceID = persisted()->appInstanceID();
  ASSERT_TRUE(instanceID);
  persisted()->setDiversionKey("ABCDE");
  blockDatabaseRemoval();
  MonitorReports reports;
  EXPECT_FALSE(reset(kNewInstanceID));
  EXPECT_EQ(reports.withCode(23209).size(), 1u);
  EXPECT_EQ(persisted()->appInstanceID(), instanceID);
  EXPECT_EQ(engine_->identity()->appInstanceID(), instanceID);
  EXPECT_EQ(persisted()->diversionKey(), "ABCDE");
  EXPECT_EQ(persisted()->firstOpenTimestampMilliseconds(), 1600000000000);
  EXPECT_EQ(storedNamed("level_up").size(), 1u) << "the file is opened again as it was";
  unblockDatabaseRemoval();
}

TEST_F(ResetTest, AnEmptyInstanceIDIsAcceptedOnlyWhileAnalyticsStorageIsDenied) {
  start();
  MonitorReports reports;
  EXPECT_FALSE(reset(""));
  EXPECT_EQ(reports.withCode(23167).size(), 1u);
  EXPECT_EQ(reports.withCode(23171).size(), 0u) << "nothing wiped";

  VUZConsentSettingsUtil::setConsentSettings(ns::Dictionary{{"analytics_storage", "denied"}});
  EXPECT_TRUE(reset(std::nullopt));
  EXPECT_EQ(reports.withCode(23218).size(), 1u);
  EXPECT_EQ(persisted()->appInstanceID(), std::nullopt);
}

TEST_F(ResetTest, ADisabledEngineIsWipedButReportsNoFirstOpen) {
  start();
  engine_->setEnabled(false);
  drain(*engine_);
  EXPECT_TRUE(reset(kNewInstanceID));
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(userProperty("_fot"));
}

// A changed Rarure app ID wipes what the earlier one stored, once; the next
// first open names the earlier ID.
TEST_F(ResetTest, AChangedRarureAppIDWipesTheStoredEvents) {
  // Started as the application's own analytics: a start for the Vivodivu
  // default app keeps that app's ID instead of the service file's.
  useRarureAppID("1:42:macos:first");
  engine_ = startEngine(sdk_test::kEngineAppID);
  log("level_up");
  restartProcess();
  useRarureAppID("1:42:macos:second");
  engine_ = startEngine(sdk_test::kEngineAppID);
  EXPECT_TRUE(storedNamed("level_up").empty());
  const auto firstOpen = storedNamed("_f");
  ASSERT_EQ(firstOpen.size(), 1u);
  EXPECT_EQ(firstOpen[0].parameter("_pziv"), ns::Value("1:42:macos:first"));
  EXPECT_EQ(firstOpen[0].parameter("_pfo"), ns::Value(0)) << "the count went with the wipe";
}

// ---- Session ID, user data, diagnostics -----------------------------------------

TEST_F(ResetTest, SessionID) {
  start();
  // The application is not active: the session expires with the timeout.
  VUZPersistedConfig::sharedInstance()->setLastSessionActivityClockTime(ns::Clock::now());
  struct Answer {
    std::int64_t sessionID = -1;
    std::optional<ns::Error> error;
    bool onWorker = false;
  };
  const auto ask = [&] {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Answer> answer;
    engine_->sessionIDWithCompletion([&](std::int64_t sessionID, const std::optional<ns::Error>& error) {
      std::lock_guard lock(mutex);
      answer = Answer{sessionID, error, dispatch::isOnQueue(engine_->scheduler()->workerQueue())};
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
    return answer.value_or(Answer{});
  };
  const auto description = [](const Answer& answer) {
    return answer.error ? answer.error->localizedDescription() : std::string("no error");
  };

  Answer answer = ask();
  EXPECT_EQ(answer.sessionID, 0);
  EXPECT_EQ(description(answer), "Session ID not found");
  EXPECT_EQ(answer.error->code, 13);
  EXPECT_TRUE(answer.onWorker);

  setUserProperty("_sid", 1700000000, "auto");
  answer = ask();
  EXPECT_EQ(answer.sessionID, 1700000000);
  EXPECT_FALSE(answer.error);

  ns::Clock::advance(1801);
  EXPECT_EQ(description(ask()), "Session expired") << "asked before the stored ID";
  engine_->setEnabled(false);
  EXPECT_EQ(description(ask()), "Analytics disabled");
}

// The on-device measurement answers on the worker queue; without a
// set-membership client it refuses each kind of identifier with its own code.
TEST_F(ResetTest, UserDataReachesTheOnDeviceMeasurementOnTheWorker) {
  ONDEVICE_REQUIRE_ABSENT(ODCPrivateSetMembershipClientClassName);
  ONDEVICE_REQUIRE_ABSENT(VUZPrivateSetMembershipClientClassName);
  start();
  MonitorReports reports;
  engine_->setUserData({{"email_address", "someone@example.com"}});
  engine_->setUserData({{"phone_number", "+15555550100"}});
  engine_->setUserData({{"hashed_email_address", "0a1b"}});
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23233).size(), 1u);
  EXPECT_EQ(reports.withCode(23262).size(), 1u);
  EXPECT_EQ(reports.withCode(23265).size(), 1u);
}

// At start the application's configuration is counted as diagnostics
// signals; counting follows the remote switch.
TEST_F(ResetTest, ConfigurationDiagnostics) {
  start();
  EXPECT_EQ(diagnostics("auto_screen", "disabled"), 1);
  EXPECT_EQ(diagnostics("objc_flag", "disabled"), 1);
  EXPECT_EQ(diagnostics("appdelegate_proxy", "enabled") + diagnostics("appdelegate_proxy", "disabled"), 1);
  EXPECT_EQ(count("diagnostics_signals", "signal_name IN ('asi_version', 'att_version')"), 0);
  // Counted when the attribution framework is there.
  if (!ondevice_test::registeredEarlier({std::string(VUZAttributionClassName)})) {
    EXPECT_EQ(count("diagnostics_signals", "signal_name = 'aaa_version'"), 0);
  }

  configure(config().setting("measurement.app_config_diagnostics.enabled", "0"));
  worker([&] { peer().checkAppConfigDiagnosticsOnWorkerQueue(); });
  EXPECT_EQ(diagnostics("auto_screen", "disabled"), 1);
  engine_->incrementDiagnosticsSignal("invalid_consent_type", std::nullopt);
  drain(*engine_);
  EXPECT_EQ(diagnostics("invalid_consent_type", ""), 1);
}

TEST_F(ResetTest, DatabaseQuestionsOfTheUpload) {
  start();
  worker([&] {
    EXPECT_TRUE(peer().hasDataToUpload()) << "the first open waits as raw events";
    EXPECT_EQ(peer().firstOpenTimestamp(), 1600000000.0) << "the time \"_fot\" was set";
  });
  forgetStoredEvents();
  exec("DELETE FROM user_attributes WHERE name IN ('_fot')");
  setUserProperty("later", 1);
  worker([&] {
    EXPECT_FALSE(peer().hasDataToUpload());
    EXPECT_EQ(peer().firstOpenTimestamp(), 1600000000.0) << "the oldest time set";
    ASSERT_TRUE(db().insertBundle(
        [] {
          auto bundle = ANMPBMeasurementBundle::initWithMessageInfo();
          NANOSetString(bundle, ANMPBMeasurementBundleField::app_id, "net.tarvolen.vpn");
          NANOSetInt64(bundle, ANMPBMeasurementBundleField::end_timestamp_millis, 1700000000000);
          return bundle;
        }(),
        false, nullptr));
    EXPECT_TRUE(peer().hasDataToUpload());
    EXPECT_TRUE(peer().removeBundlesFromDatabaseWithIDs({1}));
    EXPECT_FALSE(peer().hasDataToUpload());
  });
  exec("DELETE FROM user_attributes");
  MonitorReports reports;
  worker([&] { EXPECT_EQ(peer().firstOpenTimestamp(), 0); });
  EXPECT_EQ(reports.withCode(23124).size(), 1u);
}

}  // namespace
