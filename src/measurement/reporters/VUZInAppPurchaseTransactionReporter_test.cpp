#include "measurement/reporters/VUZInAppPurchaseTransactionReporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Decimal.h"
#include "foundation/FileManager.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/reporters/ReceiptTestSupport.h"
#include "measurement/reporters/ReportersTestSupport.h"
#include "measurement/reporters/VUZInAppPurchaseEventParameters.h"
#include "measurement/reporters/VUZInAppPurchaseProductCache.h"
#include "measurement/reporters/VUZProductsRequest.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "network/NetworkInterfaces.h"
#include "storekit/SKScriptedStore.h"
#include "testsupport/Process.h"

namespace {

using core_test::MonitorReports;
using receipt_test::Purchase;
using receipt_test::Receipt;
using reporters_test::Logged;
using reporters_test::plain;

using reporters_test::kNow;
// kNow as the receipt writes it.
const std::string kNowText = "2023-11-14T22:13:20Z";
const std::string kBundleIdentifier = "net.tarvolen.vpn";

std::shared_ptr<const SKPaymentTransaction> purchased(const std::string& productID, const std::string& identifier,
                                                      double date = kNow + 0.25) {
  auto made = std::make_shared<SKPaymentTransaction>();
  made->transactionState = SKPaymentTransactionState::Purchased;
  made->payment.productIdentifier = productID;
  made->transactionIdentifier = identifier;
  made->transactionDate = ns::Date{date};
  return made;
}

SKProduct transactionProduct(const std::string& identifier, const std::string& price = "0.99") {
  return SKProduct{.productIdentifier = identifier,
                   .price = ns::Decimal::decimalNumberWithString(price),
                   .priceLocale = {.currencyCode = "EUR"},
                   .localizedTitle = "Title of " + identifier};
}

// A receipt of this bundle and this machine holding these purchases.
Receipt receiptWith(std::vector<Purchase> purchases) {
  Receipt receipt;
  receipt.bundleIdentifier = kBundleIdentifier;
  receipt.purchases = std::move(purchases);
  return receipt;
}

// The receipt's record of a first purchase of a consumable.
Purchase consumableRecord(const std::string& productID, const std::string& identifier,
                          const std::string& date = kNowText) {
  return Purchase{.productID = productID,
                  .transactionID = identifier,
                  .purchaseDate = date,
                  .originalTransactionID = identifier,
                  .originalPurchaseDate = date,
                  .purchaseType = 1};
}

bool isPurchaseEvent(const std::string& name) {
  return name == "_iap" || name == "_iapx" || name == "_assr" || name == "_assc";
}

// The automatic reporters' fixture with StoreKit, a receipt where the store
// puts it and this machine's device identifier.
class PurchaseReporterTest : public reporters_test::ReporterTest {
 protected:
  void SetUp() override {
    network::setPrimaryHardwareAddressForTesting(Receipt().deviceIdentifier);
    ReporterTest::SetUp();
    // The entry class starts observing StoreKit on the main queue.
    dispatch::runloop::drainMain();
  }
  void TearDown() override {
    ReporterTest::TearDown();
    network::setPrimaryHardwareAddressForTesting(std::nullopt);
  }

  static SKScriptedStore& store() { return SKScriptedStore::shared(); }
  static std::shared_ptr<VUZInAppPurchaseTransactionReporter> reporter() {
    return VUZInAppPurchaseTransactionReporter::sharedInstance();
  }

  // Puts the receipt where the store puts it (the sandbox receipt under its own name).
  static void useReceipt(const Receipt& receipt, bool sandbox = false) {
    removeReceipt();
    const std::string folder = bundlePath() + "/_MASReceipt";
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(folder, true, nullptr));
    ASSERT_TRUE(ns::FileManager::writeAtomically(folder + (sandbox ? "/sandboxReceipt" : "/receipt"),
                                                 receipt_test::signedReceipt(receipt), nullptr));
  }
  static void removeReceipt() {
    ns::FileManager::removeItemAtPath(bundlePath() + "/_MASReceipt/receipt", nullptr);
    ns::FileManager::removeItemAtPath(bundlePath() + "/_MASReceipt/sandboxReceipt", nullptr);
  }

  // The product in the product cache, as after an earlier purchase of it.
  static void cacheProduct(const SKProduct& made) {
    store().addProduct(made);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    VUZInAppPurchaseProductCache::sharedInstance()->requestProductsWithProductIdentifiers(
        {made.productIdentifier}, dispatch::Queue::global(), [answered](auto&&...) { answered->store(true); });
    ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return answered->load(); }));
    ASSERT_TRUE(VUZInAppPurchaseProductCache::sharedInstance()->cachedProductForProductIdentifier(made.productIdentifier));
  }

  // The purchase events stored since the fixture started.
  std::vector<Logged> purchaseEvents() {
    std::vector<Logged> out;
    for (auto& event : events()) {
      if (isPurchaseEvent(event.name)) out.push_back(std::move(event));
    }
    return out;
  }
  // Waits until at least `count` purchase events are stored.
  std::vector<Logged> waitForPurchaseEvents(std::size_t count) {
    std::vector<Logged> found;
    EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] {
      found = purchaseEvents();
      return found.size() >= count;
    })) << "purchase events stored: " << found.size() << " of " << count;
    return found;
  }
  static bool waitForCode(const MonitorReports& reports, std::int64_t code, std::size_t count = 1) {
    return dispatch::runloop::pumpMainUntil([&] { return reports.withCode(code).size() >= count; });
  }
  // Runs SQL on the measurement database, on the worker queue.
  static void exec(const std::string& sql) {
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      ns::Error error;
      EXPECT_TRUE(engine()->database()->sqliteStore()->executeSQL(sql, &error)) << sql;
    });
  }

  // A StoreKit 2 purchase as the bridge passes it to the entry class.
  struct StoreKit2Purchase {
    std::string productID = "coins";
    std::string transactionID = "2000000000000001";
    std::string originalTransactionID = "2000000000000001";
    std::optional<std::string> webOrderLineItemID;
    std::int64_t productType = 1;
    bool isFreeTrial = false;
    bool isIntroductoryOffer = false;
    double purchaseDate = kNow + 0.75;
    std::optional<std::string> environment = "Production";
    bool isVerified = true;
  };
  static void logTransaction(const StoreKit2Purchase& p) {
    VUZAnalytics::logTransactionWithProductID(
        p.productID, p.transactionID, p.originalTransactionID, p.webOrderLineItemID, p.productType, p.isFreeTrial,
        p.isIntroductoryOffer, 1, ns::Date{p.purchaseDate}, ns::Date{p.purchaseDate}, std::nullopt, std::nullopt,
        p.environment, p.isVerified);
  }
};

ns::Value stringOf(const char* text) { return ns::Value(text); }

// What every logged purchase event is: automatic, of its road's StoreKit
// version and its product, and free of the classification's markers.
void expectPurchaseEvent(const Logged& event, const std::string& name, const char* storeKitVersion,
                         const std::string& productID) {
  EXPECT_EQ(event.name, name);
  EXPECT_EQ(event.origin, "auto");
  EXPECT_EQ(plain(event.parameters, "_skv"), stringOf(storeKitVersion));
  EXPECT_EQ(plain(event.parameters, "product_id"), ns::Value(productID));
  for (const char* marker : {"invalid", "sub_renew", "sub_convert"}) {
    EXPECT_FALSE(event.parameters.contains(marker)) << marker;
  }
}

// ---------------------------------------------------------------------------
// The receipt verdict is worked out once per process: each case is a process
// of its own, which reports two StoreKit 1 purchases, the second after the
// receipt was replaced by one that does not verify.

const char* const kVerdictCaseVariable = "TV_IAP_RECEIPT_CASE";

struct TransactionVerdictCase {
  const char* name;
  std::function<void(Receipt&)> change;
  bool sandbox;
  ns::Data device;
  std::string expectedName;
  bool expectedSandboxFlag;
  // After the receipt was replaced by one of another machine.
  std::string expectedSecondName;
};

std::vector<TransactionVerdictCase> verdictCases() {
  const ns::Data thisMachine = Receipt().deviceIdentifier;
  return {
      {"a receipt that verifies", [](Receipt&) {}, false, thisMachine, "_iap", false, "_iap"},
      {"a receipt of another machine", [](Receipt&) {}, false, ns::Data{9, 9, 9, 9, 9, 9}, "_iapx", false, "_iapx"},
      {"a SHA-256 hash that verifies", [](Receipt& r) { r.hash = Receipt::Hash::SHA256; }, false, thisMachine, "_iap",
       false, "_iap"},
      {"a receipt without the purchase", [](Receipt& r) { r.purchases = {consumableRecord("gems", "1")}; }, false,
       thisMachine, "_iapx", false, "_iap"},
      {"the sandbox receipt", [](Receipt&) {}, true, thisMachine, "_iapx", true, "_iapx"},
  };
}

class VUZInAppPurchaseVerdictChild : public PurchaseReporterTest {
 protected:
  void SetUp() override {
    if (!std::getenv(kVerdictCaseVariable)) GTEST_SKIP() << "runs as a process of its own";
    PurchaseReporterTest::SetUp();
  }
  void TearDown() override {
    if (std::getenv(kVerdictCaseVariable)) PurchaseReporterTest::TearDown();
  }
};

TEST_F(VUZInAppPurchaseVerdictChild, ReportsTwoPurchases) {
  const std::string wanted = std::getenv(kVerdictCaseVariable);
  const auto cases = verdictCases();
  const auto found = std::find_if(cases.begin(), cases.end(), [&](const TransactionVerdictCase& c) { return c.name == wanted; });
  ASSERT_NE(found, cases.end()) << wanted;
  const TransactionVerdictCase& c = *found;
  network::setPrimaryHardwareAddressForTesting(c.device);
  Receipt receipt = receiptWith({consumableRecord("coins", "1000000000000001")});
  c.change(receipt);
  useReceipt(receipt, c.sandbox);
  store().addProduct(transactionProduct("coins"));

  store().updateTransactions({purchased("coins", "1000000000000001")});
  const auto first = waitForPurchaseEvents(1);
  ASSERT_EQ(first.size(), 1u);
  const Logged& event = first[0];
  expectPurchaseEvent(event, c.expectedName, "1", "coins");
  EXPECT_EQ(plain(event.parameters, "value"), ns::Value(990000));
  EXPECT_EQ(plain(event.parameters, "sandbox"), c.expectedSandboxFlag ? ns::Value(1) : ns::Value());
  EXPECT_FALSE(event.parameters.contains("validated")) << "the bundling adds it";

  // The verdict stands for the rest of the process: the receipt now holds
  // both purchases but does not verify.
  network::setPrimaryHardwareAddressForTesting(ns::Data{9, 9, 9, 9, 9, 9});
  useReceipt(receiptWith({consumableRecord("coins", "1000000000000001"),
                          consumableRecord("coins", "1000000000000002")}));
  store().updateTransactions({purchased("coins", "1000000000000002")});
  const auto both = waitForPurchaseEvents(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].name, c.expectedSecondName);
}

TEST(VUZInAppPurchaseVerdicts, APurchaseIsNamedByTheReceiptVerdictOfItsProcess) {
  for (const auto& c : verdictCases()) {
    SCOPED_TRACE(c.name);
    testsupport::SpawnOptions options;
    options.environment[kVerdictCaseVariable] = c.name;
    EXPECT_EQ(testsupport::runTestProgram("VUZInAppPurchaseVerdictChild.ReportsTwoPurchases", {}, options), 0);
  }
}

// ---------------------------------------------------------------------------
// StoreKit 1

// A purchase is taken for a duplicate only once its event is stored: a
// delivery whose products could not be had, or whose event could not be
// written, is reported when StoreKit delivers it again.
TEST_F(PurchaseReporterTest, ARedeliveryIsDroppedOnlyOnceThePurchaseIsStored) {
  MonitorReports reports;
  store().addProduct(transactionProduct("coins"));
  const auto purchase = purchased("coins", "1000000000000001");

  store().setProductsRequestScript({.mode = SKProductsRequestScript::Mode::Fail});
  store().updateTransactions({purchase});
  ASSERT_TRUE(waitForCode(reports, 21027));
  store().setProductsRequestScript({});

  exec("CREATE TRIGGER injected BEFORE INSERT ON raw_events BEGIN SELECT RAISE(ABORT, 'injected'); END");
  store().updateTransactions({purchase});
  ASSERT_TRUE(waitForCode(reports, 12056)) << "the write fails";
  exec("DROP TRIGGER injected");
  EXPECT_TRUE(purchaseEvents().empty());

  store().updateTransactions({purchase});
  ASSERT_EQ(waitForPurchaseEvents(1).size(), 1u);
  EXPECT_EQ(reports.withCode(23141).size(), 0u);

  store().updateTransactions({purchase});
  ASSERT_TRUE(waitForCode(reports, 23141));
  EXPECT_EQ(reports.withCode(23141)[0].contexts, ns::Array{"coins"});
  flush();
  EXPECT_EQ(purchaseEvents().size(), 1u);
}

// Restored, failed and deferred transactions, and purchases without a
// product identifier, are no purchases to report: no products are asked for.
TEST_F(PurchaseReporterTest, OnlyPurchasedTransactionsWithAProductAreReported) {
  auto restored = std::make_shared<SKPaymentTransaction>(*purchased("coins", "1000000000000001"));
  restored->transactionState = SKPaymentTransactionState::Restored;
  auto failed = std::make_shared<SKPaymentTransaction>(*purchased("coins", "1000000000000002"));
  failed->transactionState = SKPaymentTransactionState::Failed;
  auto deferred = std::make_shared<SKPaymentTransaction>(*purchased("coins", "1000000000000003"));
  deferred->transactionState = SKPaymentTransactionState::Deferred;
  reporter()->paymentQueue(nullptr, {restored, failed, deferred, purchased("", "1000000000000004"), nullptr});
  EXPECT_TRUE(store().startedProductsRequests().empty());
  flush();
  EXPECT_TRUE(purchaseEvents().empty());
}

// When the products of a batch cannot be had, the purchases whose products
// are cached are reported all the same; the others wait for StoreKit's next
// delivery. A partial answer reports the batch, and a purchase whose product
// did not come back yields no event.
TEST_F(PurchaseReporterTest, AFailedProductRequestStillReportsTheCachedPurchases) {
  using Mode = SKProductsRequestScript::Mode;
  cacheProduct(transactionProduct("cached"));
  struct Case {
    const char* name;
    Mode mode;
  };
  int next = 1;
  const auto identifier = [&] { return std::to_string(1000000000000000 + next++); };
  for (const Case& c : {Case{"the store fails", Mode::Fail}, Case{"the store never answers", Mode::Never},
                        Case{"the store takes no request", Mode::Refuse}}) {
    SCOPED_TRACE(c.name);
    forget();
    MonitorReports reports;
    store().setProductsRequestScript({.mode = c.mode});
    store().updateTransactions({purchased("cached", identifier()), purchased("missing", identifier())});
    // An unanswered request is given up after a while of uptime.
    ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] {
      if (c.mode == Mode::Never) ns::Clock::advance(kVUZProductsRequestTimeout);
      return reports.withCode(21027).size() == 1;
    }));
    EXPECT_EQ(reports.withCode(21027)[0].level, 1);
    const auto reported = waitForPurchaseEvents(1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(plain(reported[0].parameters, "product_id"), stringOf("cached"));
    flush();
    EXPECT_EQ(purchaseEvents().size(), 1u);
    EXPECT_EQ(reports.withCode(21027).size(), 1u);
  }

  // The store answers, without one of the two products.
  forget();
  store().setProductsRequestScript({});
  store().addProduct(transactionProduct("missing"));
  MonitorReports reports;
  store().updateTransactions({purchased("missing", "1000000000000002"), purchased("unknown", identifier()),
                              purchased("cached", identifier())});
  const auto reported = waitForPurchaseEvents(2);
  ASSERT_EQ(reported.size(), 2u) << "the purchase that waited is reported now";
  EXPECT_EQ(plain(reported[0].parameters, "product_id"), stringOf("missing"));
  EXPECT_EQ(plain(reported[1].parameters, "product_id"), stringOf("cached"));
  flush();
  EXPECT_EQ(purchaseEvents().size(), 2u);
  EXPECT_EQ(reports.withCode(21027).size(), 0u);
}

class VUZInAppPurchaseFingerprint : public core_test::MeasurementCoreTest {};

TEST_F(VUZInAppPurchaseFingerprint, APurchasedTransactionsIdentifierAsMD5) {
  struct Case {
    const char* name;
    SKPaymentTransactionState state;
    std::optional<std::string> identifier;
    std::optional<std::string> fingerprint;
    std::vector<std::int64_t> codes;
  };
  const Case cases[] = {
      {"a sixteen-digit identifier", SKPaymentTransactionState::Purchased, "1000000000000001",
       "f56a9e630b931e993bc1ecdd3b0ba853", {}},
      {"no identifier", SKPaymentTransactionState::Purchased, std::nullopt, std::nullopt, {21015}},
      {"an empty identifier", SKPaymentTransactionState::Purchased, "", std::nullopt, {21016}},
      {"only zeros and dashes", SKPaymentTransactionState::Purchased, "000-0", std::nullopt, {21017}},
      {"restored", SKPaymentTransactionState::Restored, "1000000000000001", std::nullopt, {}},
      {"failed", SKPaymentTransactionState::Failed, "1000000000000001", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transaction = std::make_shared<SKPaymentTransaction>();
    transaction->transactionState = c.state;
    transaction->transactionIdentifier = c.identifier;
    transaction->error = ns::Error{SKErrorDomain, 5};
    MonitorReports reports;
    EXPECT_EQ(VUZInAppPurchaseTransactionReporter::transactionFingerprint(transaction), c.fingerprint);
    EXPECT_EQ(reports.codes(), c.codes);
    for (const auto& report : reports.all()) {
      EXPECT_EQ(report.level, 2);
      EXPECT_EQ(report.contexts, ns::Array{5}) << "the transaction's error code";
    }
  }
  MonitorReports reports;
  EXPECT_EQ(VUZInAppPurchaseTransactionReporter::transactionFingerprint(nullptr), std::nullopt);
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{21014});
}

// ---------------------------------------------------------------------------
// StoreKit 2

TEST_F(PurchaseReporterTest, StoreKit2PurchasesAreNamedByVerificationReceiptAndPeriod) {
  cacheProduct(transactionProduct("coins"));
  cacheProduct(transactionProduct("monthly", "4.99"));
  cacheProduct(transactionProduct("weekly", "1.99"));
  // The receipt holds the first periods of two subscriptions: a paid one,
  // and a free trial.
  const Purchase paid{.productID = "monthly",
                      .transactionID = "3000000000000001",
                      .purchaseDate = "2023-10-14T22:13:20Z",
                      .originalTransactionID = "3000000000000001",
                      .purchaseType = 3,
                      .webOrderLineItemID = 400000000000001};
  Purchase trial = paid;
  trial.productID = "weekly";
  trial.transactionID = trial.originalTransactionID = "3000000000000002";
  trial.purchaseDate = "2023-11-07T22:13:20Z";
  trial.webOrderLineItemID = 400000000000002;
  trial.freeTrial = 1;
  const Receipt usual = receiptWith({paid, trial});
  // The receipt holds this purchase, but is another machine's.
  Receipt unverifiable = receiptWith({paid, trial, consumableRecord("coins", "2000000000000002")});
  unverifiable.deviceIdentifier = {9, 9, 9, 9, 9, 9};
  // The next period, bought now (with a fraction of a second the receipt does not keep).
  const auto renewal = [](const std::string& productID, const std::string& original) {
    return StoreKit2Purchase{.productID = productID,
                             .transactionID = original + "9",
                             .originalTransactionID = original,
                             .webOrderLineItemID = "400000000000009",
                             .productType = 3};
  };
  struct Case {
    const char* name;
    StoreKit2Purchase purchase;
    const Receipt& receipt;
    std::string expectedName;
    std::map<std::string, ns::Value> expected;  // null: absent
  };
  const Case cases[] = {
      {"verified, not in the receipt yet",
       {},
       usual,
       "_iap",
       {{"validated", 1}, {"sandbox", {}}, {"_did", VUZTransactionDedupeID("2000000000000001", {}, "coins")}}},
      {"verified, in the sandbox", {.environment = "Sandbox"}, usual, "_iap", {{"validated", 1}, {"sandbox", 1}}},
      {"verified, in Xcode", {.environment = "xcode"}, usual, "_iap", {{"validated", 1}, {"sandbox", 1}}},
      {"verified, no environment", {.environment = std::nullopt}, usual, "_iap", {{"validated", 1}, {"sandbox", {}}}},
      {"a renewal",
       renewal("monthly", "3000000000000001"),
       usual,
       "_assr",
       {{"validated", 1}, {"subscription", {}},
        {"_did", VUZTransactionDedupeID("3000000000000001", 400000000000009, "monthly")}}},
      {"a conversion after a free trial", renewal("weekly", "3000000000000002"), usual, "_assc", {{"validated", 1}}},
      // Judged by the receipt verdict, asked once in this process.
      {"not verified, with a receipt that does not verify",
       {.transactionID = "2000000000000002", .isVerified = false},
       unverifiable,
       "_iapx",
       {{"validated", {}}, {"sandbox", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    useReceipt(c.receipt);
    logTransaction(c.purchase);
    const auto reported = waitForPurchaseEvents(1);
    ASSERT_EQ(reported.size(), 1u);
    const Logged& event = reported[0];
    expectPurchaseEvent(event, c.expectedName, "2", c.purchase.productID);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(plain(event.parameters, key), value) << key;
  }
}

// A web order line item ID that is no whole number above 0 is no ID: read
// as 0 it would make a consumable a subscription period, with another dedupe ID.
TEST_F(PurchaseReporterTest, AWebOrderLineItemIDThatIsNoNumberIsLeftOut) {
  cacheProduct(transactionProduct("coins"));
  // Each report reads a receipt without purchases: only its own entry counts.
  useReceipt(receiptWith({}));
  struct Case {
    std::optional<std::string> webOrderLineItemID;
    std::int64_t productType;
    std::optional<std::uint64_t> expectedID;
  };
  const Case cases[] = {{"abc", 1, {}},  {"0", 1, {}}, {"-5", 1, {}}, {"12abc", 1, {}},
                        {"", 1, {}},     {"99999999999999999999", 1, {}}, {"400000000000009", 3, 400000000000009}};
  int next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.webOrderLineItemID.value_or("(none)"));
    forget();
    const std::string identifier = std::to_string(2000000000000000 + next++);
    logTransaction({.transactionID = identifier,
                    .originalTransactionID = identifier,
                    .webOrderLineItemID = c.webOrderLineItemID,
                    .productType = c.productType});
    const auto reported = waitForPurchaseEvents(1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].name, "_iap");
    EXPECT_EQ(plain(reported[0].parameters, "_did"), ns::Value(VUZTransactionDedupeID(identifier, c.expectedID, "coins")));
    EXPECT_EQ(plain(reported[0].parameters, "subscription"), c.productType == 3 ? ns::Value(1) : ns::Value());
  }
}

// A StoreKit 2 purchase whose product cannot be had is not reported.
TEST_F(PurchaseReporterTest, AStoreKit2PurchaseWithoutItsProductIsNotReported) {
  MonitorReports reports;
  store().addProduct(transactionProduct("coins"));
  store().setProductsRequestScript({.mode = SKProductsRequestScript::Mode::Fail});
  logTransaction({});
  ASSERT_TRUE(waitForCode(reports, 21027));
  store().setProductsRequestScript({});
  logTransaction({.productID = "unknown"});
  ASSERT_TRUE(waitForCode(reports, 21027, 2)) << "no product came back";
  EXPECT_TRUE(reports.withCode(21027)[1].contexts.at(0).isNull());
  flush();
  EXPECT_TRUE(purchaseEvents().empty());
}

// Each report keeps the purchase entries it read: StoreKit 1 batches that
// read the receipt again (and forget the shared entries) meanwhile never
// take a StoreKit 2 purchase's synthetic entry from under it.
TEST_F(PurchaseReporterTest, ConcurrentStoreKit1And2NeverLoseTheSyntheticEntry) {
  cacheProduct(transactionProduct("coins"));
  useReceipt(receiptWith({consumableRecord("coins", "1000000000000001")}));
  constexpr int kPurchases = 40;
  std::atomic<bool> issued{false};
  std::thread storeKit1([&] {
    const SKPaymentTransactions batch{purchased("coins", "1000000000000001")};
    for (int round = 0; round < 20 || !issued.load(); ++round) reporter()->reportTransactionsFromArray(batch);
  });
  for (int i = 0; i < kPurchases; ++i) {
    const std::string identifier = std::to_string(2000000000000000 + i);
    logTransaction({.transactionID = identifier, .originalTransactionID = identifier});
  }
  issued.store(true);
  storeKit1.join();
  std::vector<Logged> storeKit2;
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] {
    storeKit2.clear();
    for (auto& event : purchaseEvents()) {
      if (plain(event.parameters, "_skv") == stringOf("2")) storeKit2.push_back(std::move(event));
    }
    return storeKit2.size() >= static_cast<std::size_t>(kPurchases);
  }, 60));
  ASSERT_EQ(storeKit2.size(), static_cast<std::size_t>(kPurchases));
  for (const auto& event : storeKit2) {
    EXPECT_EQ(event.name, "_iap");
    EXPECT_EQ(plain(event.parameters, "validated"), ns::Value(1));
  }
}

}  // namespace
