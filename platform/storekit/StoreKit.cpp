/*
 * Passes questions to the scripted store and brings its answers back to delegates and observers on
 * one serial queue. A products request goes out through start and returns through deliverResponse
 * or deliverFailure, which pick the delegate only when their queued block runs. The payment queue
 * merges each update into its held transactions under its mutex, then notifies observers from a
 * snapshot. Requests and payment queues must be owned by a shared_ptr, because the queued blocks
 * capture shared_from_this.
 */
#include "storekit/StoreKit.h"

#include <algorithm>
#include <utility>

#include "storekit/SKScriptedStore.h"
#include "foundation/SharedInstance.h"

const dispatch::QueuePtr& storekitQueue() {
  // Never destroyed: answers may still be on their way while the process exits.
  static const auto* queue = new dispatch::QueuePtr(dispatch::Queue::serial("com.tarvolen.storekit"));
  return *queue;
}

// --- SKProductsRequest ------------------------------------------------------

std::shared_ptr<SKProductsRequest> SKProductsRequest::initWithProductIdentifiers(
    std::set<std::string> productIdentifiers) {
  if (!SKScriptedStore::shared().acceptsProductsRequests()) return nullptr;
  return std::make_shared<SKProductsRequest>(std::move(productIdentifiers));
}

std::shared_ptr<SKProductsRequestDelegate> SKProductsRequest::delegate() const {
  dispatch::MutexLock lock(mutex_);
  return delegate_.lock();
}

void SKProductsRequest::setDelegate(const std::shared_ptr<SKProductsRequestDelegate>& delegate) {
  dispatch::MutexLock lock(mutex_);
  delegate_ = delegate;
}

void SKProductsRequest::start() {
  {
    dispatch::MutexLock lock(mutex_);
    // Test and set share one lock, so two threads calling start together reach the store once. A
    // request cancelled before start never reaches it.
    if (started_ || cancelled_) return;
    started_ = true;
  }
  // Called with the lock released, because isCancelled and delegate take the same mutex.
  SKScriptedStore::shared().startProductsRequest(shared_from_this());
}

void SKProductsRequest::cancel() {
  dispatch::MutexLock lock(mutex_);
  cancelled_ = true;
}

bool SKProductsRequest::isCancelled() const {
  dispatch::MutexLock lock(mutex_);
  return cancelled_;
}

// Checks and marks under one lock, so if a response and a failure are both queued, only the first
// block to run gets a delegate. The request counts as answered even when the delegate is already
// gone.
std::shared_ptr<SKProductsRequestDelegate> SKProductsRequest::takeDelegateForAnswer() {
  dispatch::MutexLock lock(mutex_);
  if (cancelled_ || answered_) return nullptr;
  answered_ = true;
  return delegate_.lock();
}

void SKProductsRequest::deliverResponse(std::shared_ptr<const SKProductsResponse> response) {
  // The queued work holds the request, so a started request lives until it is answered.
  storekitQueue()->async([self = shared_from_this(), response = std::move(response)] {
    // Looking the delegate up here lets a cancel or setDelegate made while the block waited still
    // take effect. The lock is free again by the time of the call, so the delegate may use the
    // request.
    if (auto delegate = self->takeDelegateForAnswer()) delegate->productsRequest(self, response);
  });
}

void SKProductsRequest::deliverFailure(const ns::Error& error) {
  storekitQueue()->async([self = shared_from_this(), error] {
    if (auto delegate = self->takeDelegateForAnswer()) delegate->request(self, error);
  });
}

// --- SKPaymentQueue ---------------------------------------------------------

std::shared_ptr<SKPaymentQueue> SKPaymentQueue::defaultQueue() {
  // Never destroyed: work still running while the process exits may ask for it.
  static auto* instance =
      new ns::SharedInstance<SKPaymentQueue>("SKPaymentQueue", [] { return std::make_shared<SKPaymentQueue>(); });
  return instance->get();
}

void SKPaymentQueue::addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  if (!observer) return;
  dispatch::MutexLock lock(mutex_);
  for (const auto& known : observers_) {
    // An observer added twice is stored once and hears each update once.
    if (known.lock() == observer) return;
  }
  observers_.push_back(observer);
}

void SKPaymentQueue::removeTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  dispatch::MutexLock lock(mutex_);
  // Expired entries are swept out here as well, whichever observer is being removed.
  std::erase_if(observers_, [&](const auto& known) {
    auto alive = known.lock();
    return !alive || alive == observer;
  });
}

SKPaymentTransactions SKPaymentQueue::transactions() const {
  dispatch::MutexLock lock(mutex_);
  return transactions_;
}

void SKPaymentQueue::addPayment(const SKPayment& payment) {
  if (payment.quantity < 1) {
    auto failed = std::make_shared<SKPaymentTransaction>();
    failed->transactionState = SKPaymentTransactionState::Failed;
    failed->payment = payment;
    failed->error = ns::Error(SKErrorDomain, SKErrorUnknown,
                              {{ns::NSLocalizedDescriptionKey, ns::Value("The quantity must be at least 1.")}});
    updateTransactions({failed});
    return;
  }
  SKScriptedStore::shared().purchase(payment);
}

void SKPaymentQueue::finishTransaction(const std::shared_ptr<const SKPaymentTransaction>& transaction) {
  // A purchasing entry has to stay, since updateTransactions looks for it when the outcome
  // arrives.
  if (!transaction || transaction->transactionState == SKPaymentTransactionState::Purchasing) return;
  dispatch::MutexLock lock(mutex_);
  std::erase_if(transactions_, [&](const auto& held) {
    if (held == transaction) return true;
    // Matches a newer or older object of the same transaction. Without the first test two empty
    // identifiers would compare equal, and finishing one failed payment would drop others.
    return held->transactionIdentifier && held->transactionIdentifier == transaction->transactionIdentifier;
  });
}

void SKPaymentQueue::updateTransactions(const SKPaymentTransactions& transactions) {
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers;
  {
    dispatch::MutexLock lock(mutex_);
    for (const auto& transaction : transactions) {
      if (!transaction) continue;
      // For example, a held purchasing entry for "a" is replaced in place by a purchased one with
      // identifier "7", and a later "7" replaces that. A held failed entry without an identifier
      // matches nothing, so news is appended after it.
      auto same = std::find_if(transactions_.begin(), transactions_.end(), [&](const auto& held) {
        if (held->transactionIdentifier) return held->transactionIdentifier == transaction->transactionIdentifier;
        // A purchase in progress has no identifier yet: the next news of the same payment replaces it.
        return held->transactionState == SKPaymentTransactionState::Purchasing &&
               held->payment.productIdentifier == transaction->payment.productIdentifier;
      });
      if (same != transactions_.end()) {
        *same = transaction;
      } else {
        transactions_.push_back(transaction);
      }
    }
    // Copied so that observers run without the lock and may add, remove or finish from their
    // callback.
    observers = observers_;
  }
  // Observers hear the list on the StoreKit queue, in the order of the updates.
  storekitQueue()->async([self = shared_from_this(), transactions, observers] {
    for (const auto& weak : observers) {
      if (auto observer = weak.lock()) observer->paymentQueue(self, transactions);
    }
  });
}
