/*
 * Checks the product cache, and the request beneath it, against a scripted StoreKit and a clock
 * moved by hand. A test scripts the store, asks for identifiers, waits until an Answers object has
 * recorded the handler's call, and then compares that record with what the cache holds. The
 * fixture can drain the queues an answer passes through, which lets a test claim that something
 * has not happened. Store and cache are shared by the steps of a test, so the order of the steps
 * matters.
 */
#include "measurement/reporters/VUZInAppPurchaseProductCache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZErrors.h"
#include "storekit/SKScriptedStore.h"

namespace {

// What handlers heard, and on which queue.
class Answers {
 public:
  struct Answer {
    std::optional<VUZProducts> products;
    std::optional<VUZProductIdentifiers> invalid;
    std::optional<ns::Error> error;
    bool onCallerQueue = false;
  };

  explicit Answers(dispatch::QueuePtr queue) : queue_(std::move(queue)) {}

  // The handler keeps a plain pointer to this object, so the object must outlive the last call of
  // it. It may be handed out several times; the answers then gather in one list in order of
  // arrival.
  VUZProductsCompletionHandler handler() {
    return [this](const auto& products, const auto& invalid, const auto& error) {
      // Notified under the lock: a waiter that returns may destroy this object at once.
      std::lock_guard lock(mutex_);
      answers_.push_back({products, invalid, error, dispatch::isOnQueue(queue_)});
      changed_.notify_all();
    };
  }
  // Counts the answers of the object's whole life, not those since the last wait: a test that asks
  // three times waits for 1, 2 and 3. The ten seconds are real time, independent of ns::Clock, and
  // false means they ran out.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= count; });
  }
  std::vector<Answer> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  const dispatch::QueuePtr& queue() const { return queue_; }

 private:
  dispatch::QueuePtr queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

class ProductCacheTest : public core_test::MeasurementCoreTest {
 protected:
  // Drains before the base class tears down, so that blocks the test left on these queues still
  // run in an intact environment.
  void TearDown() override {
    settleQueues();
    MeasurementCoreTest::TearDown();
  }

  static SKScriptedStore& store() { return SKScriptedStore::shared(); }
  static std::shared_ptr<VUZInAppPurchaseProductCache> cache() { return VUZInAppPurchaseProductCache::sharedInstance(); }

  static SKProduct product(const std::string& id) {
    SKProduct p;
    p.productIdentifier = id;
    p.price = ns::Decimal::decimalNumberWithString("0.99");
    return p;
  }

  // Everything queued on StoreKit's queue, the cache's and the caller's by now has run.
  void settleQueues() {
    // The order follows an answer's path: StoreKit's queue hands it to the cache's, which hands it
    // to the caller's. Draining the caller's queue first could miss a handler that an earlier
    // queue was still about to put there.
    storekitQueue()->sync([] {});
    // The result is dropped; the call is made for its synchronous hop, which returns only after
    // the blocks queued earlier on the cache's serial queue.
    cache()->invalidProductIdentifiersForTesting();
    caller_->sync([] {});
  }

  bool cached(const std::string& id) { return cache()->cachedProductForProductIdentifier(id) != nullptr; }

  // Serial, so an empty synchronous block is enough to know that earlier handlers have finished.
  dispatch::QueuePtr caller_ = dispatch::Queue::serial("test.caller");
};

TEST_F(ProductCacheTest, AScriptedStoreAnswersThroughTheCacheOnTheCallersQueue) {
  using Mode = SKProductsRequestScript::Mode;
  const ns::Error storeFailure(SKErrorDomain, 4, {});
  struct Case {
    const char* name;
    SKProductsRequestScript script;
    // Seconds of uptime after which the handler hears (none: at once).
    double answersAfter;
    std::optional<std::int64_t> errorCode;  // none: products and invalid identifiers
  };
  const Case cases[] = {
      {"valid and invalid", {Mode::Answer, 0, {}}, 0, std::nullopt},
      {"delayed", {Mode::Answer, 30, {}}, 30, std::nullopt},
      {"failing", {Mode::Fail, 0, storeFailure}, 0, 4},
      {"delayed failure", {Mode::Fail, 10, storeFailure}, 10, 4},
      {"never answering", {Mode::Never, 0, {}}, kVUZProductsRequestTimeout, VUZProductsRequestErrorTimedOut},
      {"answering after the time-out",
       {Mode::Answer, 2 * kVUZProductsRequestTimeout, {}},
       kVUZProductsRequestTimeout,
       VUZProductsRequestErrorTimedOut},
      {"no request can be made", {Mode::Refuse, 0, {}}, 0, VUZProductsRequestErrorInvalidIdentifiers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing cases expect "known" not to be cached, so nothing an earlier case cached may
    // survive into the next.
    restart();
    ns::Clock::setNow(1000);
    store().addProduct(product("known"));
    store().setProductsRequestScript(c.script);
    Answers answers(caller_);
    cache()->requestProductsWithProductIdentifiers({"known", "unknown"}, caller_, answers.handler());
    if (c.answersAfter > 0) {
      // Lets the request get through the queues while the clock still stands at 1000; started
      // after the clock moved, its delay would count from a later time.
      settleQueues();
      ns::Clock::advance(c.answersAfter - 1);
      // An answer that came a second early, at 29 of 30 seconds say, would be on its way through
      // the queues now; drained, it shows up in the list.
      settleQueues();
      EXPECT_TRUE(answers.all().empty()) << "answered early";
      ns::Clock::advance(1);
    }
    ASSERT_TRUE(answers.waitFor(1));
    // Whatever StoreKit does later, the handler has heard its one answer.
    ns::Clock::advance(3 * kVUZProductsRequestTimeout);
    settleQueues();
    const auto all = answers.all();
    // In the case that answers after the time-out, StoreKit's answer falls due at twice the
    // time-out while the clock now stands at four times it. A handler called again would make this
    // 2.
    ASSERT_EQ(all.size(), 1u);
    const auto& answer = all[0];
    EXPECT_TRUE(answer.onCallerQueue);
    if (c.errorCode) {
      EXPECT_FALSE(answer.products);
      EXPECT_FALSE(answer.invalid);
      ASSERT_TRUE(answer.error);
      EXPECT_EQ(answer.error->code, *c.errorCode);
      // The domain tells a StoreKit error that was passed on from one made on this side: the
      // time-out and the request that could not be made.
      EXPECT_EQ(answer.error->domain, c.script.mode == Mode::Fail ? SKErrorDomain : VUZErrorDomain);
      EXPECT_FALSE(cached("known"));
      // A failure says nothing about an identifier, so "unknown" must not be marked invalid
      // either.
      EXPECT_TRUE(cache()->invalidProductIdentifiersForTesting().empty());
    } else {
      ASSERT_TRUE(answer.products && answer.invalid);
      EXPECT_EQ(answer.products->size(), 1u);
      EXPECT_TRUE(answer.products->count("known"));
      EXPECT_EQ(*answer.invalid, VUZProductIdentifiers{"unknown"});
      EXPECT_FALSE(answer.error);
      EXPECT_TRUE(cached("known"));
      EXPECT_FALSE(cached("unknown"));
      EXPECT_EQ(cache()->invalidProductIdentifiersForTesting(), VUZProductIdentifiers{"unknown"});
    }
  }
}

TEST_F(ProductCacheTest, AnAnswerMovesIdentifiersBetweenProductsAndInvalidOnes) {
  Answers answers(caller_);
  auto ask = [&](const VUZProductIdentifiers& ids, std::size_t count) {
    cache()->requestProductsWithProductIdentifiers(ids, caller_, answers.handler());
    ASSERT_TRUE(answers.waitFor(count));
  };
  ask({"flip"}, 1);
  EXPECT_FALSE(cached("flip"));
  EXPECT_EQ(cache()->invalidProductIdentifiersForTesting(), VUZProductIdentifiers{"flip"});

  store().addProduct(product("flip"));
  ask({"flip"}, 2);
  EXPECT_TRUE(cached("flip"));
  EXPECT_TRUE(cache()->invalidProductIdentifiersForTesting().empty());

  // Changing the store alone leaves the cache as it is; the product is dropped only when the next
  // answer calls the identifier invalid.
  store().removeProduct("flip");
  ask({"flip"}, 3);
  EXPECT_FALSE(cached("flip"));
  EXPECT_EQ(cache()->invalidProductIdentifiersForTesting(), VUZProductIdentifiers{"flip"});

  // A StoreKit failure leaves what was cached.
  store().addProduct(product("kept"));
  ask({"kept"}, 4);
  store().setProductsRequestScript({SKProductsRequestScript::Mode::Fail, 0, {}});
  ask({"kept"}, 5);
  EXPECT_TRUE(cached("kept"));
  EXPECT_EQ(cache()->invalidProductIdentifiersForTesting(), VUZProductIdentifiers{"flip"});
}

TEST_F(ProductCacheTest, ReachingTheCapacityKeepsOnlyTheLatestAnswer) {
  Answers answers(caller_);
  VUZProductIdentifiers sixty;
  for (int i = 0; i < 60; ++i) {
    store().addProduct(product("product." + std::to_string(i)));
    sixty.insert("product." + std::to_string(i));
  }
  cache()->requestProductsWithProductIdentifiers(sixty, caller_, answers.handler());
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_TRUE(cached("product.0"));

  // 40 new invalid identifiers and one product make 101.
  VUZProductIdentifiers next{"extra"};
  store().addProduct(product("extra"));
  for (int i = 0; i < 40; ++i) next.insert("invalid." + std::to_string(i));
  cache()->requestProductsWithProductIdentifiers(next, caller_, answers.handler());
  ASSERT_TRUE(answers.waitFor(2));
  // The first answer left 60 entries; with 41 more the total is 101, so the cache starts again
  // from the second answer and the 60 go.
  EXPECT_FALSE(cached("product.0"));
  EXPECT_TRUE(cached("extra"));
  EXPECT_EQ(cache()->invalidProductIdentifiersForTesting().size(), 40u);

  // Below the capacity nothing is dropped.
  cache()->requestProductsWithProductIdentifiers({"product.1"}, caller_, answers.handler());
  // After the reset 41 entries are held, and this product makes 42, so the earlier ones stay.
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_TRUE(cached("extra"));
  EXPECT_TRUE(cached("product.1"));
}

TEST_F(ProductCacheTest, AProductWithAnEmptyIdentifierIsLeftOut) {
  store().addProduct(product(""));
  Answers answers(caller_);
  cache()->requestProductsWithProductIdentifiers({""}, caller_, answers.handler());
  ASSERT_TRUE(answers.waitFor(1));
  const auto answer = answers.all()[0];
  // Products that are present but empty are an answer; in a failure they are absent.
  ASSERT_TRUE(answer.products);
  EXPECT_TRUE(answer.products->empty());
  EXPECT_FALSE(cached(""));
}

TEST_F(ProductCacheTest, WithoutAQueueOrHandlerNoRequestStarts) {
  Answers answers(caller_);
  cache()->requestProductsWithProductIdentifiers({"a"}, nullptr, answers.handler());
  cache()->requestProductsWithProductIdentifiers({"a"}, caller_, nullptr);
  VUZProductsRequest::requestProductsWithProductIdentifiers({"a"}, nullptr, answers.handler());
  // Gives a request started by mistake the time to reach the store before the test claims there
  // was none.
  settleQueues();
  EXPECT_TRUE(store().startedProductsRequests().empty());
  EXPECT_TRUE(answers.all().empty());
}

TEST_F(ProductCacheTest, ARequestLivesUntilItsAnswerAndTheCacheMayGoFirst) {
  ns::Clock::setNow(1000);
  store().addProduct(product("a"));
  store().setProductsRequestScript({SKProductsRequestScript::Mode::Answer, 5, {}});
  Answers direct(caller_);
  VUZProductsRequest::requestProductsWithProductIdentifiers({"a"}, caller_, direct.handler());

  Answers throughCache(caller_);
  {
    // An instance of its own instead of the shared one: leaving the block drops the test's only
    // reference, five seconds before StoreKit answers.
    auto cache = std::make_shared<VUZInAppPurchaseProductCache>();
    cache->requestProductsWithProductIdentifiers({"a"}, caller_, throughCache.handler());
  }
  ns::Clock::advance(5);
  ASSERT_TRUE(direct.waitFor(1)) << "nobody but the request itself held it";
  settleQueues();
  EXPECT_TRUE(direct.all()[0].products);
  EXPECT_TRUE(throughCache.all().empty()) << "a cache that is gone hands nothing on";
}

}  // namespace
