#pragma once
// The one registry through which tests forget the process-wide shared
// instances of the measurement SDK (the monitor, the shared preference store,
// ...), so that each test meets fresh ones as a restarted process would.
//
// An owner keeps its instance in a SharedInstance<T> (a function-local static
// of its accessor). The slot registers itself here once, when it is first
// constructed; in a program that never calls resetSharedInstancesForTesting()
// the registration is all that happens. This is the only part of the test
// support that production code includes, and it holds no test logic.
//
// Thread-safety: get() may be called from any thread. Resetting while other
// threads still use an instance is fine for them (they keep their reference)
// but they may keep using the old one: reset between tests, not during them.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace testsupport {

// Records how to forget one shared instance; a later registration under the
// same name replaces the earlier one.
void registerSharedInstanceResetForTesting(const std::string& name, std::function<void()> reset);
// Forgets every registered instance, the latest registered first. The slots
// stay registered: their next get() makes a fresh instance.
void resetSharedInstancesForTesting();

// A lazily made process-wide instance.
template <class T>
class SharedInstance {
 public:
  SharedInstance(std::string name, std::function<std::shared_ptr<T>()> make) : make_(std::move(make)) {
    registerSharedInstanceResetForTesting(name, [this] { reset(); });
  }
  SharedInstance(const SharedInstance&) = delete;
  SharedInstance& operator=(const SharedInstance&) = delete;

  // The instance, made on the first call after construction or a reset.
  // Making it runs under the slot's lock, so racing callers get the same one;
  // the maker must not ask this slot again.
  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!instance_) instance_ = make_();
    return instance_;
  }

 private:
  void reset() {
    std::shared_ptr<T> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(instance_);
  }

  std::mutex mutex_;
  std::shared_ptr<T> instance_;
  std::function<std::shared_ptr<T>()> make_;
};

}  // namespace testsupport
