#pragma once
// The main window: it holds the Flutter view and has the plugins registered
// before the Dart side can send its first message.

#include "appkit/NSWindow.h"

class MainFlutterWindow : public NSWindow {
 public:
  MainFlutterWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  void awakeFromNib() override;
};
