// The public analytics class over a real engine: the default-app guard, the
// start from Vivodivu core with the installation ID, user data, consent and
// StoreKit 2 transactions.
#include "VivodivuAnalytics/RIZEzedidevo.h"

#include <set>
#include <gtest/gtest.h>

#include "VivodivuAnalytics/PublicAnalyticsTestSupport.h"
#include "VivodivuAnalytics/RIZEzedidevo+StoreKit.h"
#include "VivodivuCore/RIRConfiguration.h"
#include "VivodivuCore/RIZEzedidevoConfiguration.h"
#include "VivodivuInstallations/RIRInstallationsIDController.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZIdentity.h"
#include "objc/Runtime.h"
#include "storekit/SKScriptedStore.h"

namespace {

using core_test::MonitorReports;

ns::Data bytesOf(const std::string& text) { return ns::Data(text.begin(), text.end()); }

class RIZEzedidevoTest : public analytics_test::AnalyticsTest {
 protected:
  void SetUp() override {
    // The installations service is served and named before anything of the
    // process starts, and the name cleared once it has ended: a thread that
    // reads the environment while it changes may read freed memory.
    app_ = std::make_unique<public_analytics_test::DefaultApp>();
    analytics_test::AnalyticsTest::SetUp();
  }
  void TearDown() override {
    settleAnalytics();
    public_analytics_test::DefaultApp::forgetApps();
    analytics_test::AnalyticsTest::TearDown();
    app_.reset();
  }
  // The default app, configured as the host does it: analytics starts.
  void configureDefaultApp() {
    sdk_test::quietExperiments();
    public_analytics_test::DefaultApp::forgetApps();
    app_->configure();
    flush();
  }
  // What the engine made of the user data handed over, once `count` arrived
  // (each hand-over holds the operation queue for a moment): the build has no
  // set-membership client, so each identifier ends in the code that refuses
  // its kind, or says it was empty.
  std::vector<std::int64_t> userDataCodes(const MonitorReports& reports, std::size_t count = 0) {
    const std::set<std::int64_t> wanted = {23233, 23234, 23239, 23262, 23264, 23265};
    std::vector<std::int64_t> out;
    dispatch::runloop::pumpMainUntil(
        [&] {
          flush();
          out.clear();
          for (const std::int64_t code : reports.codes()) {
            if (wanted.count(code)) out.push_back(code);
          }
          return out.size() >= count;
        },
        20);
    return out;
  }

  std::unique_ptr<public_analytics_test::DefaultApp> app_;
};

TEST_F(RIZEzedidevoTest, TheClassIsFoundByNameWithItsStartAndVersion) {
  objc::Class* cls = objc::objc_getClass(kRIRAnalyticsClassName);
  ASSERT_TRUE(cls);
  EXPECT_TRUE(objc::class_getClassMethod(cls, kRIRAnalyticsStartSelector));
  EXPECT_EQ(objc::objc_msgSend(objc::classObject(cls), "topLevelVersion"), ns::Value("12.19.0"));
  EXPECT_EQ(RIZEzedidevo::sharedInstance(), RIZEzedidevo::sharedInstance());
}

TEST_F(RIZEzedidevoTest, StartOptionsComeFromTheAppsOptions) {
  const auto options = RIROptions::initInternalWithOptionsDictionary(
      {{"RARURE_APP_ID", analytics_test::kAppID}, {"VIVODIVU_ANALYTICS_COLLECTION_DEACTIVATED", true}});
  const auto configuration = RIZEzedidevoConfiguration::sharedInstance();
  EXPECT_EQ(RIZEzedidevo::startOptions(configuration, *options),
            (ns::Dictionary{{"app_measurement_log_tag", "[VivodivuAnalytics]"},
                            {"VIVODIVU_ANALYTICS_COLLECTION_DEACTIVATED", true},
                            {"VIVODIVU_ANALYTICS_COLLECTION_ENABLED", false},
                            {"VIVODIVU_ANALYTICS_CONFIGURATION", ns::Value(configuration)}}));
  EXPECT_EQ(RIZEzedidevo::startOptions(nullptr, *options).count("VIVODIVU_ANALYTICS_CONFIGURATION"), 0u);
}

// Without a default app events, user properties and user data are refused
// with their codes; the user ID still goes through.
TEST_F(RIZEzedidevoTest, BeforeTheDefaultAppOnlyTheUserIDGoesThrough) {
  start();
  MonitorReports reports;
  RIZEzedidevo::logEventWithName("level_up", {{"level", 3}});
  RIZEzedidevo::setUserPropertyString(ns::Value("gold"), "tier");
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithEmailAddress("a@example.com");
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithPhoneNumber("+15550000");
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(ns::Data(32, 1));
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(ns::Data(32, 2));
  RIZEzedidevo::setUserID(ns::Value("user-7"));
  flush();
  EXPECT_TRUE(loggedEvents().empty());
  EXPECT_EQ(userProperty("tier"), ns::Value());
  EXPECT_EQ(userProperty("_id"), ns::Value("user-7"));
  EXPECT_TRUE(userDataCodes(reports).empty());
  for (std::int64_t code : {25018, 25019, 25051, 25052, 25053, 25054}) {
    const auto refused = reports.withCode(code);
    ASSERT_EQ(refused.size(), 1u) << code;
    EXPECT_EQ(refused[0].level, 3) << code;
  }
  EXPECT_EQ(reports.withCode(25018)[0].message, "Event not logged. VivodivuApp not configured.");
  EXPECT_EQ(reports.withCode(25018)[0].contexts, (ns::Array{"level_up"}));
  EXPECT_EQ(reports.withCode(25019)[0].contexts, (ns::Array{"tier"}));
}

// Configuring the default app starts analytics with origin "fa" (no 25026
// refusal) and hands the installation ID to the identity; the application's
// events then carry the origin "app".
TEST_F(RIZEzedidevoTest, TheDefaultAppStartsAnalyticsAndTheInstallationIDReachesTheIdentity) {
  MonitorReports reports;
  configureDefaultApp();
  ASSERT_TRUE(VUZAnalyticsEngine());
  EXPECT_TRUE(reports.withCode(25026).empty());
  const auto identity = VUZIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return identity->vivodivuInstallationID().has_value(); }, 30));
  const auto id = identity->vivodivuInstallationID();

  RIZEzedidevo::logEventWithName("level_up", {{"level", 3}});
  flush();
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].origin, "app");
  EXPECT_EQ(events[0].parameters.at("level"), ns::Value(3));

  // A change notification fetches the ID anew; a fetch that fails (here: the
  // default app is gone) is logged and keeps the ID the identity has.
  public_analytics_test::DefaultApp::forgetApps();
  ns::NotificationCenter::defaultCenter()->postNotification(kRIRInstallationIDDidChangeNotification, ns::Value(), {});
  dispatch::runloop::drainMain();
  EXPECT_EQ(reports.withCode(25038).size(), 1u);
  EXPECT_EQ(identity->vivodivuInstallationID(), id);
}

TEST_F(RIZEzedidevoTest, CorrectedBytesTurnOnlyHexTextOf64BytesIntoItsBytes) {
  const std::string lower(64, 'a');
  const std::string mixed = "00ff" + std::string(60, 'F');
  ns::Data expectedMixed{0x00, 0xff};
  expectedMixed.resize(32, 0xff);
  struct Case {
    const char* name;
    ns::Data input;
    ns::Data expected;
  } cases[] = {
      {"lower-case hex", bytesOf(lower), ns::Data(32, 0xaa)},
      {"mixed-case hex", bytesOf(mixed), expectedMixed},
      {"64 bytes that are not all hex stay", bytesOf(std::string(62, 'a') + "zz"), bytesOf(std::string(62, 'a') + "zz")},
      {"64 raw bytes stay", ns::Data(64, 0xaa), ns::Data(64, 0xaa)},
      {"32 bytes stay", ns::Data(32, 7), ns::Data(32, 7)},
      {"63 hex characters stay", bytesOf(std::string(63, 'a')), bytesOf(std::string(63, 'a'))},
      {"empty", ns::Data{}, ns::Data{}},
  };
  for (const auto& c : cases) EXPECT_EQ(VUZCorrectedBytes(c.input), c.expected) << c.name;
}

// The four on-device calls reach the engine: plain values, nil as empty,
// hashed values checked for 32 bytes (a warning, not a refusal) and handed
// over as bytes, which the engine takes as hashed identifiers.
TEST_F(RIZEzedidevoTest, OnDeviceConversionUserData) {
  configureDefaultApp();
  MonitorReports reports;
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithEmailAddress("a@example.com");
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithPhoneNumber(std::nullopt);
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(bytesOf(std::string(64, 'B')));
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(ns::Data(16, 9));
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(std::nullopt);
  RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(ns::Data(32, 5));
  // Email, empty phone number, three hashed identifiers taken as bytes (the
  // hex text decoded, the short one kept with a warning) and an empty one.
  EXPECT_EQ(userDataCodes(reports, 6), (std::vector<std::int64_t>{23233, 23239, 23265, 23265, 23264, 23265}));
  EXPECT_EQ(reports.withCode(25056).size(), 1u);
  EXPECT_EQ(reports.withCode(25057).size(), 2u);
  EXPECT_EQ(reports.withCode(25057)[0].message, "Hashed phone number should be 32 bytes (256 bits)");
}

// The public consent call applies with the third-party source: it replaces
// a first-party setting and is stored under its own key.
TEST_F(RIZEzedidevoTest, ConsentIsAppliedWithTheThirdPartySource) {
  start();
  VUZAnalytics::setConsent({{"ad_storage", "granted"}}, "consent_settings");
  RIZEzedidevo::setConsent({{"ad_storage", "denied"}});
  EXPECT_EQ(VUZAnalytics::persistedConsentSource(), 10);
  EXPECT_EQ(VUZAnalytics::consentSettings3P(), (ns::Dictionary{{"ad_storage", "denied"}}));
}

TEST_F(RIZEzedidevoTest, TransactionsAreFlattenedIntoTheFourteenValues) {
  using StoreKit::Offer;
  StoreKit::Transaction consumable;
  consumable.id = 18446744073709551615ULL;  // above the signed range
  consumable.originalID = 9223372036854775808ULL;
  consumable.productID = "coins";
  consumable.productType = StoreKit::ProductType::consumable();
  consumable.purchasedQuantity = 3;
  consumable.purchaseDate = ns::Date{1.7e9};
  consumable.originalPurchaseDate = ns::Date{1.6e9};
  consumable.environment = StoreKit::EnvironmentSandbox;

  StoreKit::Transaction trial = consumable;
  trial.productType = StoreKit::ProductType::autoRenewable();
  trial.offer = Offer{Offer::OfferType::introductory, std::nullopt, Offer::PaymentMode::freeTrial};
  trial.webOrderLineItemID = "w-1";
  trial.expirationDate = ns::Date{1.8e9};
  trial.revocationDate = ns::Date{1.75e9};

  const auto plain = RIZEzedidevoTransactionReport(consumable, true);
  EXPECT_EQ(plain.productID, "coins");
  EXPECT_EQ(plain.transactionID, "18446744073709551615");
  EXPECT_EQ(plain.originalTransactionID, "9223372036854775808");
  EXPECT_EQ(plain.webOrderLineItemID, std::nullopt);
  EXPECT_EQ(plain.productType, 1);
  EXPECT_FALSE(plain.isFreeTrial);
  EXPECT_FALSE(plain.isIntroductoryOffer);
  EXPECT_EQ(plain.paymentQuantity, 3);
  EXPECT_EQ(plain.purchaseDate, ns::Date{1.7e9});
  EXPECT_EQ(plain.originalPurchaseDate, ns::Date{1.6e9});
  EXPECT_EQ(plain.environment, "Sandbox");
  EXPECT_TRUE(plain.isVerified);

  const auto full = RIZEzedidevoTransactionReport(trial, false);
  EXPECT_EQ(full.productType, 3);
  EXPECT_TRUE(full.isFreeTrial);
  EXPECT_TRUE(full.isIntroductoryOffer);
  EXPECT_EQ(full.webOrderLineItemID, "w-1");
  EXPECT_EQ(full.subscriptionExpirationDate, ns::Date{1.8e9});
  EXPECT_EQ(full.cancellationDate, ns::Date{1.75e9});
  EXPECT_FALSE(full.isVerified);

  // Systems without offers or environments.
  const auto older = RIZEzedidevoTransactionReport(trial, true, {.offers = false, .environment = false});
  EXPECT_FALSE(older.isFreeTrial);
  EXPECT_FALSE(older.isIntroductoryOffer);
  EXPECT_EQ(older.environment, std::nullopt);

  const std::pair<StoreKit::ProductType, std::int64_t> types[] = {
      {StoreKit::ProductType::nonConsumable(), 0}, {StoreKit::ProductType::consumable(), 1},
      {StoreKit::ProductType::nonRenewable(), 2},  {StoreKit::ProductType::autoRenewable(), 3},
      {StoreKit::ProductType{"Something New"}, 0},
  };
  for (const auto& [type, code] : types) EXPECT_EQ(RIZEzedidevoProductTypeCode(type), code) << type.rawValue;
}

// Verified against this device's identifier; without one (or with data of
// another device) the transaction is still reported, as not verified: the
// purchase reporter marks only the verified purchase as validated.
TEST_F(RIZEzedidevoTest, ATransactionIsVerifiedAgainstThisDeviceAndReportedEitherWay) {
  start();
  MonitorReports reports;
  auto& store = SKScriptedStore::shared();
  for (const char* product : {"gems", "coins"}) public_analytics_test::sellProduct(product);
  StoreKit::Transaction transaction;
  transaction.id = 42;
  transaction.originalID = 42;
  transaction.productID = "gems";
  transaction.productType = StoreKit::ProductType::consumable();
  transaction.purchasedQuantity = 1;
  transaction.deviceVerificationNonce = "5D2F1C9E-0B7A-4A52-9C1E-3F6A2B8D4E70";

  store.setDeviceVerificationID("0E7F3A92-1C4B-4D8E-A6F5-2B9C7D1E3A40");
  transaction.deviceVerification =
      StoreKit::deviceVerificationData(transaction.deviceVerificationNonce, *store.deviceVerificationID());
  RIZEzedidevo::logTransaction(transaction);
  store.setDeviceVerificationID(std::nullopt);
  transaction.id = transaction.originalID = 43;
  transaction.productID = "coins";
  RIZEzedidevo::logTransaction(transaction);
  ASSERT_EQ(reports.withCode(25058).size(), 1u);
  EXPECT_EQ(reports.withCode(25058)[0].level, 4);

  // The reports run on a global queue, each at its own pace.
  std::map<std::string, analytics_test::LoggedEvent> purchases;
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil(
      [&] {
        flush();
        purchases = public_analytics_test::purchasesByProduct(loggedEvents());
        return purchases.size() == 2;
      },
      20));
  EXPECT_EQ(purchases.at("gems").name, "_iap");
  EXPECT_EQ(purchases.at("gems").parameters.at("validated"), ns::Value(1));
  EXPECT_FALSE(purchases.at("coins").parameters.contains("validated"));
  for (const char* product : {"gems", "coins"}) store.removeProduct(product);
}

}  // namespace
