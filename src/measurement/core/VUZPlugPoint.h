#pragma once
// A function that a part of the SDK above the core plugs in at run time
// (the entry class its error-event sink, the engine its settings), asked for
// from any thread. Each call of get() hands out a copy, so a function
// unplugged meanwhile finishes the calls already under way. Tests forget
// what was plugged in through the shared-instance registry.

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "testsupport/SharedInstances.h"

template <class Signature>
class VUZPlugPoint {
 public:
  explicit VUZPlugPoint(const std::string& name) {
    testsupport::registerSharedInstanceResetForTesting(name, [this] { set(nullptr); });
  }
  VUZPlugPoint(const VUZPlugPoint&) = delete;
  VUZPlugPoint& operator=(const VUZPlugPoint&) = delete;

  // Null unplugs.
  void set(std::function<Signature> function) {
    std::lock_guard lock(mutex_);
    function_ = std::move(function);
  }
  // What is plugged in, or null.
  std::function<Signature> get() const {
    std::lock_guard lock(mutex_);
    return function_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<Signature> function_;
};
