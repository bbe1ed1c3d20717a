/*
 * Checks a scripted StoreKit from the outside: a test fills the shared store, drives it through
 * product requests, the payment queue or JSON descriptions, and compares what comes back.
 * Callbacks arrive on the StoreKit queue, so recording objects store them under a lock and wake
 * the test's thread, which waits in real time. Delays run on the settable ns::Clock instead, and
 * pass only when a test advances it. Flushing the StoreKit queue after a wait lets surplus
 * callbacks land before the counts are checked. The fixture resets the shared instances around
 * each test, because the store, the queue and the clock are process-wide.
 */
#include "storekit/StoreKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/JSON.h"
#include "oslog/OSLog.h"
#include "storekit/SKScriptedStore.h"
#include "storekit/StoreKit2.h"
#include "testsupport/SharedInstances.h"
#include "testsupport/TestHome.h"

namespace {

// Waits (in real time) until a condition over guarded state holds.
class Waiter {
 public:
  template <class F>
  void update(F change) {
    // Notified holding the lock: a waiter that returns may destroy this object at once.
    dispatch::MutexLock lock(mutex_);
    // The change runs under the same lock as the waiter's condition, so a waiter sees either none
    // of it or all of it, for example never a raised call count without its response.
    change();
    changed_.notify_all();
  }
  template <class P>
  bool waitFor(P condition) {
    dispatch::MutexLock lock(mutex_);
    // The condition is tested with the lock held, also before the first sleep, so a change made
    // earlier is not missed. The ten-second limit turns a callback that never comes into a false
    // result and a failed assertion instead of a hang.
    return changed_.wait_for(mutex_, std::chrono::seconds(10), condition);
  }

 private:
  dispatch::Mutex mutex_;
  dispatch::CondVar changed_;
};

// Records the outcome of one products request. Both callbacks raise the same count, so a wait ends
// on a failure as well as on a response, and a test must still check which of the two it got.
struct RecordingDelegate : SKProductsRequestDelegate {
  void productsRequest(const std::shared_ptr<SKProductsRequest>&,
                       const std::shared_ptr<const SKProductsResponse>& r) override {
    // Written outside the lock but before update() takes it, so a test that has returned from
    // waitForAnswer() reads the finished value.
    onQueue = dispatch::isOnQueue(storekitQueue());
    waiter.update([&] { response = r; ++calls; });
  }
  void request(const std::shared_ptr<SKProductsRequest>&, const ns::Error& e) override {
    onQueue = dispatch::isOnQueue(storekitQueue());
    waiter.update([&] { error = e; ++calls; });
  }
  bool waitForAnswer() {
    return waiter.waitFor([&] { return calls > 0; });
  }
  // Everything the StoreKit queue was asked to do by now has run.
  static void flushStoreKit() { storekitQueue()->sync([] {}); }

  Waiter waiter;
  std::shared_ptr<const SKProductsResponse> response;
  std::optional<ns::Error> error;
  int calls = 0;
  bool onQueue = false;
};

class StoreKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oslog::setWritesToStandardError(false);
    testsupport::resetSharedInstancesForTesting();
  }
  // The order matters: work still queued runs first, while the instances it may use are in place,
  // and only then are the clock and the shared instances put back for the next test.
  void TearDown() override {
    RecordingDelegate::flushStoreKit();
    ns::Clock::useSystem();
    testsupport::resetSharedInstancesForTesting();
  }
  // Looked up at each use rather than kept in the fixture, since some tests reset the shared
  // instances halfway and must then reach the store that follows the reset.
  static SKScriptedStore& store() { return SKScriptedStore::shared(); }

  static SKProduct product(const std::string& id, const char* price) {
    SKProduct p;
    p.productIdentifier = id;
    // The price is parsed from text, not from a double, so that "1.99" can be compared as exactly
    // "1.99" later.
    p.price = ns::Decimal::decimalNumberWithString(price);
    p.priceLocale.currencyCode = "EUR";
    p.localizedTitle = "Title of " + id;
    return p;
  }

  // Gives null when the scripted store refuses the request; the delegate is then never attached.
  // Otherwise the delegate is set before the start, so that even an immediate answer finds it.
  static std::shared_ptr<SKProductsRequest> start(const std::set<std::string>& ids,
                                                  const std::shared_ptr<RecordingDelegate>& delegate) {
    auto request = SKProductsRequest::initWithProductIdentifiers(ids);
    if (request) {
      request->setDelegate(delegate);
      request->start();
    }
    return request;
  }
};

TEST_F(StoreKitTest, AnEmptyStoreAnswersEveryIdentifierAsInvalid) {
  auto delegate = std::make_shared<RecordingDelegate>();
  start({"a", "b"}, delegate);
  ASSERT_TRUE(delegate->waitForAnswer());
  // The wait also ends on an error, so the response is checked before it is dereferenced.
  ASSERT_TRUE(delegate->response);
  EXPECT_TRUE(delegate->response->products.empty());
  EXPECT_EQ(delegate->response->invalidProductIdentifiers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(delegate->onQueue);
  EXPECT_EQ(store().startedProductsRequests(), (std::vector<std::set<std::string>>{{"a", "b"}}));
  EXPECT_TRUE(StoreKit::allTransactions().empty());
  EXPECT_FALSE(StoreKit::AppStore::deviceVerificationID());
}

TEST_F(StoreKitTest, ProductsRequestsAnswerAsTheStoreIsScripted) {
  using Mode = SKProductsRequestScript::Mode;
  // One script and what it should lead to. `answered` matters only when `comes` is true: it then
  // chooses between checking the response and checking the error.
  struct Case {
    const char* name;
    SKProductsRequestScript script;
    bool refused;
    bool answered;  // with a response (else with the error, when anything comes)
    bool comes;
  };
  const ns::Error failure("SKErrorDomain", 3, {});
  const Case cases[] = {
      {"answer", {Mode::Answer, 0, {}}, false, true, true},
      {"delayed answer", {Mode::Answer, 30, {}}, false, true, true},
      {"failure", {Mode::Fail, 0, failure}, false, false, true},
      {"delayed failure", {Mode::Fail, 30, failure}, false, false, true},
      {"never", {Mode::Never, 0, {}}, false, false, false},
      {"refused", {Mode::Refuse, 0, {}}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::resetSharedInstancesForTesting();
    // Pins the clock, so a delay of 30 runs out only when the test moves the time from 1000 to
    // 1030, however slow the machine is.
    ns::Clock::setNow(1000);
    store().addProduct(product("known", "1.99"));
    store().setProductsRequestScript(c.script);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = start({"known", "unknown"}, delegate);
    ASSERT_EQ(request == nullptr, c.refused);
    if (c.refused) continue;
    // Lets the queue handle the start before the count is read; without this, a delayed request
    // answered too early could slip past the check for zero calls.
    RecordingDelegate::flushStoreKit();
    if (c.script.delay > 0) {
      EXPECT_EQ(delegate->calls, 0) << "answered before its delay";
      ns::Clock::advance(c.script.delay);
    }
    if (!c.comes) {
      // Moves an hour ahead, far past the longest delay in the table, so that an answer that was
      // merely late would show up here.
      ns::Clock::advance(3600);
      RecordingDelegate::flushStoreKit();
      EXPECT_EQ(delegate->calls, 0);
      continue;
    }
    ASSERT_TRUE(delegate->waitForAnswer());
    // The wait returns at the first callback; this flush gives a second one the chance to run, so
    // the count of exactly one means something.
    RecordingDelegate::flushStoreKit();
    EXPECT_EQ(delegate->calls, 1);
    if (c.answered) {
      ASSERT_TRUE(delegate->response);
      ASSERT_EQ(delegate->response->products.size(), 1u);
      EXPECT_EQ(delegate->response->products[0]->productIdentifier, "known");
      EXPECT_EQ(delegate->response->products[0]->price->stringValue(), "1.99");
      EXPECT_EQ(delegate->response->invalidProductIdentifiers, std::vector<std::string>{"unknown"});
    } else {
      EXPECT_EQ(delegate->error, failure);
    }
  }
}

TEST_F(StoreKitTest, ACancelledRequestOrAGoneDelegateHearsNothing) {
  ns::Clock::setNow(1000);
  store().setProductsRequestScript({SKProductsRequestScript::Mode::Answer, 5, {}});
  auto cancelled = std::make_shared<RecordingDelegate>();
  // Cancelled while its answer is still five seconds away on the pinned clock, so the cancellation
  // comes before anything is due.
  start({"a"}, cancelled)->cancel();

  auto gone = std::make_shared<RecordingDelegate>();
  auto request = start({"a"}, gone);
  std::weak_ptr<RecordingDelegate> weakGone = gone;
  // Drops the test's only strong reference while `request` is still held. The weak pointer can be
  // expired at the end only if neither the request nor the queue keeps the delegate alive.
  gone.reset();

  // Silence proves nothing by itself, so this request, started last with the same delay, shows
  // that the answers' time has come before the other two are checked.
  auto control = std::make_shared<RecordingDelegate>();
  start({"a"}, control);
  ns::Clock::advance(5);
  ASSERT_TRUE(control->waitForAnswer());
  RecordingDelegate::flushStoreKit();
  EXPECT_EQ(cancelled->calls, 0);
  EXPECT_TRUE(weakGone.expired());
}

// Collects what a payment-queue observer hears.
struct RecordingObserver : SKPaymentTransactionObserver {
  void paymentQueue(const std::shared_ptr<SKPaymentQueue>&, const SKPaymentTransactions& transactions) override {
    // Once false it stays false, so a single delivery off the StoreKit queue is still visible
    // after later correct ones.
    onQueue = onQueue && dispatch::isOnQueue(storekitQueue());
    waiter.update([&] { heard.insert(heard.end(), transactions.begin(), transactions.end()); });
  }
  bool waitFor(std::size_t count) {
    return waiter.waitFor([&] { return heard.size() >= count; });
  }
  Waiter waiter;
  SKPaymentTransactions heard;
  bool onQueue = true;
};

TEST_F(StoreKitTest, APaymentIsPurchasedForACatalogProductAndFailsForAnother) {
  // A quarter of a second is exact in binary, so the transaction date can be compared for
  // equality.
  ns::Clock::setNow(1700000000.25);
  store().addProduct(product("coins", "0.99"));
  auto queue = SKPaymentQueue::defaultQueue();
  auto observer = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(observer);
  queue->addTransactionObserver(observer);  // once is enough

  queue->addPayment({"coins", 2});
  queue->addPayment({"missing", 1});
  // Two payments with two entries each: "coins" gives Purchasing then Purchased at indexes 0 and
  // 1, "missing" gives Purchasing then Failed at 2 and 3. An observer registered twice would hear
  // eight, which the flush and the exact size check below would reveal.
  ASSERT_TRUE(observer->waitFor(4));
  RecordingDelegate::flushStoreKit();
  ASSERT_EQ(observer->heard.size(), 4u);
  EXPECT_TRUE(observer->onQueue);
  EXPECT_EQ(observer->heard[0]->transactionState, SKPaymentTransactionState::Purchasing);
  // This and `failed` refer into `heard`, whose growth could leave them dangling; both are last
  // used before the next payment is added.
  const auto& bought = observer->heard[1];
  EXPECT_EQ(bought->transactionState, SKPaymentTransactionState::Purchased);
  EXPECT_EQ(bought->payment.quantity, 2);
  ASSERT_TRUE(bought->transactionIdentifier);
  EXPECT_EQ(bought->transactionIdentifier->size(), 16u);
  EXPECT_EQ(bought->transactionDate, ns::Date{1700000000.25});
  const auto& failed = observer->heard[3];
  EXPECT_EQ(failed->transactionState, SKPaymentTransactionState::Failed);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code, SKErrorStoreProductNotAvailable);

  // The purchasing entries were replaced by their outcomes; finishing takes them off.
  EXPECT_EQ(queue->transactions(), (SKPaymentTransactions{bought, failed}));
  queue->finishTransaction(bought);
  EXPECT_EQ(queue->transactions(), SKPaymentTransactions{failed});

  // One removal must undo both additions above, so the payment that follows adds nothing to the
  // four entries.
  queue->removeTransactionObserver(observer);
  queue->addPayment({"coins", 1});
  RecordingDelegate::flushStoreKit();
  EXPECT_EQ(observer->heard.size(), 4u);
}

TEST_F(StoreKitTest, ScriptedTransactionUpdatesReachEveryLiveObserverInOrder) {
  auto first = std::make_shared<RecordingObserver>();
  auto second = std::make_shared<RecordingObserver>();
  auto gone = std::make_shared<RecordingObserver>();
  for (const auto& o : {first, second, gone}) SKPaymentQueue::defaultQueue()->addTransactionObserver(o);
  // The braced list in the loop held copies only until the loop ended, so this gives up the test's
  // last reference before any update is sent.
  gone.reset();

  auto restored = std::make_shared<SKPaymentTransaction>();
  restored->transactionState = SKPaymentTransactionState::Restored;
  restored->transactionIdentifier = "20";
  auto purchased = std::make_shared<SKPaymentTransaction>();
  purchased->transactionState = SKPaymentTransactionState::Purchased;
  purchased->transactionIdentifier = "21";
  store().updateTransactions({restored});
  store().updateTransactions({purchased});
  ASSERT_TRUE(first->waitFor(2));
  ASSERT_TRUE(second->waitFor(2));
  // The elements are shared pointers, so equality means the very objects passed in were delivered,
  // in that order, and not copies with the same contents.
  EXPECT_EQ(first->heard, (SKPaymentTransactions{restored, purchased}));
  EXPECT_EQ(second->heard, first->heard);
}

TEST_F(StoreKitTest, SeededTransactionsCarryTheDevicesVerification) {
  StoreKit::Transaction before;
  // Added before the device identifier is set: it gets a nonce but no verification data, and
  // setting the identifier later does not fill the data in.
  before.id = 1;
  store().addTransaction(before);
  store().setDeviceVerificationID("0E5C5B9A-1F0B-4B8E-9D51-3C4A2B1E7F60");
  StoreKit::Transaction after;
  after.id = 2;
  store().addTransaction(after, false);
  StoreKit::Transaction given;
  given.id = 3;
  // Values that a transaction brings along are kept, although a device identifier is known by now.
  given.deviceVerification = {1, 2, 3};
  given.deviceVerificationNonce = "NONCE";
  store().addTransaction(given);

  const auto all = StoreKit::allTransactions();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].transaction.deviceVerification.empty()) << "no device identifier yet";
  EXPECT_EQ(all[0].transaction.deviceVerificationNonce.size(), 36u);
  EXPECT_FALSE(all[1].verified);
  // The identifier was set in upper case and is given here in lower case; both lead to the same
  // data because the text is lower-cased before hashing.
  EXPECT_EQ(all[1].transaction.deviceVerification,
            StoreKit::deviceVerificationData(all[1].transaction.deviceVerificationNonce,
                                             "0e5c5b9a-1f0b-4b8e-9d51-3c4a2b1e7f60"));
  EXPECT_EQ(all[2].transaction.deviceVerification, (ns::Data{1, 2, 3}));
  EXPECT_NE(all[0].transaction.deviceVerificationNonce, all[1].transaction.deviceVerificationNonce);
}

TEST_F(StoreKitTest, DeviceVerificationDataIsTheSha384OfTheLowerCasedTexts) {
  // SHA-384 of "ab" (the lower-cased "A" then "B").
  const ns::Data expected = {0xc7, 0xbe, 0x03, 0xba, 0x5b, 0xca, 0xa3, 0x84, 0x72, 0x70, 0x76, 0xdb, 0x00, 0x18, 0xe9, 0x92,
                             0x48, 0xe1, 0xa6, 0xe8, 0xbd, 0x1b, 0x9e, 0xf5, 0x8a, 0x9e, 0xc9, 0xdd, 0x4e, 0xee, 0xbb, 0x3f,
                             0x48, 0xb8, 0x36, 0x20, 0x12, 0x21, 0x17, 0x5b, 0xef, 0xa7, 0x4d, 0xdc, 0x3d, 0x35, 0xaf, 0xdd};
  // The order of the arguments counts: the nonce is hashed first and the device identifier second,
  // so swapping them would hash "ba".
  EXPECT_EQ(StoreKit::deviceVerificationData("A", "B"), expected);
}

TEST_F(StoreKitTest, AStoreDescriptionFillsTheStoreOrLeavesItAsItWas) {
  // Dereferences the parse result unchecked, so the texts passed in must be valid JSON; the
  // refused ones below are wrong only as store descriptions.
  auto parse = [](const char* text) { return *ns::JSON::parse(std::string_view(text), nullptr); };
  const auto description = parse(R"({
    "deviceVerificationID": "0E5C5B9A-1F0B-4B8E-9D51-3C4A2B1E7F60",
    "products": [{"id": "pro.monthly", "price": "4.99", "currency": "EUR", "title": "Pro",
                  "introductoryPrice": {"price": "0", "paymentMode": "freeTrial"}}],
    "transactions": [{"id": "18446744073709551615", "productID": "pro.monthly",
                      "productType": "Auto-Renewable Subscription", "webOrderLineItemID": "7",
                      "offer": {"type": "introductory", "paymentMode": "freeTrial"},
                      "purchaseDate": 1700000000.5, "environment": "Sandbox", "verified": false}]})");
  ns::Error error;
  ASSERT_TRUE(store().loadJSON(description, &error)) << error.localizedDescription();
  const auto pro = store().product("pro.monthly");
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->price->stringValue(), "4.99");
  EXPECT_EQ(pro->priceLocale.currencyCode, "EUR");
  ASSERT_TRUE(pro->introductoryPrice);
  EXPECT_EQ(pro->introductoryPrice->paymentMode, SKProductDiscountPaymentMode::FreeTrial);
  const auto all = StoreKit::allTransactions();
  ASSERT_EQ(all.size(), 1u);
  const auto& t = all[0].transaction;
  // The identifier is the largest 64-bit value, written as a string because a double holds
  // consecutive integers exactly only up to 2^53.
  EXPECT_EQ(t.id, UINT64_MAX);
  // The description names no original identifier, so the transaction's own is used; the original
  // purchase date below falls back in the same way.
  EXPECT_EQ(t.originalID, UINT64_MAX);
  EXPECT_EQ(t.productType, StoreKit::ProductType::autoRenewable());
  EXPECT_EQ(t.webOrderLineItemID, "7");
  ASSERT_TRUE(t.offer && t.offer->paymentMode);
  EXPECT_EQ(*t.offer->paymentMode, StoreKit::Offer::PaymentMode::freeTrial);
  EXPECT_EQ(t.purchaseDate, ns::Date{1700000000.5});
  EXPECT_EQ(t.originalPurchaseDate, t.purchaseDate);
  EXPECT_EQ(t.environment, "Sandbox");
  EXPECT_FALSE(all[0].verified);
  // SHA-384 gives 48 bytes, so the device identifier from this same description was already
  // applied when the transaction was added.
  EXPECT_EQ(t.deviceVerification.size(), 48u);

  // Wrong in turn: the root, the type of the product list, a missing product id, a price that is
  // no number, an unknown payment mode, a negative id, an id one above the 64-bit maximum, a
  // missing productID, a date given as text and a device identifier given as a number.
  const char* refused[] = {
      R"([])",
      R"({"products": {}})",
      R"({"products": [{"price": "1"}]})",
      R"({"products": [{"id": "x", "price": "one"}]})",
      R"({"products": [{"id": "x", "introductoryPrice": {"price": "1", "paymentMode": "weekly"}}]})",
      R"({"transactions": [{"id": -1, "productID": "x"}]})",
      R"({"transactions": [{"id": "18446744073709551616", "productID": "x"}]})",
      R"({"transactions": [{"id": 1}]})",
      R"({"transactions": [{"id": 1, "productID": "x", "purchaseDate": "today"}]})",
      R"({"deviceVerificationID": 5})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    ns::Error refusal;
    EXPECT_FALSE(store().loadJSON(parse(text), &refusal));
    EXPECT_NE(refusal.localizedDescription().find("Not a store description"), std::string::npos);
    // The product and the single transaction from the successful load must survive each refusal; a
    // store emptied before the new description was checked would fail here.
    EXPECT_TRUE(store().product("pro.monthly"));
    EXPECT_EQ(StoreKit::allTransactions().size(), 1u);
  }
}

TEST_F(StoreKitTest, TheDemoStoreFileIsReadAtFirstUse) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/store.json";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the store reads it.
  std::ofstream(path) << R"({"products": [{"id": "coins", "price": "0.99"}]})";
  setenv("TARVOLEN_STOREKIT_FILE", path.c_str(), 1);
  // The variable is set first and the instances reset after it, so the next use of the store
  // starts afresh and reads the file.
  testsupport::resetSharedInstancesForTesting();
  EXPECT_TRUE(store().product("coins"));
  std::ofstream(path) << "not json";
  testsupport::resetSharedInstancesForTesting();
  // A file that does not parse leaves the new store without the product, and "coins" from the
  // earlier store does not carry over.
  EXPECT_FALSE(store().product("coins"));
  // The checks above are EXPECTs, which let the test continue after a failure, so this line is
  // still reached and later tests do not inherit the variable.
  unsetenv("TARVOLEN_STOREKIT_FILE");
}

}  // namespace
