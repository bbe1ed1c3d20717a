// The entry class's opened URLs, user activities and StoreKit payment updates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appkit/NSUserActivity.h"
#include "storekit/SKScriptedStore.h"
#include "storekit/StoreKit.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"

namespace {

using analytics_test::AnalyticsTest;

ns::URL url(const std::string& text) { return *ns::URL::URLWithString(text); }

TEST_F(AnalyticsTest, AURLOpenedBeforeStartIsHandledAfterItWithTheTimeItWasOpened) {
  std::vector<std::string> debugModeURLs;  // read on the caller's thread, at once
  adjustHooks([&](VUZMeasurementHooks& hooks) {
    hooks.handleSSTDebugModeWithURL = [&](const ns::URL& opened) { debugModeURLs.push_back(opened.absoluteString()); };
  });
  std::vector<std::string> listened;  // the listener runs on the serial queue
  VUZAnalytics::setOpenURLListener([&](const ns::URL& opened) { listened.push_back(opened.absoluteString()); });
  ns::Clock::setNow(1'700'000'000);
  VUZAnalytics::handleOpenURL(url("tarvolen://open?utm_source=a&utm_medium=b"), "manual");
  EXPECT_EQ(debugModeURLs, (std::vector<std::string>{"tarvolen://open?utm_source=a&utm_medium=b"}));
  flush();
  EXPECT_TRUE(listened.empty());

  ns::Clock::advance(30);
  start();
  EXPECT_EQ(heard_->allCalls(), (std::vector<std::string>{"url:tarvolen://open?utm_source=a&utm_medium=b"}));
  EXPECT_EQ(diagnostics("handle_open_url", "manual"), 1);
  ASSERT_EQ(heard_->urls.size(), 1u);
  EXPECT_EQ(heard_->urls[0].timestamp, 1'700'000'000);
  EXPECT_FALSE(heard_->urls[0].referrer);
  EXPECT_EQ(listened, (std::vector<std::string>{"tarvolen://open?utm_source=a&utm_medium=b"}));

  VUZAnalytics::setOpenURLListener(nullptr);
  VUZAnalytics::handleOpenURL(url("tarvolen://again"));
  flush();
  EXPECT_EQ(listened.size(), 1u);
  EXPECT_EQ(diagnostics("handle_open_url"), 1);
}

TEST_F(AnalyticsTest, AUserActivityIsCountedAndItsDeepLinkHandledWithItsReferrer) {
  adjustHooks([](VUZMeasurementHooks& hooks) {
    hooks.deepLinkFromUserActivity = [](const std::shared_ptr<NSUserActivity>& activity) -> std::optional<ns::URL> {
      if (!activity || activity->activityType() != NSUserActivityTypeBrowsingWeb) return std::nullopt;
      return activity->webpageURL();
    };
  });
  std::vector<std::string> listened;
  VUZAnalytics::setOpenURLListener([&](const ns::URL& opened) { listened.push_back(opened.absoluteString()); });
  ns::Clock::setNow(1'700'000'000);
  start();

  auto web = std::make_shared<NSUserActivity>(NSUserActivityTypeBrowsingWeb);
  web->setWebpageURL(url("https://tarvolen.net/offer?utm_campaign=spring"));
  web->setReferrerURL(url("https://search.example/"));
  auto other = std::make_shared<NSUserActivity>("net.tarvolen.vpn.connect");
  VUZAnalytics::handleUserActivity(web);
  VUZAnalytics::handleUserActivity(other, "manual");
  VUZAnalytics::handleUserActivity(nullptr);
  flush();
  EXPECT_EQ(heard_->allCalls(), (std::vector<std::string>{"url:https://tarvolen.net/offer?utm_campaign=spring"}));
  EXPECT_EQ(diagnostics("handle_user_activity"), 2);
  EXPECT_EQ(diagnostics("handle_user_activity", "manual"), 1);
  EXPECT_EQ(heard_->urls.at(0).referrer, "https://search.example/");
  EXPECT_EQ(heard_->urls.at(0).timestamp, 1'700'000'000);
  EXPECT_TRUE(listened.empty()) << "user activities do not reach the open-URL listener";
}

TEST_F(AnalyticsTest, PaymentUpdatesReachTheReporterFilteredOnlyWhileAnalyticsIsEnabled) {
  const auto transaction = [](SKPaymentTransactionState state, const std::string& product) {
    auto made = std::make_shared<SKPaymentTransaction>();
    made->transactionState = state;
    made->payment.productIdentifier = product;
    return std::shared_ptr<const SKPaymentTransaction>(made);
  };
  const auto coins = transaction(SKPaymentTransactionState::Purchased, "coins");
  const auto pending = transaction(SKPaymentTransactionState::Purchasing, "gems");
  const auto queue = SKPaymentQueue::defaultQueue();
  auto& store = SKScriptedStore::shared();
  store.addProduct(SKProduct{.productIdentifier = "coins",
                             .price = ns::Decimal::decimalNumberWithString("0.99"),
                             .priceLocale = {.currencyCode = "EUR"}});
  start({{VUZMonitorLogTagOptionKey, "[VivodivuAnalytics]"}, {VUZIsAnalyticsCollectionEnabled, false}});
  VUZAnalytics::sharedInstance()->paymentQueueUpdatedTransactions(queue, {coins, pending});
  flush();  // dropped on the serial queue: the engine never saw it
  EXPECT_TRUE(store.startedProductsRequests().empty());

  VUZAnalytics::setAnalyticsEnabled(true);
  flush();
  VUZAnalytics::paymentQueue(queue, {coins, pending, coins});
  // Both purchases are reported (without a receipt, as not borne out).
  std::vector<analytics_test::LoggedEvent> events;
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] {
    events = loggedEvents();
    return events.size() == 2;
  }));
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "_iapx");
    EXPECT_EQ(event.parameters.at("product_id"), ns::Value("coins"));
  }
  EXPECT_EQ(store.startedProductsRequests(), (std::vector<std::set<std::string>>{{"coins"}}))
      << "only purchased transactions are kept";
}

}  // namespace
