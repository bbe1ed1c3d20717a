#pragma once
// Process-wide instances made on first use (`sharedInstance`, created once),
// and the one registry through which each records how it is forgotten, so
// that tests can meet fresh ones as a restarted process would.
//
// An owner keeps its instance in a SharedInstance<T> (a function-local static
// of its accessor, never destroyed). The slot registers itself once, when it
// is first constructed; an owner whose state is not a SharedInstance (a value
// filled in at run time) registers how to empty it with
// registerSharedInstanceReset. In a program that never calls
// resetSharedInstancesForTesting() the registration is all that happens.
//
// Thread-safety: get() and instance() may be called from any thread. A reset
// while other threads still use an instance is safe (the old one stays alive)
// but they may go on using it: reset between tests, not during them.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/ThreadSafety.h"

namespace ns {

// Records how to forget one shared instance; a later registration under the
// same name replaces the earlier one.
void registerSharedInstanceReset(const std::string& name, std::function<void()> reset);
// Forgets every registered instance, the latest registered first. The slots
// stay registered: their next use makes a fresh instance. Tests only.
void resetSharedInstancesForTesting();

// A lazily made process-wide instance. A reset only forgets it: the instance
// is retired, not destroyed, so a reference handed out before stays valid (as
// an object that is never released must), and the next use makes a fresh one.
template <class T>
class SharedInstance {
 public:
  SharedInstance(const std::string& name, std::function<std::shared_ptr<T>()> make) : make_(std::move(make)) {
    registerSharedInstanceReset(name, [this] { reset(); });
  }
  SharedInstance(const SharedInstance&) = delete;
  SharedInstance& operator=(const SharedInstance&) = delete;

  // The instance, made on the first call after construction or a reset.
  // Making it runs holding the slot's lock, so racing callers get the same
  // one; the maker must not ask this slot again.
  std::shared_ptr<T> get() {
    dispatch::MutexLock lock(mutex_);
    return makeLocked();
  }

  // The same instance without a reference count: one atomic load once made.
  T& instance() {
    if (T* made = current_.load(std::memory_order_acquire)) return *made;
    dispatch::MutexLock lock(mutex_);
    return *makeLocked();
  }

 private:
  const std::shared_ptr<T>& makeLocked() TV_REQUIRES(mutex_) {
    if (!instance_) {
      instance_ = make_();
      current_.store(instance_.get(), std::memory_order_release);
    }
    return instance_;
  }

  void reset() {
    dispatch::MutexLock lock(mutex_);
    current_.store(nullptr, std::memory_order_release);
    if (instance_) retired_.push_back(std::move(instance_));
    instance_.reset();
  }

  std::atomic<T*> current_{nullptr};  // instance_.get(), for the pass that takes no lock
  dispatch::Mutex mutex_;
  std::shared_ptr<T> instance_ TV_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<T>> retired_ TV_GUARDED_BY(mutex_);
  std::function<std::shared_ptr<T>()> make_;
};

}  // namespace ns
