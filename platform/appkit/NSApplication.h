#pragma once
// The application: its delegate, its windows, activation and the main run
// loop, and the application main that starts it all.
//
// Notifications (default notification centre, object: the application; the
// delegate hears them through its methods as well):
//  - NSApplicationDidFinishLaunchingNotification, once, when run() starts;
//  - NSApplicationDidBecomeActiveNotification, at launch and whenever the
//    application gains the focus again (activateIgnoringOtherApps);
//  - NSApplicationWillResignActiveNotification, when it loses the focus
//    (deactivate), followed by NSWindowDidResignKeyNotification for the key
//    window;
//  - NSApplicationWillTerminateNotification, by the application main once
//    the run loop has ended, before it returns.
// With a display, focus changes of the desktop window call those two;
// without one (and in tests) they are called directly.
//
// The run loop: with a display, the toolkit's loop runs on the main thread
// and drains the main dispatch queue whenever it has work, so the two are one
// loop; without a display the main queue's own loop runs. terminate() ends
// either.
//
// The delegate (NSApplicationDelegate.h) is an object of the runtime; the
// application sends it the protocol's messages through the runtime. When the
// delegate is set, the application notes which of the methods it answers and
// from then on asks it only those (set it again to have it looked at anew).
// Setting the delegate is announced to key-value observers of "delegate"
// (objc/KeyValueObserving.h) with the old and the new value.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/NSApplicationDelegate.h"
#include "appkit/NSUserActivity.h"
#include "appkit/NSWindow.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/ApplicationNotifications.h"  // the notification names posted below
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "objc/Runtime.h"

namespace appkit_detail {
class DisplayBackend;
}

class NSApplication : public objc::Object, public std::enable_shared_from_this<NSApplication> {
  struct Passkey {};

 public:
  // Made on first use. Made on the main thread with a display, it opens the
  // desktop; otherwise it is the headless model.
  static std::shared_ptr<NSApplication> sharedApplication();
  // Test hook: forget the shared application (and its windows).
  static void resetForTest();

  // "NSApplication" in the runtime: the class method "sharedApplication" and
  // the instance methods "delegate" and "setDelegate:".
  static objc::Class* objcClass();

  explicit NSApplication(Passkey);
  ~NSApplication() override;

  objc::Id delegate() const;
  // The application keeps its delegate. A delegate that is also a
  // FlutterAppDelegate becomes the embedding's application delegate.
  void setDelegate(objc::Id delegate);

  // Hands a user activity to the delegate to continue
  // (application:continueUserActivity:restorationHandler:); its answer, or
  // false when there is no delegate that answers it. The delegate may call
  // the restoration handler with the objects that show the activity.
  bool continueUserActivity(std::shared_ptr<NSUserActivity> activity,
                            std::function<void(const ns::Array&)> restorationHandler = {});

  // The windows on screen, in the order they were shown.
  std::vector<std::shared_ptr<NSWindow>> windows() const;
  std::shared_ptr<NSWindow> keyWindow() const;
  std::shared_ptr<NSWindow> mainWindow() const { return keyWindow(); }

  bool isActive() const;
  bool isRunning() const;
  // A real desktop backs the windows.
  bool hasDisplay() const;

  // Posts did-finish-launching and activates the application; run() calls it once.
  void finishLaunching();
  // Runs the main run loop on the main thread until terminate().
  void run();
  // Ends run() (or makes the next run() return at once).
  void terminate(const ns::Value& sender = {});
  bool isTerminating() const;

  // Focus changes: activation posts did-become-active when the application
  // was inactive; deactivation posts will-resign-active and the key window's
  // did-resign-key when it was active.
  void activateIgnoringOtherApps(bool flag);
  void deactivate();

 private:
  friend class NSWindow;
  friend class NSScreen;
  appkit_detail::DisplayBackend* backend() const { return backend_.get(); }
  void windowOrderedIn(const std::shared_ptr<NSWindow>& window);
  void windowClosed(const std::shared_ptr<NSWindow>& window);
  void windowActiveChanged(const std::shared_ptr<NSWindow>& window, bool active);
  void post(std::string_view name);
  // The delegate, when it answered the selector at the time it was set.
  objc::Id delegateAnswering(std::string_view selector) const;

  std::unique_ptr<appkit_detail::DisplayBackend> backend_;
  mutable dispatch::Mutex mutex_;
  objc::Id delegate_ TV_GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> delegateAnswers_ TV_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<NSWindow>> windows_ TV_GUARDED_BY(mutex_);
  std::weak_ptr<NSWindow> keyWindow_ TV_GUARDED_BY(mutex_);
  bool launched_ TV_GUARDED_BY(mutex_) = false;
  bool active_ TV_GUARDED_BY(mutex_) = false;
  bool running_ TV_GUARDED_BY(mutex_) = false;
  bool stopRequested_ TV_GUARDED_BY(mutex_) = false;
};

// What the main nib makes: the application's delegate and its main window.
struct NSNib {
  std::function<objc::Id()> makeDelegate;
  std::function<std::shared_ptr<NSWindow>()> makeWindow;
};

// The application main: takes the launch arguments, makes the shared
// application, the nib's delegate and window, calls the window's
// awakeFromNib, sets the delegate, shows the window and runs the main run
// loop until terminate; answers the exit status (0).
//
// "--script FILE" runs the scripted Dart side (DartScript.h) after launch,
// against the main window's Flutter engine, prints one line per reply on
// standard output and then terminates. A script that cannot be read or
// parsed is reported on standard error before anything starts, and the
// answer is 2.
int NSApplicationMain(int argc, const char* const* argv, const NSNib& mainNib);
