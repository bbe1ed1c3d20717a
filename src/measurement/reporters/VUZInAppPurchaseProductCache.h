#pragma once
// The StoreKit products of purchased product identifiers, as StoreKit last
// returned them, and the identifiers it called invalid.
//
// Threads: the two collections belong to the cache's serial queue
// "com.rarure.ziv.measurement.iap-cache": lookups hop onto it synchronously,
// updates run there because requests answer there. A lookup must therefore
// never be made from that queue (the hop would wait for itself; dispatch
// aborts with a message instead). Everything else may be called from any
// thread.
//
// Capacity: when, after an answer, the products and invalid identifiers
// together number 101 or more, both are reset to that answer alone (which may
// itself hold more than 100).

#include <cstddef>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "dispatch/SequenceChecker.h"
#include "measurement/reporters/VUZProductsRequest.h"

class VUZInAppPurchaseProductCache : public std::enable_shared_from_this<VUZInAppPurchaseProductCache> {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Made once per process (tests forget it through the shared-instance registry).
  static std::shared_ptr<VUZInAppPurchaseProductCache> sharedInstance();

  // The product StoreKit last returned for the identifier, or null; never
  // starts a request. Not from the cache queue.
  std::shared_ptr<const SKProduct> cachedProductForProductIdentifier(const std::string& productIdentifier) const;

  // Asks StoreKit for exactly these identifiers (the cache is not consulted),
  // updates the cache with the answer and hands the answer on to `handler` on
  // `queue`, with the contract of VUZProductsRequest (a time-out included).
  // On an answer the products join the cache (replacing older ones of their
  // identifier) and leave the invalid set, and the invalid identifiers leave
  // the products and join the invalid set; a failure changes nothing but the
  // capacity reset. Nothing happens with a null queue or handler, and the
  // handler is not called when the cache is gone by the time StoreKit answers.
  void requestProductsWithProductIdentifiers(const VUZProductIdentifiers& productIdentifiers,
                                             const dispatch::QueuePtr& queue, VUZProductsCompletionHandler handler);

  // Test-only: the identifiers held as invalid (a synchronous hop like a lookup).
  VUZProductIdentifiers invalidProductIdentifiersForTesting() const;

  VUZInAppPurchaseProductCache();

 private:
  // On the cache queue.
  void updateWithAnswer(const std::optional<VUZProducts>& products,
                        const std::optional<VUZProductIdentifiers>& invalid);

  const dispatch::QueuePtr lockQueue_;
  dispatch::SequenceChecker sequence_{lockQueue_};
  VUZProductIdentifiers invalidProductIdentifiers_ TV_GUARDED_BY(sequence_);
  VUZProducts validProducts_ TV_GUARDED_BY(sequence_);
};
