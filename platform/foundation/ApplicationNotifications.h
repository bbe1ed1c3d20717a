#pragma once
// The names of the notifications the window layer posts through the default
// notification center (ns::NotificationCenter) as the application starts,
// gains and loses the focus, and as a window stops being the key window. They
// live beside the center, so that code that only observes them does not link
// the window layer; the window layer (appkit/NSApplication.h, appkit/NSWindow.h)
// says when each is posted and with which object.

#include <string>
#include <string_view>

inline constexpr std::string_view NSApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";
inline constexpr std::string_view NSApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr std::string_view NSApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
// Posted once, on the main thread, when the application's run loop has ended
// and before the application main returns.
inline constexpr std::string_view NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
inline constexpr std::string_view NSWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
