#pragma once
// Joins concurrent requests of one kind: while an operation runs, every
// caller gets its promise; the next caller after it settled starts a new one.
// The pending promise is cleared by a continuation on the main queue, so a
// caller that arrives between settling and clearing gets the settled promise.
//
// The new operation's handler runs with the cache's lock held: it may ask
// other caches for their promises, never its own (promises call their
// observers later, on a queue, never inside the handler).

#include <functional>
#include <memory>
#include <utility>

#include "ZOZPromises/ZOZPromise.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"

template <class T>
class RIRInstallationsSingleOperationPromiseCache {
 public:
  using NewOperationHandler = std::function<ZOZPromisePtr<T>()>;

  // A missing handler raises NSInvalidArgumentException.
  explicit RIRInstallationsSingleOperationPromiseCache(NewOperationHandler newOperationHandler)
      : newOperationHandler_(std::move(newOperationHandler)) {
    if (!newOperationHandler_) {
      throw ns::Exception(ns::NSInvalidArgumentException, "`newOperationHandler` must not be `nil`.");
    }
  }

  ZOZPromisePtr<T> getExistingPendingOrCreateNewPromise() {
    dispatch::MutexLock lock(shared_->mutex);
    if (!shared_->pendingPromise) {
      ZOZPromisePtr<T> promise = newOperationHandler_();
      if (!promise) return promise;
      shared_->pendingPromise = promise;
      auto clear = [weakShared = std::weak_ptr<Shared>(shared_), settled = std::weak_ptr<ZOZPromise<T>>(promise)] {
        auto shared = weakShared.lock();
        if (!shared) return;  // the cache is gone
        dispatch::MutexLock clearLock(shared->mutex);
        if (shared->pendingPromise == settled.lock()) shared->pendingPromise = nullptr;
      };
      promise->observeOnQueue(
          dispatch::Queue::main(), [clear](const T&) { clear(); }, [clear](const ns::Error&) { clear(); });
    }
    return shared_->pendingPromise;
  }

  // The running operation's promise, or null.
  ZOZPromisePtr<T> getExistingPendingPromise() {
    dispatch::MutexLock lock(shared_->mutex);
    return shared_->pendingPromise;
  }

 private:
  struct Shared {
    dispatch::Mutex mutex;
    ZOZPromisePtr<T> pendingPromise TV_GUARDED_BY(mutex);
  };
  NewOperationHandler newOperationHandler_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
