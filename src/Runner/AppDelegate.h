#pragma once
// The application's delegate: the embedding's application delegate, which
// quits the application when its last window closes and supports secure
// restorable state. The application asks it through the runtime, as an
// instance of the class "AppDelegate" (a subclass of "FlutterAppDelegate").

#include "appkit/NSApplication.h"
#include "flutter/FlutterAppDelegate.h"
#include "objc/Runtime.h"

class AppDelegate : public FlutterAppDelegate, public objc::Object {
 public:
  // "AppDelegate", registered on first use.
  static objc::Class* objcClass();
  AppDelegate();

  bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& sender);
  bool applicationSupportsSecureRestorableState(NSApplication& app);
};
