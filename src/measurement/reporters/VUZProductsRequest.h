#pragma once
// One products request to StoreKit, answered on a queue of the caller's
// choosing.
//
// Completion contract: the handler is called exactly once, asynchronously on
// the given queue (never on the caller's thread, never on StoreKit's), with
//  - (products by identifier, invalid identifiers, none) when StoreKit
//    answers; a product with an empty identifier is left out, and of two
//    products with one identifier the later wins;
//  - (none, none, StoreKit's error) when StoreKit fails;
//  - (none, none, error 1 "Invalid product identifiers.") when StoreKit
//    cannot make the request;
//  - (none, none, error 2 "Product request timed out.") when StoreKit has not
//    answered within kVUZProductsRequestTimeout seconds of uptime (ns::Clock);
//    the StoreKit request is cancelled and an answer after that is dropped.
// The two errors are in the measurement domain
// ("com.rarure.ziv.measurement.ErrorDomain"). With a null queue or handler
// nothing happens and the handler is never called.
//
// Lifetime: a started request keeps itself alive (its stored handler holds
// it) until it has answered; clearInstance then drops the StoreKit request,
// the handler and the queue, and a StoreKit callback after that does nothing.
//
// Threads: StoreKit calls the delegate operations on its own queue; they only
// hand the answer on to the stored queue. Every operation may be called from
// any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dispatch/Dispatch.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "storekit/StoreKit.h"

using VUZProducts = std::map<std::string, std::shared_ptr<const SKProduct>>;
using VUZProductIdentifiers = std::set<std::string>;
using VUZProductsCompletionHandler = std::function<void(const std::optional<VUZProducts>& products,
                                                        const std::optional<VUZProductIdentifiers>& invalidIdentifiers,
                                                        const std::optional<ns::Error>& error)>;

// StoreKit answers within seconds; a request left unanswered this long is
// given up, so that the purchases waiting for it are not held for ever.
inline constexpr double kVUZProductsRequestTimeout = 60;
inline constexpr std::int64_t VUZProductsRequestErrorInvalidIdentifiers = 1;
inline constexpr std::int64_t VUZProductsRequestErrorTimedOut = 2;

class VUZProductsRequest : public SKProductsRequestDelegate, public std::enable_shared_from_this<VUZProductsRequest> {
 public:
  // Starts one request (see the contract above).
  static void requestProductsWithProductIdentifiers(const VUZProductIdentifiers& productIdentifiers,
                                                    const dispatch::QueuePtr& queue,
                                                    VUZProductsCompletionHandler completionHandler);

  // Null when StoreKit makes no request for the identifiers.
  static std::shared_ptr<VUZProductsRequest> initWithProductIdentifiers(const VUZProductIdentifiers& productIdentifiers);
  // With both given: keeps them, becomes the StoreKit request's delegate,
  // starts it and arms the time-out. A second call does nothing.
  void requestWithQueue(const dispatch::QueuePtr& queue, VUZProductsCompletionHandler completionHandler);

  // SKProductsRequestDelegate, on StoreKit's queue.
  void productsRequest(const std::shared_ptr<SKProductsRequest>& request,
                       const std::shared_ptr<const SKProductsResponse>& response) override;
  void request(const std::shared_ptr<SKProductsRequest>& request, const ns::Error& error) override;

  void clearInstance();

  explicit VUZProductsRequest(std::shared_ptr<SKProductsRequest> productsRequest)
      : productsRequest_(std::move(productsRequest)) {}

 private:
  // The stored queue, or null when nothing is waiting for an answer.
  dispatch::QueuePtr pendingQueue() const;
  // On the stored queue: the one answer, unless one was given already.
  void answer(const std::optional<VUZProducts>& products, const std::optional<VUZProductIdentifiers>& invalid,
              const std::optional<ns::Error>& error);
  void timeOut();

  mutable dispatch::Mutex mutex_;
  std::shared_ptr<SKProductsRequest> productsRequest_ TV_GUARDED_BY(mutex_);
  VUZProductsCompletionHandler completionHandler_ TV_GUARDED_BY(mutex_);
  dispatch::QueuePtr queue_ TV_GUARDED_BY(mutex_);
};
