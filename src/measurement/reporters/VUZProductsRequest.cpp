/*
 * Asks StoreKit for products and hands the outcome to a handler on the caller's queue. The static
 * entry makes an instance and starts it; after that a StoreKit callback and the timer race, and
 * both end in answer on the stored queue. The stored handler marks a request as still waiting:
 * answer takes it under mutex_, so the first to come wins and the others find nothing. Calls to
 * the StoreKit request and to the handler are made with the mutex released.
 */
#include "measurement/reporters/VUZProductsRequest.h"

#include <utility>

#include "dispatch/ThreadSafety.h"
#include "measurement/core/VUZErrors.h"

void VUZProductsRequest::requestProductsWithProductIdentifiers(const VUZProductIdentifiers& productIdentifiers,
                                                               const dispatch::QueuePtr& queue,
                                                               VUZProductsCompletionHandler completionHandler) {
  if (!queue || !completionHandler) return;
  auto instance = initWithProductIdentifiers(productIdentifiers);
  if (!instance) {
    queue->async([completionHandler = std::move(completionHandler)] {
      completionHandler(std::nullopt, std::nullopt,
                        vuz_errorWithCode(VUZProductsRequestErrorInvalidIdentifiers, "Invalid product identifiers."));
    });
    return;
  }
  // The handler holds the instance, which holds the handler: the request
  // lives until clearInstance breaks the cycle after the answer.
  instance->requestWithQueue(queue, [instance, completionHandler = std::move(completionHandler)](
                                        const auto& products, const auto& invalid, const auto& error) {
    completionHandler(products, invalid, error);
  });
}

std::shared_ptr<VUZProductsRequest> VUZProductsRequest::initWithProductIdentifiers(
    const VUZProductIdentifiers& productIdentifiers) {
  auto request = SKProductsRequest::initWithProductIdentifiers(productIdentifiers);
  if (!request) return nullptr;
  return std::make_shared<VUZProductsRequest>(std::move(request));
}

void VUZProductsRequest::requestWithQueue(const dispatch::QueuePtr& queue,
                                          VUZProductsCompletionHandler completionHandler) {
  if (!queue || !completionHandler) return;
  std::shared_ptr<SKProductsRequest> request;
  {
    dispatch::MutexLock lock(mutex_);
    // A stored handler means a request is under way, and productsRequest_ is null once
    // clearInstance has run, so an instance serves one request and is not started again.
    if (completionHandler_ || !productsRequest_) return;
    completionHandler_ = std::move(completionHandler);
    queue_ = queue;
    request = productsRequest_;
  }
  // The handler and queue are stored, and the delegate set, before start: a callback that found no
  // stored handler would drop its answer.
  request->setDelegate(shared_from_this());
  request->start();
  // The timer holds the object weakly, so a request answered after 2 seconds can be freed then
  // instead of staying for the full 60.
  queue->after(kVUZProductsRequestTimeout, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timeOut();
  });
}

dispatch::QueuePtr VUZProductsRequest::pendingQueue() const {
  dispatch::MutexLock lock(mutex_);
  return completionHandler_ ? queue_ : nullptr;
}

void VUZProductsRequest::productsRequest(const std::shared_ptr<SKProductsRequest>&,
                                         const std::shared_ptr<const SKProductsResponse>& response) {
  auto queue = pendingQueue();
  if (!queue) return;
  VUZProducts products;
  VUZProductIdentifiers invalid;
  // A null response still counts as an answer: the handler gets two empty collections and no
  // error.
  if (response) {
    for (const auto& product : response->products) {
      if (product && !product->productIdentifier.empty()) products[product->productIdentifier] = product;
    }
    invalid.insert(response->invalidProductIdentifiers.begin(), response->invalidProductIdentifiers.end());
  }
  // The time-out may still win between the pendingQueue test and the run of this block; answer
  // settles that by finding no handler.
  queue->async([weak = weak_from_this(), products = std::move(products), invalid = std::move(invalid)] {
    if (auto self = weak.lock()) self->answer(products, invalid, std::nullopt);
  });
}

void VUZProductsRequest::request(const std::shared_ptr<SKProductsRequest>&, const ns::Error& error) {
  auto queue = pendingQueue();
  if (!queue) return;
  queue->async([weak = weak_from_this(), error] {
    if (auto self = weak.lock()) self->answer(std::nullopt, std::nullopt, error);
  });
}

void VUZProductsRequest::answer(const std::optional<VUZProducts>& products,
                                const std::optional<VUZProductIdentifiers>& invalid,
                                const std::optional<ns::Error>& error) {
  VUZProductsCompletionHandler handler;
  {
    dispatch::MutexLock lock(mutex_);
    // The first answer (StoreKit's or the time-out) takes the handler; any later one finds none.
    handler = std::move(completionHandler_);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly:
    // pendingQueue, timeOut and a second answer all test it.
    completionHandler_ = nullptr;
  }
  if (!handler) return;
  // Called with the mutex released, so the handler may call back into this object.
  handler(products, invalid, error);
  clearInstance();
}

void VUZProductsRequest::timeOut() {
  std::shared_ptr<SKProductsRequest> request;
  {
    dispatch::MutexLock lock(mutex_);
    // A request already answered is not cancelled. An answer that slips in after this test is
    // harmless to the count of calls, because answer takes the handler under the lock again.
    if (!completionHandler_) return;
    request = productsRequest_;
  }
  if (request) request->cancel();
  answer(std::nullopt, std::nullopt, vuz_errorWithCode(VUZProductsRequestErrorTimedOut, "Product request timed out."));
}

// Leaves the object inert: without a handler the callbacks and the timer return early, and without
// productsRequest_ requestWithQueue refuses to start. Called while a request is waiting, it drops
// the handler uncalled.
void VUZProductsRequest::clearInstance() {
  std::shared_ptr<SKProductsRequest> request;
  VUZProductsCompletionHandler handler;
  {
    dispatch::MutexLock lock(mutex_);
    request = std::move(productsRequest_);
    handler = std::move(completionHandler_);
    productsRequest_ = nullptr;
    completionHandler_ = nullptr;
    queue_ = nullptr;
  }
  // Released outside the lock: the handler may hold the last reference to this object.
}
