#pragma once
// The application's delegate: the embedding's application delegate, which
// quits the application when its last window closes.

#include "appkit/NSApplication.h"
#include "flutter/FlutterAppDelegate.h"

class AppDelegate : public FlutterAppDelegate, public NSApplicationDelegate {
 public:
  bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& sender) override;
  bool applicationSupportsSecureRestorableState(NSApplication& app) override;
};
