/*
 * Checks the range guard on the logger level, and the order in which an analytics switch is stored
 * and announced. The analytics fixture listens for the enabled notification and reads the defaults
 * file inside the callback, so each record shows what was already on disk when the change was
 * posted.
 */
#include "VivodivuCore/RIRConfiguration.h"

#include <gtest/gtest.h>

#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuCore/RIZEzedidevoConfiguration.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"

namespace {

TEST(RIRConfigurationTest, LoggerLevelOutsideErrorToDebugRaisesAndChangesNothing) {
  core_test::captureAllLogLevels();
  // The level is shared by the whole process, so it is reset at both ends of the test.
  RIRLoggerResetForTest();
  const auto configuration = RIRConfiguration::sharedInstance();
  EXPECT_EQ(configuration, RIRConfiguration::sharedInstance());
  EXPECT_EQ(configuration->analyticsConfiguration(), RIZEzedidevoConfiguration::sharedInstance());
  configuration->setLoggerLevel(RIRLoggerLevelWarning);
  EXPECT_EQ(configuration->loggerLevel(), RIRLoggerLevelWarning);
  // 2 and 8 sit just outside the accepted range of 3 to 7; 0 and -1 lie further below it.
  for (RIRLoggerLevel bad : {RIRLoggerLevel{2}, RIRLoggerLevel{8}, RIRLoggerLevel{-1}, RIRLoggerLevel{0}}) {
    try {
      configuration->setLoggerLevel(bad);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const ns::Exception& e) {
      EXPECT_EQ(e.name(), ns::NSInternalInconsistencyException);
      EXPECT_EQ(e.reason(), "Invalid logger level, " + std::to_string(bad));
    }
    EXPECT_EQ(configuration->loggerLevel(), RIRLoggerLevelWarning);
  }
  configuration->setLoggerLevel(RIRLoggerLevelDebug);
  // Read from the logger directly, to show that the configuration passes the level on and does not
  // merely remember it.
  EXPECT_EQ(RIRGetLoggerLevel(), RIRLoggerLevelDebug);
  RIRLoggerResetForTest();
}

struct Heard {
  ns::Value object;
  ns::Dictionary userInfo;
  ns::Value storedWhenPosted;
};

class AnalyticsConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts each test without a stored state, so a null read from the file means nothing was
    // written.
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kRIZEzedidevoMeasurementEnabledStateKey);
    token_ = ns::NotificationCenter::defaultCenter()->addObserver(
        kRIZEzedidevoConfigurationSetEnabledNotification, ns::Value(), [this](const ns::Notification& n) {
          // What the file on disk holds at the moment the engine hears the change.
          heard_.push_back({n.object, n.userInfo,
                            core_test::defaultsFileOnDisk()[kRIZEzedidevoMeasurementEnabledStateKey]});
        });
  }
  // The callback captured this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { ns::NotificationCenter::defaultCenter()->removeObserver(token_); }
  std::vector<Heard> heard_;
  ns::NotificationCenter::ObserverToken token_ = 0;
};

TEST_F(AnalyticsConfigurationTest, PersistedStateReachesTheFileBeforeTheNotification) {
  const auto configuration = RIZEzedidevoConfiguration::sharedInstance();
  configuration->setAnalyticsCollectionEnabled(false, true);
  ASSERT_EQ(heard_.size(), 1u);
  // Off is stored as 2 and on as 1, which keeps a stored "off" distinct from a missing key.
  EXPECT_EQ(heard_[0].storedWhenPosted, ns::Value(2));
  EXPECT_EQ(heard_[0].object.ifObject<RIZEzedidevoConfiguration>(), configuration);
  EXPECT_EQ(heard_[0].userInfo, (ns::Dictionary{{std::string(kRIZEzedidevoConfigurationSetEnabledNotification), false}}));
  EXPECT_EQ(core_test::defaultsFileOnDisk()[kRIZEzedidevoMeasurementEnabledStateKey], ns::Value(2));

  configuration->setAnalyticsCollectionEnabled(true, true);
  ASSERT_EQ(heard_.size(), 2u);
  EXPECT_EQ(heard_[1].storedWhenPosted, ns::Value(1));
  EXPECT_EQ(heard_[1].userInfo, (ns::Dictionary{{std::string(kRIZEzedidevoConfigurationSetEnabledNotification), true}}));

  // Without persisting: announced, nothing stored.
  ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kRIZEzedidevoMeasurementEnabledStateKey);
  configuration->setAnalyticsCollectionEnabled(false, false);
  ASSERT_EQ(heard_.size(), 3u);
  // The key was removed just before, so null proves that this call wrote nothing; otherwise the 1
  // from the previous step would still be read.
  EXPECT_TRUE(heard_[2].storedWhenPosted.isNull());
  EXPECT_EQ(heard_[2].userInfo, (ns::Dictionary{{std::string(kRIZEzedidevoConfigurationSetEnabledNotification), false}}));
  EXPECT_TRUE(ns::UserDefaults::standardUserDefaults()->objectForKey(kRIZEzedidevoMeasurementEnabledStateKey).isNull());
}

TEST_F(AnalyticsConfigurationTest, NothingIsPostedForAnEmptyNameOrANullValue) {
  const auto configuration = RIZEzedidevoConfiguration::sharedInstance();
  configuration->postNotificationName("", true);
  configuration->postNotificationName(kRIZEzedidevoConfigurationSetEnabledNotification, ns::Value());
  EXPECT_TRUE(heard_.empty());
  // This post does arrive, which shows that the observer was listening during the two silent calls
  // and that the value need not be a boolean.
  configuration->postNotificationName(kRIZEzedidevoConfigurationSetEnabledNotification, "any value");
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].userInfo, (ns::Dictionary{{std::string(kRIZEzedidevoConfigurationSetEnabledNotification), "any value"}}));
}

}  // namespace
