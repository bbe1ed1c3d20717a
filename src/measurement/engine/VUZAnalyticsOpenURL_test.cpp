// The entry class's opened URLs, user activities and StoreKit payment updates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appkit/NSUserActivity.h"
#include "storekit/SKScriptedStore.h"
#include "storekit/StoreKit.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"

namespace {

using analytics_test::AnalyticsTest;

// Drives the opened-URL, user-activity and payment entry calls through the real queues and checks
// what ends up logged, counted or requested from a scripted store. The tests set the clock by
// hand, so an event's timestamp shows which moment was recorded. Entry calls only queue their
// work, so each test flushes, starts analytics or pumps the main loop before it reads results.
ns::URL url(const std::string& text) { return *ns::URL::URLWithString(text); }

// Takes the events by value, so erasing leaves the caller's list alone; the order of the campaigns
// is kept, which lets the tests index them.
std::vector<analytics_test::LoggedEvent> campaignsOf(std::vector<analytics_test::LoggedEvent> events) {
  std::erase_if(events, [](const auto& event) { return event.name != "_cmp"; });
  return events;
}

// Opened in a later run, before analytics starts: the campaign keeps the
// time the URL was handed over (after the first open of the first run),
// while its preview switch acts at once, on the caller's thread.
TEST_F(AnalyticsTest, AURLOpenedBeforeStartIsHandledAfterItWithTheTimeItWasOpened) {
  // The first run uses up the first open at this earlier time; the second restart then leaves
  // analytics loaded but not started, which is the state the URL must arrive in.
  ns::Clock::setNow(1'600'000'000);
  restartAnalytics();
  start();
  restartAnalytics();
  std::vector<std::string> listened;  // the listener runs on the serial queue
  VUZAnalytics::setOpenURLListener([&](const ns::URL& opened) { listened.push_back(opened.absoluteString()); });
  ns::Clock::setNow(1'700'000'000);
  const std::string opened = "tarvolen://open?utm_source=a&utm_medium=b&sst_debug_enable=1&sst_preview_key=k1";
  VUZAnalytics::handleOpenURL(url(opened), "manual");
  EXPECT_EQ(VUZMeasurementTestPeer::SSTPreviewHeaders(), (ns::Dictionary{{"X-Sst-Server-Preview", "k1"}}));
  // A flush without a start does not release the waiting item, so the listener must still have
  // heard nothing.
  flush();
  EXPECT_TRUE(listened.empty());

  // Separates opening from handling: a timestamp taken when the item runs would be 1'700'000'030
  // instead of the expected 1'700'000'000.
  ns::Clock::advance(30);
  start();
  EXPECT_EQ(diagnostics("handle_open_url", "manual"), 1);
  const auto found = campaignsOf(loggedEvents());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].origin, "auto");
  EXPECT_EQ(found[0].timestamp, 1'700'000'000);
  EXPECT_EQ(found[0].parameters.at("source"), ns::Value("a"));
  EXPECT_EQ(found[0].parameters.at("medium"), ns::Value("b"));
  // The link is split at the question mark: the part before it goes here, the whole query, preview
  // switches included, into the parameter below.
  EXPECT_EQ(found[0].parameters.at("_dlurl"), ns::Value("tarvolen://open"));
  EXPECT_EQ(found[0].parameters.at("_dlqp"), ns::Value("utm_source=a&utm_medium=b&sst_debug_enable=1&sst_preview_key=k1"));
  EXPECT_EQ(listened, (std::vector<std::string>{opened}));

  // The old listener refers to the local vector, so clearing it also keeps later URLs from writing
  // there.
  VUZAnalytics::setOpenURLListener(nullptr);
  VUZAnalytics::handleOpenURL(url("tarvolen://again"));
  flush();
  EXPECT_EQ(listened.size(), 1u);
  // Counted apart from the first URL, whose count is kept under "manual".
  EXPECT_EQ(diagnostics("handle_open_url"), 1);
  EXPECT_EQ(campaignsOf(loggedEvents()).size(), 1u) << "a URL without a query is no campaign";
}

// A browsing activity's web link is a campaign whose referrer decides its
// origin; other activities are counted and dropped.
TEST_F(AnalyticsTest, AUserActivityIsCountedAndItsDeepLinkHandledWithItsReferrer) {
  ns::Clock::setNow(1'700'000'000);
  restartAnalytics();  // loaded now: the first open comes now
  start();
  const auto web = [](const std::string& link, const std::string& referrer) {
    auto activity = std::make_shared<NSUserActivity>(NSUserActivityTypeBrowsingWeb);
    activity->setWebpageURL(url(link));
    activity->setReferrerURL(url(referrer));
    return activity;
  };
  // Moves past the first open, so the campaign's expected time, 1'700'000'005, can only be that of
  // the activity call.
  ns::Clock::advance(5);
  VUZAnalytics::handleUserActivity(web("https://tarvolen.net/offer?utm_campaign=spring", "https://search.example/"));
  VUZAnalytics::handleUserActivity(web("https://tarvolen.net/offer?utm_campaign=autumn", "https://www.rarure.co.uk/"));
  // Neither this activity nor the null one below yields a link, yet both must be counted.
  VUZAnalytics::handleUserActivity(std::make_shared<NSUserActivity>("net.tarvolen.vpn.connect"), "manual");
  VUZAnalytics::handleUserActivity(nullptr);
  flush();
  // The two web activities and the null one carry no metadata; the fourth call is counted under
  // "manual" below.
  EXPECT_EQ(diagnostics("handle_user_activity"), 3);
  EXPECT_EQ(diagnostics("handle_user_activity", "manual"), 1);
  const auto found = campaignsOf(loggedEvents());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].parameters.at("campaign"), ns::Value("spring"));
  EXPECT_EQ(found[0].origin, "auto");
  EXPECT_EQ(found[0].timestamp, 1'700'000'005);
  // The first activity did have a referrer, but one that leaves the origin at "auto" and is not
  // recorded as a parameter.
  EXPECT_FALSE(found[0].parameters.contains("_ref"));
  EXPECT_EQ(found[1].parameters.at("campaign"), ns::Value("autumn"));
  EXPECT_EQ(found[1].origin, "gs") << "referred by the web search site";
}

TEST_F(AnalyticsTest, PaymentUpdatesReachTheReporterFilteredOnlyWhileAnalyticsIsEnabled) {
  // Builds the transaction while it is still mutable and returns it as a pointer to const, the
  // form the payment calls take.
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
  // Only "coins" is put in the store; "gems" needs no entry, as its transaction is still
  // Purchasing and is filtered out before any product is requested.
  store.addProduct(SKProduct{.productIdentifier = "coins",
                             .price = ns::Decimal::decimalNumberWithString("0.99"),
                             .priceLocale = {.currencyCode = "EUR"}});
  start({{std::string(VUZMonitorLogTagOptionKey), "[VivodivuAnalytics]"}, {std::string(VUZIsAnalyticsCollectionEnabled), false}});
  VUZAnalytics::sharedInstance()->paymentQueueUpdatedTransactions(queue, {coins, pending});
  flush();  // dropped on the serial queue: the engine never saw it
  EXPECT_TRUE(store.startedProductsRequests().empty());

  VUZAnalytics::setAnalyticsEnabled(true);
  // Lets the enablement reach the serial queue first, since the payment item reads the flag there
  // when it runs.
  flush();
  // Three transactions go in and two must come out: the repeated "coins" is not merged, while the
  // pending "gems" is left out.
  VUZAnalytics::paymentQueue(queue, {coins, pending, coins});
  // Both purchases are reported (without a receipt, as not borne out).
  std::vector<analytics_test::LoggedEvent> events;
  // The reports need the main run loop to turn, so the test polls rather than flushes. It asserts,
  // because the loop below would pass without checking anything on an empty list.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] {
    events = loggedEvents();
    return events.size() == 2;
  }));
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "_iapx");
    EXPECT_EQ(event.parameters.at("product_id"), ns::Value("coins"));
  }
  // One request for one product serves both purchases. A second entry would mean the update made
  // while disabled had got through, and "gems" in the set that the filter had let a pending one
  // pass.
  EXPECT_EQ(store.startedProductsRequests(), (std::vector<std::set<std::string>>{{"coins"}}))
      << "only purchased transactions are kept";
}

}  // namespace
