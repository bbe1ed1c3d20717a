/*
 * Wakes the window of the nib without a display and checks its shape, the frame it restores and
 * the delegate's answers, then runs a whole application to its end. The application, the user
 * defaults and the embedding's delegate are shared by the process, so the fixture resets them
 * between tests. The window tests go through wake(), while the last one leaves the waking to
 * NSApplicationMain.
 */
#include "Runner/MainFlutterWindow.h"

#include <gtest/gtest.h>

#include "Runner/RunnerTestSupport.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "Runner/AppDelegate.h"
#include "Runner/MainMenu.h"
#include "appkit/NSApplication.h"
#include "appkit/NSScreen.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterViewController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "testsupport/Environment.h"
#include "testsupport/TestHome.h"

namespace {

class MainFlutterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With both variables gone, the tests do not depend on the desktop session they are started
    // from.
    testsupport::clearVariable("DISPLAY");
    testsupport::clearVariable("WAYLAND_DISPLAY");
    NSApplication::resetForTest();
    ns::UserDefaults::resetForTest();
  }
  void TearDown() override {
    // The observer added with this fixture as its owner would otherwise stay in the shared center
    // and fire in a later test.
    ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this);
    // Blocks still queued on the main queue run now, before the application they may use is reset.
    dispatch::runloop::drainMain();
    NSApplication::resetForTest();
    FlutterAppDelegate::setApplicationDelegate(nullptr);
    ns::UserDefaults::resetForTest();
  }
  // Does by hand what loading the nib does: makes the window, then wakes it. Until awakeFromNib
  // runs, the window has only the nib's 800 by 600 shape.
  static std::shared_ptr<NSWindow> wake() {
    auto window = MainMenuNib().makeWindow();
    window->awakeFromNib();
    return window;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so both resets of the
  // defaults happen while it exists.
  testsupport::ScopedHome home;
};

TEST_F(MainFlutterWindowTest, WakesShapedWithTheFlutterViewAndThePlugins) {
  auto window = wake();
  EXPECT_NE(std::dynamic_pointer_cast<MainFlutterWindow>(window), nullptr);
  // The nib's style has no resizable flag; waking adds it and keeps the other three.
  EXPECT_EQ(window->styleMask(), kMainMenuWindowStyle | NSWindowStyleMaskResizable);
  EXPECT_EQ(window->frame().size, NSMakeSize(1100, 720));
  EXPECT_EQ(window->contentMinSize(), NSMakeSize(400, 600));
  EXPECT_EQ(window->appearance()->name(), NSAppearanceNameDarkAqua);
  EXPECT_EQ(window->title(), "Tarvolen VPN");
  EXPECT_FALSE(window->isRestorable());
  EXPECT_EQ(window->frameAutosaveName(), "MainWindow");
  // Centred on the screen.
  auto screen = NSScreen::mainScreen()->visibleFrame();
  // On a screen 1920 wide this is (1920 - 1100) / 2 = 410. Only the horizontal position is
  // checked.
  EXPECT_EQ(window->frame().origin.x, (screen.size.width - 1100) / 2);

  auto controller = window->contentViewController();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->view(), window->contentView());
  // The plugins registered while the window woke: the eight keys, in order, each once.
  EXPECT_EQ(controller->engine()->requestedPluginKeys(),
            (std::vector<std::string>{"VivodivuAnalyticsPlugin", "FLTVivodivuCorePlugin", "SecureStorageDarwinPlugin",
                                      "FlutterVpnPlugin", "FPPPackageInfoPlugin", "ShareMacosPlugin",
                                      "SharedPreferencesPlugin", "UrlLauncherPlugin"}));

  // A resize below the minimum stops at it (taller than wide).
  window->setContentSize(NSMakeSize(300, 300));
  // Each side is held to its own minimum: the width 300 becomes 400 and the height 300 becomes
  // 600.
  EXPECT_EQ(window->frame().size, NSMakeSize(400, 600));
}

TEST_F(MainFlutterWindowTest, AFrameMovedInOneRunComesBackInTheNext) {
  {
    auto window = wake();
    // Moved and resized after waking, when the autosave name is already set, so that these changes
    // are saved under it.
    window->setFrameOrigin(NSMakePoint(12, 34));
    window->setContentSize(NSMakeSize(1000, 700));
  }
  // A restart: a fresh application, and defaults read back from the file on disk.
  NSApplication::resetForTest();
  ns::UserDefaults::resetForTest();
  auto window = wake();
  // Without a saved frame this would be the centred 1100 by 720.
  EXPECT_EQ(window->frame(), NSMakeRect(12, 34, 1000, 700));
  // Only the frame comes back: the rest is set by the window itself.
  EXPECT_EQ(window->title(), "Tarvolen VPN");
  EXPECT_FALSE(window->isRestorable());
}

TEST_F(MainFlutterWindowTest, TheDelegateQuitsAfterTheLastWindowAndSupportsSecureRestorableState) {
  auto delegate = std::make_shared<AppDelegate>();
  auto app = NSApplication::sharedApplication();
  EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed(*app));
  EXPECT_TRUE(delegate->applicationSupportsSecureRestorableState(*app));
  // The same answers through the runtime, which is how the application asks.
  EXPECT_EQ(delegate->className(), "AppDelegate");
  EXPECT_EQ(objc::class_getName(objc::class_getSuperclass(objc::object_getClass(delegate))), "FlutterAppDelegate");
  EXPECT_TRUE(objc::conformsToProtocol(delegate, NSApplicationDelegateProtocol()));
  for (const auto& selector :
       {kApplicationShouldTerminateAfterLastWindowClosedSelector, kApplicationSupportsSecureRestorableStateSelector}) {
    // The answer comes back boxed, so it is compared with a boxed true.
    EXPECT_EQ(objc::objc_msgSend(delegate, selector, {ns::Value(app)}), ns::Value(true)) << selector;
  }
  // Conforming to the protocol does not oblige the delegate to answer each of its selectors.
  EXPECT_FALSE(objc::respondsToSelector(delegate, kApplicationContinueUserActivitySelector));
}

TEST_F(MainFlutterWindowTest, ClosingTheMainWindowEndsTheApplicationMainWithStatusZero) {
  // Closes the main window as soon as launching has finished.
  ns::NotificationCenter::defaultCenter()->addObserver(
      NSApplicationDidFinishLaunchingNotification, {},
      [](const ns::Notification&) {
        // Queued rather than called here, so the window closes from the run loop after the
        // notification has been delivered.
        dispatch::Queue::main()->async([] { NSApplication::sharedApplication()->keyWindow()->performClose(); });
      },
      this);
  const char* argv[] = {"tarvolen-vpn", nullptr};
  // Returns because the delegate asks to quit after the last window closes; otherwise the test
  // would wait here.
  EXPECT_EQ(NSApplicationMain(1, argv, MainMenuNib()), 0);
  auto app = NSApplication::sharedApplication();
  EXPECT_TRUE(app->isTerminating());
  EXPECT_TRUE(app->windows().empty());
  // The application's delegate is the embedding's.
  EXPECT_NE(std::dynamic_pointer_cast<AppDelegate>(app->delegate()), nullptr);
  // The embedding keeps its own reference to the delegate, which must be the very object the
  // application holds.
  EXPECT_EQ(FlutterAppDelegate::applicationDelegate(), std::dynamic_pointer_cast<AppDelegate>(app->delegate()));
}

}  // namespace
