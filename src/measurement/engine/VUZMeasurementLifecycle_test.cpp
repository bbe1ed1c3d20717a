#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/FileManager.h"
#include "foundation/NotificationCenter.h"
#include "measurement/core/VUZApplicationNotifications.h"
#include "measurement/core/VUZFileLocations.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZCampaign.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/reporters/VUZInAppPurchaseTransactionReporter.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "storekit/StoreKit.h"
#include "testsupport/Environment.h"
#include "testsupport/TestHome.h"

namespace {

using core_test::MonitorReports;

// A payment transaction of the product, in the state, with the identifier.
std::shared_ptr<const SKPaymentTransaction> transaction(SKPaymentTransactionState state, const std::string& productID,
                                                       std::optional<std::string> identifier) {
  auto made = std::make_shared<SKPaymentTransaction>();
  made->transactionState = state;
  made->payment.productIdentifier = productID;
  made->transactionIdentifier = std::move(identifier);
  return made;
}
constexpr auto kPurchased = SKPaymentTransactionState::Purchased;

class VUZMeasurementLifecycleTest : public sdk_test::EngineTest {
 protected:
  // The transactions the callback received, by product.
  static std::vector<std::string> filtered(VUZMeasurement& engine, const VUZPaymentTransactions& transactions) {
    std::mutex mutex;
    std::optional<std::vector<std::string>> products;
    engine.filterPurchaseTransactions(transactions, [&](const VUZPaymentTransactions& kept) {
      std::vector<std::string> names;
      for (const auto& t : kept) names.push_back(t->payment.productIdentifier);
      std::lock_guard lock(mutex);
      products = names;
    });
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] {
      std::lock_guard lock(mutex);
      return products.has_value();
    }));
    std::lock_guard lock(mutex);
    return products.value_or(std::vector<std::string>{"<no callback>"});
  }
};

TEST_F(VUZMeasurementLifecycleTest, ResigningActiveSavesAtOnceAndUploads) {
  const auto engine = startEngine();
  ASSERT_TRUE(engine && engine->isEnabled());
  MonitorReports reports;
  // Written to the file only about a second after the change, or when saved;
  // the clock stands still, so only a save writes it.
  VUZPersistedConfig::sharedInstance()->setOSVersion("resign-marker");
  const std::string file = VUZFilePathForPersistentDictionaryName(VUZPersistedConfigName);
  EXPECT_EQ(testsupport::slurp(file).find("resign-marker"), std::string::npos);

  // The upload goes behind the entry class's queued work, which flows once analytics has started.
  VUZAnalytics::unsuspendOperationQueue();
  ns::NotificationCenter::defaultCenter()->postNotification(VUZApplicationWillResignActiveNotification());
  EXPECT_NE(testsupport::slurp(file).find("resign-marker"), std::string::npos);
  EXPECT_EQ(reports.withCode(23144).size(), 1u);
  dispatch::Semaphore queued;
  VUZAnalytics::queueOperationWithBlock([&queued] { queued.signal(); });
  ASSERT_TRUE(queued.wait(30));
  drain(*engine);
  EXPECT_EQ(reports.withCode(23033).size(), 1u) << "an upload pass started";
  onWorker(*engine, [&] { EXPECT_FALSE(VUZMeasurementTestPeer(*engine).isUploadOnAppResignInProgress()); });
}

TEST_F(VUZMeasurementLifecycleTest, LaunchMakesTheScreenReporterAndStoresALaunchURL) {
  const auto center = ns::NotificationCenter::defaultCenter();
  const std::size_t observers = center->observerCount();
  // Observed from the program's start, before any engine exists. The
  // screen-view reporter is made once, and observes the application from then on.
  center->postNotification(VUZApplicationDidFinishLaunchingNotification());
  EXPECT_EQ(center->observerCount(), observers + 3);
  center->postNotification(VUZApplicationDidFinishLaunchingNotification(), ns::Value(),
                           ns::Dictionary{{std::string(VUZLaunchOptionsURLKey), "tarvolen://open?utm_source=a"}});
  EXPECT_EQ(center->observerCount(), observers + 3);
  EXPECT_EQ(VUZUserDefaults::sharedUserDefaults()->objectForKey(VUZAttributionCacheURLKey),
            ns::Value("tarvolen://open?utm_source=a"));
}

// The filter only looks fingerprints up: they are stored with the
// purchase's event (see the storage tests).
TEST_F(VUZMeasurementLifecycleTest, PurchasesAlreadyReportedAreDropped) {
  const auto engine = startEngine();
  ASSERT_TRUE(engine && engine->isEnabled());
  MonitorReports reports;
  const auto purchase = transaction(kPurchased, "coins", "1000000000000001");
  const auto restored = transaction(SKPaymentTransactionState::Restored, "restored", "1000000000000002");
  const auto failed = transaction(SKPaymentTransactionState::Failed, "failed", std::nullopt);
  const auto unprinted = transaction(kPurchased, "gift", "000-000");
  const auto other = transaction(kPurchased, "gems", "1000000000000003");

  EXPECT_EQ(filtered(*engine, {purchase, restored, failed, unprinted, nullptr}),
            (std::vector<std::string>{"coins", "gift"}));
  ASSERT_EQ(reports.withCode(23139).size(), 1u);
  EXPECT_EQ(reports.withCode(23139)[0].contexts, ns::Array{"gift"});
  EXPECT_EQ(reports.withCode(21017).size(), 1u) << "the reporter says why there is no fingerprint";
  EXPECT_EQ(filtered(*engine, {purchase}), std::vector<std::string>{"coins"}) << "not reported yet";

  // Once its event has stored the fingerprint, the same purchase is dropped; a new one beside it is kept.
  onWorker(*engine, [&] {
    const auto fingerprint = VUZInAppPurchaseTransactionReporter::transactionFingerprint(purchase);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(engine->database()->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, nullptr), true);
  });
  EXPECT_EQ(filtered(*engine, {purchase, other, unprinted}), (std::vector<std::string>{"gems", "gift"}));
  ASSERT_EQ(reports.withCode(23141).size(), 1u);
  EXPECT_EQ(reports.withCode(23141)[0].level, 4);
  EXPECT_EQ(reports.withCode(23141)[0].contexts, ns::Array{"coins"});
  EXPECT_EQ(reports.withCode(23140).size(), 0u);
}

// Without a database a fingerprint cannot be looked up: the purchase is
// reported all the same, and only 23140 says why.
TEST_F(VUZMeasurementLifecycleTest, PurchaseWhoseFingerprintCannotBeLookedUp) {
  const auto engine = startEngine();
  ASSERT_TRUE(engine);
  onWorker(*engine, [&] { VUZMeasurementTestPeer(*engine).setDatabase(nullptr); });
  MonitorReports reports;
  const auto purchase = transaction(kPurchased, "coins", "1000000000000001");
  EXPECT_EQ(filtered(*engine, {purchase, purchase}), (std::vector<std::string>{"coins", "coins"}));
  EXPECT_EQ(reports.withCode(23140).size(), 2u);
  EXPECT_EQ(reports.withCode(23141).size(), 0u);
  EXPECT_EQ(reports.withCode(23139).size(), 0u);
}

TEST_F(VUZMeasurementLifecycleTest, NetworkLogRelay) {
  const auto engine = startEngine("1:42:macos:feed", false);
  ASSERT_TRUE(engine);
  struct Case {
    std::int64_t networkLevel;
    VUZLogLevel level;
  };
  const std::vector<Case> cases = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {9, 3}, {0, 3}, {-1, 3}};
  for (const auto& c : cases) {
    MonitorReports reports;
    engine->DUVNetwork_logWithLevel(static_cast<DUVNetworkLogLevel>(c.networkLevel), 901001, "Upload failed",
                                    ns::Value("timeout"));
    engine->DUVNetwork_logWithLevel(static_cast<DUVNetworkLogLevel>(c.networkLevel), 901002, "No context",
                                    ns::Value());
    engine->DUVNetwork_logWithLevel(static_cast<DUVNetworkLogLevel>(c.networkLevel), 901003, "Two",
                                    ns::Array{"a", ns::Value(), 2});
    // Only the relayed reports: the engine's own may land meanwhile on a busy machine.
    auto all = reports.all();
    std::erase_if(all, [](const auto& report) { return report.code < 901001 || report.code > 901003; });
    ASSERT_EQ(all.size(), 3u) << c.networkLevel;
    for (const auto& r : all) EXPECT_EQ(r.level, c.level) << c.networkLevel;
    EXPECT_EQ(all[0].code, 901001);
    EXPECT_EQ(all[0].message, "Upload failed");
    EXPECT_EQ(all[0].contexts, ns::Array{"timeout"});
    EXPECT_EQ(all[1].contexts, ns::Array{});
    EXPECT_EQ(all[2].contexts, (ns::Array{"a", 2}));
  }
}

// The watched host is the upload origin's, so a loopback origin is reachable
// on a machine without a default route; without one, the collection host.
TEST_F(VUZMeasurementLifecycleTest, ReachabilityHost) {
  EXPECT_EQ(VUZMeasurementTestPeer::reachabilityHost(), "127.0.0.1");
  // Each origin as a launch finds it: no thread of the process reads the
  // environment while it changes.
  restartProcess([] { setenv("TARVOLEN_ORIGIN_UPLOAD", "http://[::1]:8443", 1); });
  EXPECT_EQ(VUZMeasurementTestPeer::reachabilityHost(), "::1");
  restartProcess([] { testsupport::clearVariable("TARVOLEN_ORIGIN_UPLOAD"); });
  EXPECT_EQ(VUZMeasurementTestPeer::reachabilityHost(), "measurement.vivodivu.tarvolen.net");
  restartProcess([] { setenv("TARVOLEN_ORIGIN_UPLOAD", "http://127.0.0.1:9", 1); });

  const auto engine = startEngine();
  ASSERT_TRUE(engine && VUZMeasurementTestPeer(*engine).network());
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil(
      [&] { return VUZMeasurementTestPeer(*engine).network()->isNetworkConnected(); }));

  // A change of reachability asks the upload schedule again. The checker's
  // own first delivery sets the connected flag before it calls the engine, so
  // under load its request can still land in this window: at least one.
  drain(*engine);
  MonitorReports reports;
  engine->reachabilityDidChange();
  drain(*engine);
  EXPECT_GE(sdk_test::scheduleUpdates(reports), 1u);
}

}  // namespace
