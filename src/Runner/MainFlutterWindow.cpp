/*
 * Waking turns the bare window of the nib into the finished one: Flutter content, size limits,
 * appearance and title, then plugin registration on that same controller.
 */
#include "Runner/MainFlutterWindow.h"

#include "Runner/GeneratedPluginRegistrant.h"
#include "appkit/NSAppearance.h"
#include "flutter/FlutterViewController.h"

MainFlutterWindow::MainFlutterWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)
    : NSWindow(contentRect, style, backing, defer) {}

void MainFlutterWindow::awakeFromNib() {
  auto flutterViewController = std::make_shared<FlutterViewController>();
  setContentViewController(flutterViewController);
  setStyleMask(styleMask() | NSWindowStyleMaskResizable);
  setContentSize(NSMakeSize(1100, 720));
  setContentMinSize(NSMakeSize(400, 600));
  setAppearance(NSAppearance::appearanceNamed(NSAppearanceNameDarkAqua));
  setTitle("Tarvolen VPN");
  center();
  setRestorable(false);
  // Named after the size and the centring, so that a frame saved by an earlier run replaces both.
  setFrameAutosaveName("MainWindow");

  RegisterGeneratedPlugins(flutterViewController);

  NSWindow::awakeFromNib();
}
