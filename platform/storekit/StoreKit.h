#pragma once
// StoreKit 1: products, their introductory discounts, products requests and
// the payment queue with its transaction observers.
//
// There is no App Store on this platform. Everything here talks to the
// scripted store of this process (storekit/SKScriptedStore.h), which is empty
// until a test or the demo fills it: a products request then answers every
// identifier as invalid, and no transaction ever arrives.
//
// Threads: StoreKit works on its own serial queue (storekitQueue()). Products
// request delegates and payment-queue observers are called there, one call at
// a time, in the order the store produced the answers; never on the caller's
// thread and never while a lock of this layer is held. Every operation may be
// called from any thread.
//
// Products, discounts and transactions are immutable values shared by
// pointer; a transaction that changes state arrives as a new object.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/Decimal.h"
#include "foundation/Error.h"

inline constexpr std::string_view SKErrorDomain = "SKErrorDomain";
inline constexpr std::int64_t SKErrorUnknown = 0;
inline constexpr std::int64_t SKErrorPaymentCancelled = 2;
inline constexpr std::int64_t SKErrorStoreProductNotAvailable = 5;

// The serial queue on which StoreKit calls delegates and observers.
const dispatch::QueuePtr& storekitQueue();

enum class SKProductDiscountPaymentMode : std::uint64_t { PayAsYouGo = 0, PayUpFront = 1, FreeTrial = 2 };

// A discounted price of a subscription (the introductory offer).
struct SKProductDiscount {
  ns::Decimal price;
  SKProductDiscountPaymentMode paymentMode = SKProductDiscountPaymentMode::PayAsYouGo;
};

// The locale a price is given in; only its currency is of interest here.
struct SKPriceLocale {
  std::string localeIdentifier = "en_US";
  // NSLocaleCurrencyCode: none for a locale without a currency.
  std::optional<std::string> currencyCode;
};

struct SKProduct {
  std::string productIdentifier;
  // The store always gives a price; a product made by hand may lack one.
  std::optional<ns::Decimal> price;
  SKPriceLocale priceLocale;
  std::optional<std::string> localizedTitle;
  // Null when the product has no introductory offer.
  std::shared_ptr<const SKProductDiscount> introductoryPrice;
};

struct SKPayment {
  std::string productIdentifier;
  std::int64_t quantity = 1;
};

enum class SKPaymentTransactionState : std::int64_t {
  Purchasing = 0,
  Purchased = 1,
  Failed = 2,
  Restored = 3,
  Deferred = 4,
};

struct SKPaymentTransaction {
  SKPaymentTransactionState transactionState = SKPaymentTransactionState::Purchasing;
  SKPayment payment;
  // Set once the store has made the purchase (purchased or restored).
  std::optional<std::string> transactionIdentifier;
  // For a restored transaction (and a subscription renewal): the first purchase.
  std::shared_ptr<const SKPaymentTransaction> originalTransaction;
  // When the store recorded it, with fractions of a second.
  std::optional<ns::Date> transactionDate;
  // Why a failed transaction failed.
  std::optional<ns::Error> error;
};

using SKPaymentTransactions = std::vector<std::shared_ptr<const SKPaymentTransaction>>;

struct SKProductsResponse {
  std::vector<std::shared_ptr<const SKProduct>> products;
  std::vector<std::string> invalidProductIdentifiers;
};

class SKProductsRequest;

// Hears how a products request ended: exactly one of the two calls, on the
// StoreKit queue, unless the request was cancelled first.
class SKProductsRequestDelegate {
 public:
  virtual ~SKProductsRequestDelegate() = default;
  // productsRequest:didReceiveResponse:
  virtual void productsRequest(const std::shared_ptr<SKProductsRequest>& request,
                               const std::shared_ptr<const SKProductsResponse>& response) = 0;
  // request:didFailWithError:
  virtual void request(const std::shared_ptr<SKProductsRequest>& request, const ns::Error& error) = 0;
};

// One question to the store about a set of product identifiers. A started
// request keeps itself alive until its answer has been delivered (or it was
// cancelled); its delegate is held weakly, and an answer for a delegate that
// is gone is dropped.
class SKProductsRequest : public std::enable_shared_from_this<SKProductsRequest> {
 public:
  // Null when the store cannot take requests now (a script can say so).
  static std::shared_ptr<SKProductsRequest> initWithProductIdentifiers(std::set<std::string> productIdentifiers);

  const std::set<std::string>& productIdentifiers() const { return productIdentifiers_; }
  std::shared_ptr<SKProductsRequestDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<SKProductsRequestDelegate>& delegate);

  // Asks the store; the answer comes as the store's script says (at once,
  // after a delay, as a failure, or never). A second start does nothing.
  void start();
  // No delegate call happens after this returns (except one already running
  // on the StoreKit queue, when called from another thread).
  void cancel();
  bool isCancelled() const;

  // What the store calls when it answers. Not for clients.
  void deliverResponse(std::shared_ptr<const SKProductsResponse> response);
  void deliverFailure(const ns::Error& error);

  explicit SKProductsRequest(std::set<std::string> productIdentifiers)
      : productIdentifiers_(std::move(productIdentifiers)) {}

 private:
  // The delegate to call, or null when the request is cancelled or answered;
  // marks it answered.
  std::shared_ptr<SKProductsRequestDelegate> takeDelegateForAnswer();

  const std::set<std::string> productIdentifiers_;
  mutable dispatch::Mutex mutex_;
  std::weak_ptr<SKProductsRequestDelegate> delegate_ TV_GUARDED_BY(mutex_);
  bool started_ TV_GUARDED_BY(mutex_) = false;
  bool cancelled_ TV_GUARDED_BY(mutex_) = false;
  bool answered_ TV_GUARDED_BY(mutex_) = false;
};

class SKPaymentQueue;

// paymentQueue:updatedTransactions:, on the StoreKit queue.
class SKPaymentTransactionObserver {
 public:
  virtual ~SKPaymentTransactionObserver() = default;
  virtual void paymentQueue(const std::shared_ptr<SKPaymentQueue>& queue, const SKPaymentTransactions& transactions) = 0;
};

// The queue of the application's payments. Transactions stay on it until
// they are finished; observers hear every change. Observers are held weakly:
// one that is gone hears nothing and is forgotten.
class SKPaymentQueue : public std::enable_shared_from_this<SKPaymentQueue> {
 public:
  // The process's one payment queue (tests forget it through the shared-instance registry).
  static std::shared_ptr<SKPaymentQueue> defaultQueue();

  void addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);
  void removeTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);

  // The transactions not finished yet, oldest first.
  SKPaymentTransactions transactions() const;

  // Buys a product: the observers hear the transaction purchasing, then
  // purchased (a product of the store's catalog, with a new identifier and
  // the current date) or failed (SKErrorStoreProductNotAvailable). A quantity
  // below 1 fails at once with SKErrorUnknown.
  void addPayment(const SKPayment& payment);
  // Takes a transaction that is not purchasing off the queue; nobody hears of it.
  void finishTransaction(const std::shared_ptr<const SKPaymentTransaction>& transaction);

  // What the store calls: the transactions are now in these states. Each
  // replaces the unfinished one with its identifier (a purchase still in
  // progress, which has none yet: the one of the same product) or joins the
  // queue, and the observers hear the list as given. Not for clients; tests
  // and the demo go through the scripted store.
  void updateTransactions(const SKPaymentTransactions& transactions);

 private:
  mutable dispatch::Mutex mutex_;
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers_ TV_GUARDED_BY(mutex_);
  SKPaymentTransactions transactions_ TV_GUARDED_BY(mutex_);
};
