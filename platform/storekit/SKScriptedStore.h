#pragma once
// The App Store of this process: what StoreKit 1 and 2 (StoreKit.h,
// StoreKit2.h) answer, set by tests and by the demo. It starts empty: no
// products, no transactions, no device verification identifier, and products
// requests answered at once.
//
// The demo describes a store in a JSON file named by $TARVOLEN_STOREKIT_FILE
// (read when the store is first used; see loadJSON for the format). A file
// that cannot be read or does not have that form leaves the store empty and
// says why in the system log ("com.tarvolen.storekit", "store").
//
// One store per process (tests forget it through the shared-instance
// registry). Every operation may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/Value.h"
#include "storekit/StoreKit.h"
#include "storekit/StoreKit2.h"

// How the store answers the products requests started from now on.
struct SKProductsRequestScript {
  enum class Mode {
    // The catalog's products among the identifiers; the others are invalid.
    Answer,
    // request:didFailWithError: with `error`.
    Fail,
    // Nothing ever comes back.
    Never,
    // The request cannot even be made (SKProductsRequest::initWithProductIdentifiers answers null).
    Refuse,
  };
  Mode mode = Mode::Answer;
  // Seconds of uptime (ns::Clock) before the answer or the failure.
  double delay = 0;
  ns::Error error{SKErrorDomain, SKErrorUnknown};
};

class SKScriptedStore {
 public:
  static SKScriptedStore& shared();

  // Products. A product replaces the catalog's product with its identifier.
  void addProduct(const SKProduct& product);
  void removeProduct(const std::string& productIdentifier);
  std::shared_ptr<const SKProduct> product(const std::string& productIdentifier) const;

  // Products requests.
  void setProductsRequestScript(const SKProductsRequestScript& script);
  SKProductsRequestScript productsRequestScript() const;
  // The identifiers of every products request started so far, in order.
  std::vector<std::set<std::string>> startedProductsRequests() const;

  // StoreKit 1 transactions: the payment queue's observers hear these
  // transactions as updated (see SKPaymentQueue::updateTransactions).
  void updateTransactions(const SKPaymentTransactions& transactions);

  // StoreKit 2: the device verification identifier (a UUID's text; none: the
  // device has none) and the transaction history.
  void setDeviceVerificationID(std::optional<std::string> uuid);
  std::optional<std::string> deviceVerificationID() const;
  // Adds a transaction to the history. A transaction without a nonce gets a
  // fresh one; one without verification data gets the data of this device
  // (none while the device has no identifier).
  void addTransaction(StoreKit::Transaction transaction, bool verified = true);
  std::vector<StoreKit::VerificationResult> transactions() const;

  // Replaces the whole store with the description, or leaves it as it was and
  // answers false with an error saying what is wrong. The description is an
  // object with the optional members:
  //   "deviceVerificationID": string
  //   "products": [{"id": string, "price": decimal text, "currency": string,
  //                 "locale": string, "title": string,
  //                 "introductoryPrice": {"price": decimal text,
  //                                       "paymentMode": "payAsYouGo" | "payUpFront" | "freeTrial"}}]
  //   "transactions": [{"id": integer, "originalID": integer, "productID": string,
  //                     "productType": string (a raw value), "webOrderLineItemID": string,
  //                     "offer": {"type": "introductory" | "promotional" | "code" | "winBack",
  //                               "paymentMode": "freeTrial" | "payAsYouGo" | "payUpFront" | "oneTime"},
  //                     "quantity": integer, "purchaseDate": seconds since 1970,
  //                     "originalPurchaseDate": seconds, "expirationDate": seconds,
  //                     "revocationDate": seconds, "environment": string, "verified": bool}]
  // Only "id" of a product and "id" and "productID" of a transaction are
  // required; "originalID" defaults to "id", dates to 0 (1970), the original
  // purchase date to the purchase date.
  bool loadJSON(const ns::Value& description, ns::Error* error);

  // What SKProductsRequest::start and SKPaymentQueue::addPayment ask of the store.
  void startProductsRequest(const std::shared_ptr<SKProductsRequest>& request);
  bool acceptsProductsRequests() const;
  void purchase(const SKPayment& payment);

  SKScriptedStore();

 private:
  mutable dispatch::Mutex mutex_;
  std::map<std::string, std::shared_ptr<const SKProduct>> products_ TV_GUARDED_BY(mutex_);
  SKProductsRequestScript script_ TV_GUARDED_BY(mutex_);
  std::vector<std::set<std::string>> startedRequests_ TV_GUARDED_BY(mutex_);
  std::optional<std::string> deviceVerificationID_ TV_GUARDED_BY(mutex_);
  std::vector<StoreKit::VerificationResult> transactions_ TV_GUARDED_BY(mutex_);
  std::uint64_t nextTransactionIdentifier_ TV_GUARDED_BY(mutex_) = 1000000000000001;
};
