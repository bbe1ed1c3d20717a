/*
 * Remembers the answers to product requests for the whole process, as products found and
 * identifiers reported invalid. Both collections are touched only on the serial lockQueue_:
 * lookups wait on it, and request answers arrive on it, are merged there and are then passed on to
 * the caller's queue. A lookup never starts a request.
 */
#include "measurement/reporters/VUZInAppPurchaseProductCache.h"

#include <utility>

#include "foundation/SharedInstance.h"

std::shared_ptr<VUZInAppPurchaseProductCache> VUZInAppPurchaseProductCache::sharedInstance() {
  // Never destroyed: work still running while the process exits may ask for it.
  static auto* instance = new ns::SharedInstance<VUZInAppPurchaseProductCache>(
      "VUZInAppPurchaseProductCache", [] { return std::make_shared<VUZInAppPurchaseProductCache>(); });
  return instance->get();
}

VUZInAppPurchaseProductCache::VUZInAppPurchaseProductCache()
    : lockQueue_(dispatch::Queue::serial("com.rarure.ziv.measurement.iap-cache")) {}

// Gives null for a product not cached. Must not be called on lockQueue_, since a sync onto the
// current serial queue deadlocks.
std::shared_ptr<const SKProduct> VUZInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& productIdentifier) const {
  std::shared_ptr<const SKProduct> product;
  lockQueue_->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    auto found = validProducts_.find(productIdentifier);
    if (found != validProducts_.end()) product = found->second;
  });
  return product;
}

VUZProductIdentifiers VUZInAppPurchaseProductCache::invalidProductIdentifiersForTesting() const {
  VUZProductIdentifiers invalid;
  lockQueue_->sync([&] {
    TV_DISPATCH_CHECK_SEQUENCE(sequence_);
    invalid = invalidProductIdentifiers_;
  });
  return invalid;
}

void VUZInAppPurchaseProductCache::requestProductsWithProductIdentifiers(const VUZProductIdentifiers& productIdentifiers,
                                                                         const dispatch::QueuePtr& queue,
                                                                         VUZProductsCompletionHandler handler) {
  if (!queue || !handler) return;
  // The callback holds the cache weakly, so a pending request does not keep it alive; if the cache
  // is gone, the handler is not called.
  VUZProductsRequest::requestProductsWithProductIdentifiers(
      productIdentifiers, lockQueue_,
      [weak = weak_from_this(), queue, handler = std::move(handler)](const auto& products, const auto& invalid,
                                                                     const auto& error) {
        auto self = weak.lock();
        if (!self) return;
        // Merged before the handler is queued, so that the handler can already look up the new
        // products.
        self->updateWithAnswer(products, invalid);
        queue->async([handler, products, invalid, error] { handler(products, invalid, error); });
      });
}

// Runs on lockQueue_. An identifier changes sides with the newest answer: one rejected earlier and
// found now leaves the invalid set.
void VUZInAppPurchaseProductCache::updateWithAnswer(const std::optional<VUZProducts>& products,
                                                    const std::optional<VUZProductIdentifiers>& invalid) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (products) {
    for (const auto& [identifier, product] : *products) validProducts_[identifier] = product;
  }
  if (invalid) {
    for (const auto& identifier : *invalid) validProducts_.erase(identifier);
    invalidProductIdentifiers_.insert(invalid->begin(), invalid->end());
  }
  if (products) {
    for (const auto& entry : *products) invalidProductIdentifiers_.erase(entry.first);
  }
  // Past kCapacity in total, everything from earlier answers is dropped and just this answer is
  // kept, whatever its size.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kCapacity) {
    validProducts_ = products.value_or(VUZProducts{});
    invalidProductIdentifiers_ = invalid.value_or(VUZProductIdentifiers{});
  }
}
