#pragma once
// The base of the application's delegate: it forwards application events to
// the plugins that asked for them through their registrar
// (addApplicationDelegate). The window and application layer installs the
// delegate with setApplicationDelegate when the application starts; until
// then a registrar has nowhere to add application delegates and logs that.

#include <memory>
#include <vector>

#include "dispatch/ThreadSafety.h"
#include "flutter/FlutterPlugin.h"

class FlutterAppDelegate : public std::enable_shared_from_this<FlutterAppDelegate> {
 public:
  virtual ~FlutterAppDelegate() = default;

  // The application's delegate, when it is a FlutterAppDelegate (held weakly).
  static std::shared_ptr<FlutterAppDelegate> applicationDelegate();
  static void setApplicationDelegate(const std::shared_ptr<FlutterAppDelegate>& delegate);

  // Delegates get the events in the order they were added.
  void addApplicationLifecycleDelegate(std::shared_ptr<FlutterAppLifecycleDelegate> delegate);
  void removeApplicationLifecycleDelegate(const std::shared_ptr<FlutterAppLifecycleDelegate>& delegate);

  // Application events, forwarded to every lifecycle delegate.
  virtual void applicationProtectedDataDidBecomeAvailable(const ns::Value& notification);
  virtual void applicationProtectedDataWillBecomeUnavailable(const ns::Value& notification);

 private:
  std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> snapshot() const;
  mutable dispatch::Mutex mutex_;
  std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> delegates_ TV_GUARDED_BY(mutex_);
};
