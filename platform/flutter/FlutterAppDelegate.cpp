/*
 * Keeps one process-wide weak slot for the application's delegate and, in each delegate object, a
 * list of lifecycle delegates that receive its events. A global mutex guards the slot and a mutex
 * in each object guards its list. An event loops over a copy of the list, taken under the lock and
 * used after the lock is released.
 */
#include "flutter/FlutterAppDelegate.h"

#include <algorithm>

#include "foundation/NoDestroy.h"

namespace {
constinit dispatch::Mutex gMutex;
// Read by whatever asks for the delegate until the end.
std::weak_ptr<FlutterAppDelegate>& applicationDelegateSlot() TV_REQUIRES(gMutex) {
  static ns::NoDestroy<std::weak_ptr<FlutterAppDelegate>> delegate;
  return *delegate;
}
}  // namespace

std::shared_ptr<FlutterAppDelegate> FlutterAppDelegate::applicationDelegate() {
  dispatch::MutexLock lock(gMutex);
  // Null when no delegate was set or the one that was set has since been destroyed.
  return applicationDelegateSlot().lock();
}

void FlutterAppDelegate::setApplicationDelegate(const std::shared_ptr<FlutterAppDelegate>& delegate) {
  dispatch::MutexLock lock(gMutex);
  applicationDelegateSlot() = delegate;
}

void FlutterAppDelegate::addApplicationLifecycleDelegate(std::shared_ptr<FlutterAppLifecycleDelegate> delegate) {
  if (!delegate) return;
  dispatch::MutexLock lock(mutex_);
  delegates_.push_back(std::move(delegate));
}

void FlutterAppDelegate::removeApplicationLifecycleDelegate(const std::shared_ptr<FlutterAppLifecycleDelegate>& delegate) {
  dispatch::MutexLock lock(mutex_);
  // Takes out every entry equal to the pointer, so a delegate added twice goes in one call; an
  // unknown one changes nothing.
  delegates_.erase(std::remove(delegates_.begin(), delegates_.end(), delegate), delegates_.end());
}

// Copying the shared pointers lets a delegate add or remove delegates from inside an event, and
// keeps one that is removed midway alive until the loop ends.
std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> FlutterAppDelegate::snapshot() const {
  dispatch::MutexLock lock(mutex_);
  return delegates_;
}

void FlutterAppDelegate::applicationProtectedDataDidBecomeAvailable(const ns::Value& notification) {
  for (auto& d : snapshot()) d->applicationProtectedDataDidBecomeAvailable(notification);
}

void FlutterAppDelegate::applicationProtectedDataWillBecomeUnavailable(const ns::Value& notification) {
  for (auto& d : snapshot()) d->applicationProtectedDataWillBecomeUnavailable(notification);
}
