#pragma once
// The application's delegate as the runtime sees it: any object whose class
// adopts the protocol "NSApplicationDelegate" and implements whichever of its
// optional methods it wants to be asked. The application sends these
// messages through the runtime (objc_msgSend), so a delegate's class decides
// at the time of the call what happens, and a class swapped on the delegate
// object takes effect.
//
// Arguments: the application; a notification travels as an
// NSNotificationObject; a user activity as an NSUserActivity and its
// restoration handler as an objc::Block taking the array of restorable
// objects. BOOL methods answer a bool.

#include <memory>
#include <string>
#include <string_view>

#include "foundation/NotificationCenter.h"
#include "objc/Runtime.h"

inline constexpr std::string_view kApplicationDidFinishLaunchingSelector = "applicationDidFinishLaunching:";
inline constexpr std::string_view kApplicationDidBecomeActiveSelector = "applicationDidBecomeActive:";
inline constexpr std::string_view kApplicationWillResignActiveSelector = "applicationWillResignActive:";
inline constexpr std::string_view kApplicationShouldTerminateAfterLastWindowClosedSelector = "applicationShouldTerminateAfterLastWindowClosed:";
inline constexpr std::string_view kApplicationSupportsSecureRestorableStateSelector = "applicationSupportsSecureRestorableState:";
inline constexpr std::string_view kApplicationContinueUserActivitySelector = "application:continueUserActivity:restorationHandler:";
inline constexpr std::string_view kApplicationDidRegisterForRemoteNotificationsSelector = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
inline constexpr std::string_view kApplicationDidFailToRegisterForRemoteNotificationsSelector = "application:didFailToRegisterForRemoteNotificationsWithError:";

// The protocol, registered on first use, with every method above as an
// optional instance method.
objc::Protocol* NSApplicationDelegateProtocol();

// "FlutterAppDelegate": the embedding's delegate class (a subclass of
// NSObject adopting the protocol), registered on first use. Application
// delegates of the host subclass it; their C++ objects derive from the
// embedding's FlutterAppDelegate as well.
objc::Class* FlutterAppDelegateClass();

// A notification passed as a message argument.
class NSNotificationObject final : public ns::Object {
 public:
  explicit NSNotificationObject(ns::Notification notification) : notification_(std::move(notification)) {}
  std::string className() const override { return "NSNotification"; }
  std::string description() const override { return "NSNotification " + notification_.name; }
  const ns::Notification& notification() const { return notification_; }

 private:
  ns::Notification notification_;
};
